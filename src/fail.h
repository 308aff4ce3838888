// Every message the tool prints, one function for each row of the table in
// the README's "Messages and exit status". Those that end the run exit 1.
#pragma once

#include <sys/types.h>

struct Refusal;

// When DST is where standard output goes, the messages meant for standard
// output would land in the moved data: they go to standard error instead.
void messages_to_stderr();

[[noreturn]] void wrong_use();
[[noreturn]] void cannot_open_source(const Refusal &refusal);
[[noreturn]] void another_run();
[[noreturn]] void lock_keeps_nobody_out();
[[noreturn]] void cannot_create_destination(const Refusal &refusal);
[[noreturn]] void same_file();
[[noreturn]] void read_failed();
// These two empty DST again when give_back is its descriptor: SRC is intact
// then, so a partial copy is worth nothing, and left in place on a full
// file system it would fail the writer's next lines too.
[[noreturn]] void write_failed(int give_back);
[[noreturn]] void sync_failed(int give_back);
void warn_leading_hole(off_t len);
[[noreturn]] void cannot_empty_source();
[[noreturn]] void source_changed();
[[noreturn]] void source_outruns_copy();
void report_success();
