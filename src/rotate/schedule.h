// Whether a log is due, with logrotate's meaning of each criterion, and
// whether an old generation has outlived maxage. Nothing here reads a clock:
// `now` is passed in, so a run decides every log against one instant and the
// tests can stand on any date. Calendar questions (is it another day, week,
// month?) are asked in local time, as logrotate asks them.
#pragma once

#include "rotate/policy.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace rotate {

struct Decision {
    bool due = false;
    // The log has no rotation recorded: the caller records `now` for it
    // whether or not it rotates (as logrotate does), so that its interval
    // starts counting.
    bool start_clock = false;
    // For --verbose and --dry-run: "due: 120 MiB > maxsize 100 MiB",
    // "not due: rotated 3 h ago, daily".
    std::string reason;
};

// In this order, as logrotate 3.21 decides:
//
//   - an empty log with notifempty is never due, not even with --force;
//   - --force makes any other log due;
//   - a log bigger than maxsize is due, whatever the interval says;
//   - with `size`, a log of at least that size is due, at any time (logrotate
//     counts a log of exactly that size as due, though its manual says
//     "bigger");
//   - a log never rotated before (no state entry) is not due by time: like
//     logrotate, the first run only starts its clock (start_clock), and the
//     interval counts from then;
//   - a last rotation in the future (the clock was set back) makes it due;
//   - otherwise the interval decides: hourly when the local hour differs
//     (on another day too), daily when the local date differs, weekly N when
//     today is weekday N and the last rotation was not today, or when at
//     least 7 dates have passed (N 7: only then), monthly when the month
//     differs, yearly when the year does. The time of day of the last
//     rotation does not count: a log rotated at 23:59 is daily-due at 00:00.
//   - minsize holds a due interval back while the log is smaller than it.
Decision decide(const Policy &policy, std::uint64_t size, std::optional<std::time_t> last_rotated,
                std::time_t now, bool force);

// Whether a generation last modified at `mtime` is older than maxage days
// (whole days of 24 hours, as logrotate counts them).
bool older_than_maxage(std::time_t mtime, int maxage_days, std::time_t now);

// "120 MiB", "512 B": sizes as the reasons show them.
std::string size_text(std::uint64_t bytes);

} // namespace rotate
