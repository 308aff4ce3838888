// The state file: when each log was last rotated, which is all the schedule
// needs to remember between runs.
//
//   copytrunc-rotate state 1
//   "/var/log/syslog" 1733803020
//   "/var/log/odd\"name\x0a" 1733803020
//
// One log a line: its path in double quotes, where \\, \" and \xHH (for a
// control byte or DEL) stand for themselves and every other byte is itself,
// so that any path round-trips; then the time of its last rotation in
// seconds since 1970 (UTC, so a change of time zone moves nothing). Entries
// are sorted by path.
//
// Entries of logs that no configuration names any more are kept: a stanza
// dropped for an error in its file must find its logs' times again once the
// error is fixed, or every interval would start from zero. The caller may
// erase what it knows to be gone.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace rotate {

inline constexpr const char *default_state_file = "/var/lib/copytrunc/rotate.state";

struct State {
    std::map<std::string, std::int64_t> last_rotated;
};

struct LoadedState {
    State state;
    // What was wrong with the file, one line each ("line 7: ..."): the
    // entries around the damage are kept and the damaged ones dropped, and
    // the caller reports this and goes on. A log whose entry was lost counts
    // as never rotated, which starts its clock again and rotates nothing
    // early.
    std::vector<std::string> damage;
};

// A missing file is an empty state, with no damage: the first run.
LoadedState load_state(const std::string &path);

// Writes the whole state into a new file beside `path`, flushes it to
// storage, renames it over `path` and flushes the directory: a power cut at
// any moment leaves the old file or the new one, whole. Returns "" or what
// failed; after a failure before the rename the old file is untouched and the
// new one removed.
std::string save_state(const std::string &path, const State &state);

// The quoted form of a path, as a line holds it.
std::string quote_path(const std::string &path);

} // namespace rotate
