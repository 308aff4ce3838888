// What copytrunc-rotate tells: one line per log, its steps when asked for,
// and the progress of a long step. Lines go to standard error, prefixed
// with copytrunc-rotate, or, where standard error is the journal's stream,
// with their priority instead; progress goes to systemd's status line
// (sd_notify STATUS=) and, on a terminal, to a line that rewrites itself.
#pragma once

#include <sys/types.h>

#include <string>

namespace rotate {

enum class Level { error, note, done, step };

struct Reporter {
    bool verbose = false;
    bool journal = false; // stderr is the journal's stream: lines carry their priority
    bool notify = false;  // systemd listens for status lines
    bool terminal = false;
};

// What this process's standard error and environment are.
Reporter reporter_for_this_process(bool verbose);

// One line about a log: `log` is its path as given (empty for a line about
// no log), `text` what happened. Steps are said only when verbose.
void say(const Reporter &r, Level level, const std::string &log, const std::string &text);

// A long step's progress, `done` of `total` bytes, begun at `started`
// (CLOCK_MONOTONIC seconds): shown once the step has taken a second.
struct ProgressLine {
    const Reporter *reporter = nullptr;
    std::string log;
    std::string step;
    double started = 0;
    int shown = -1; // the percent last shown
};
void show_progress(ProgressLine &p, off_t done, off_t total);
void end_progress(ProgressLine &p);

// Seconds since some fixed moment, for durations.
double now_seconds();

// Sizes as people read them: 812 B, 4.2 KiB, 1.5 GiB.
std::string size_text(off_t bytes);

} // namespace rotate
