// Every message the tool prints, one function for each row of the table in
// the README's "Messages and exit status". Those that end the run exit 1.
#pragma once

#include <sys/types.h>

#include <cstdio>

struct Refusal;

// One line: what another user could change, and the way out, which is to
// run as that user. The rotation says the same of the same layout.
void explain_refusal(std::FILE *to, const char *prefix, const Refusal &why);

// When DST is where standard output goes, the messages meant for standard
// output would land in the moved data: they go to standard error instead.
void messages_to_stderr();

[[noreturn]] void wrong_use();
[[noreturn]] void cannot_open_source(const Refusal &refusal);
[[noreturn]] void another_run();
[[noreturn]] void lock_keeps_nobody_out();
[[noreturn]] void held_by_reader();
[[noreturn]] void cannot_create_destination(const Refusal &refusal);
[[noreturn]] void same_file();
[[noreturn]] void read_failed();
[[noreturn]] void write_failed();
[[noreturn]] void sync_failed();
void warn_leading_hole(off_t len);
[[noreturn]] void cannot_empty_source();
[[noreturn]] void source_changed();
// Bytes a second that the writer added and that the copy moved.
[[noreturn]] void source_outruns_copy(long long written, long long copied);
// SRC is on a FUSE mount (named) whose length cannot be read past its
// daemon's caches.
[[noreturn]] void length_unconfirmed(const char *mount);
void report_success();

// The status a failure ends the process with. copytrunc's is 1 for every
// one; a program that has the move made in a child of its own
// (copytrunc-rotate) learns from the status where the data was left.
struct FailureStatuses {
    int src_whole = 1;   // SRC holds all it held: DST holds nothing worth keeping
    int src_changed = 1; // someone else changed SRC: DST may hold the only copy of what was copied
    int src_emptied =
        1; // SRC was emptied: DST holds the data, not all of it known to be on storage
    int another_run = 1; // another run holds SRC: nothing was done
};
void set_failure_statuses(const FailureStatuses &chosen_statuses);

// SRC has been emptied: a failure from here on leaves the data in DST.
void source_emptied();

// What a failure takes back of what the run put in DST while SRC is still
// whole: the copy is worth nothing then, and left in place it would fill a
// full file system or, in an archive, be appended again by the retry. A DST
// the run emptied is emptied again after a failed write or flush (after
// other failures it keeps the copy, which shows how far the run got);
// standard output's file is cut back to the length it had, after any such
// failure, when nothing else wrote to it meanwhile. Registered once where
// DST is first written, cleared before SRC is emptied.
void undo_by_emptying(int dst);
void undo_by_cutting_back(int dst, off_t length);
// Every byte put in DST, holes included, so that the cut can tell its own
// bytes from someone else's.
void count_put(off_t len);
void clear_undo();
