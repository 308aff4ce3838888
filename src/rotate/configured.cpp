/*
 * Carries out one whole configured run: loads the configuration, works out for each stanza which
 * logs are due, and rotates them with the stanza's hooks around them. Control goes from
 * rotate_configured to run_stanza, which expands the patterns, has judge decide on each log in a
 * child process, and then rotates the due ones, each in a child of its own. What the stanzas share
 * is the set of claimed paths, the state with its last-rotated dates, and a Tally that becomes the
 * exit status. The order matters: the lock is taken before the state is loaded and held until it
 * is saved, and stanzas run in configuration order because the first to name a log gets it.
 */
#include "rotate/configured.h"

#include "core/fd.h"
#include "rotate/config.h"
#include "rotate/hooks.h"
#include "rotate/rights.h"
#include "rotate/rotation.h"
#include "rotate/schedule.h"
#include "rotate/state.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <glob.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string_view>

namespace rotate {

namespace {

constexpr const char *logrotate_file = "/etc/logrotate.conf";
constexpr const char *logrotate_dir = "/etc/logrotate.d";

// --- logrotate beside it -----------------------------------------------------

// The paths a logrotate configuration names: the patterns before each `{`,
// outside scripts, expanded now. Only read to warn of logs both rotate.
void patterns_of(const std::string &file, const Source &source,
                 std::map<std::string, std::string> &claims) {
    // Words are gathered in pending across lines until a `{` at depth 0 turns them into claims.
    // For "/var/log/a.log /var/log/b*.log {", both words are globbed at the brace, and every path
    // found is credited to this file.
    const std::string &text = source.text;
    std::vector<std::string> pending;
    int depth = 0;
    bool in_script = false;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(at, end - at);
        at = end + 1;
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') {
            continue;
        }
        line.erase(0, first);
        // A script's body is skipped whole, since shell braces and paths in it would upset the
        // depth count and the list of patterns. Both the opening words and endscript are matched
        // as prefixes of the line once its indentation is gone.
        if (in_script) {
            constexpr std::string_view end_word = "endscript";
            in_script = line.compare(0, end_word.size(), end_word) != 0;
            continue;
        }
        for (const char *script : {"prerotate", "postrotate", "firstaction", "lastaction",
                                   "preremove"}) {
            in_script = in_script || line.compare(0, std::strlen(script), script) == 0;
        }
        std::string word;
        // A word counts as a pattern only outside a stanza. Inside one it is a directive or its
        // argument, and is dropped.
        const auto flush = [&] {
            if (!word.empty() && depth == 0) {
                pending.push_back(word);
            }
            word.clear();
        };
        char quote = 0;
        for (const char c : line) {
            if (quote != 0) {
                if (c == quote) {
                    quote = 0;
                } else {
                    word += c;
                }
                continue;
            }
            if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '{') {
                // The flush has to come before depth goes up, or a pattern written hard against
                // the brace, as in "/var/log/a.log{", would be dropped as if it stood inside the
                // stanza.
                flush();
                if (depth++ == 0) {
                    for (const std::string &pattern : pending) {
                        // Zeroed, so that globfree has nothing to release when the pattern is not
                        // absolute and glob was never called.
                        glob_t g{};
                        if (pattern[0] == '/' && glob(pattern.c_str(), 0, nullptr, &g) == 0) {
                            for (std::size_t i = 0; i < g.gl_pathc; ++i) {
                                // emplace keeps an existing entry, so a log that several files
                                // name stays credited to the first one read.
                                claims.emplace(g.gl_pathv[i], file);
                            }
                        }
                        globfree(&g);
                    }
                    pending.clear();
                }
            } else if (c == '}') {
                flush();
                // A stray `}` leaves depth at 0 rather than below it, so the stanzas after it are
                // still recognised.
                depth = depth > 0 ? depth - 1 : 0;
            } else if (c == ' ' || c == '\t') {
                flush();
            } else {
                word += c;
            }
        }
        flush();
        // Only the first pending word is looked at. "include /etc/x" starts with "include", so the
        // whole line is forgotten and /etc/x is not taken for a log, while a line of paths is kept
        // for a `{` that may come on a later line.
        if (depth == 0 && !pending.empty() && pending.front().compare(0, 1, "/") != 0 &&
            pending.front().compare(0, 1, "~") != 0) {
            pending.clear(); // a global directive, not a path list
        }
    }
}

// Which configuration file of logrotate's, if any, rotates each log too.
std::map<std::string, std::string> logrotate_claims() {
    std::map<std::string, std::string> claims;
    Source source;
    // A file that cannot be read simply adds no claims: they serve a warning and decide nothing
    // about what is rotated.
    if (read_source(logrotate_file, source).empty() && source.kind == Source::Kind::file) {
        patterns_of(logrotate_file, source, claims);
    }
    Source dir;
    if (!read_source(logrotate_dir, dir).empty() || dir.kind != Source::Kind::directory) {
        return claims;
    }
    for (const std::string &name : dir.entries) {
        // The files logrotate itself skips claim nothing: a package's
        // snippet moved aside as app.disabled or left as app.dpkg-old.
        const std::vector<std::string> &taboo = default_taboo_extensions();
        if (std::any_of(taboo.begin(), taboo.end(), [&](const std::string &ext) {
                return fnmatch(("*" + ext).c_str(), name.c_str(), 0) == 0;
            })) {
            continue;
        }
        const std::string path = std::string(logrotate_dir) + "/" + name;
        Source file;
        if (read_source(path, file).empty() && file.kind == Source::Kind::file) {
            patterns_of(path, file, claims);
        }
    }
    return claims;
}

// --- One process a log -------------------------------------------------------

enum Verdict : int { due = 10, not_due = 11, start_clock = 12, failed = 13, missing = 14 };

// Whether a log is due, decided with its own rights: its size is looked at
// through the same walk its rotation makes.
int judge(const std::string &log, const Policy &p, std::optional<std::time_t> last,
          std::time_t now, bool force, const Reporter &r) {
    // The rights are given up inside the child, so the parent keeps its own for the logs that
    // follow. Messages are reported from the child, and the verdict is what comes back.
    return in_child([&] {
        Rights rights;
        bool missing_log = false;
        std::string why;
        // When root runs without a su directive, the rights are chosen from the log itself; su,
        // when given, takes their place. Any other user skips both this and the drop, and judges
        // with the rights it already has.
        if (geteuid() == 0 && !p.su && !choose_rights(log, rights, missing_log, why)) {
            if (!missing_log) {
                say(r, Level::error, log, why);
            }
            return missing_log ? missing : failed;
        }
        if (p.su) {
            rights = {p.su->uid == 0, p.su->uid, p.su->gid, p.su->user};
        }
        if (geteuid() == 0 && !drop_to(rights, why)) {
            say(r, Level::error, log, why);
            return failed;
        }
        struct stat st {};
        // The log may have vanished since the patterns were expanded. That is told apart from
        // other errors because missingok excuses it and nothing else.
        if (stat(log.c_str(), &st) == -1) {
            return errno == ENOENT ? missing : failed;
        }
        const Decision d = decide(p, static_cast<std::uint64_t>(st.st_size), last, now, force);
        say(r, Level::step, log, d.reason);
        // due is tested first, so a log's clock is merely started when the log is not to be
        // rotated now.
        return d.due ? due : d.start_clock ? start_clock : not_due;
    });
}

// Failures gathered over the whole run; one is enough to make the exit status 1, though the
// remaining stanzas still run.
struct Tally {
    bool any_failed = false;
};

std::string joined(const std::vector<std::string> &words) {
    std::string s;
    for (const std::string &w : words) {
        s += (s.empty() ? "" : " ") + w;
    }
    return s;
}

// One stanza: its logs found now, the due ones rotated with its hooks around
// them.
void run_stanza(const Stanza &stanza, std::set<std::string> &claimed, State &state,
                const std::map<std::string, std::string> &logrotate, std::time_t now,
                const Configured &run, const Reporter &r, Tally &t) {
    const Policy &p = stanza.policy;
    // This also adds the stanza's logs to claimed, before it is known whether they are due. A
    // later stanza therefore cannot take a log that this one found but left for another day.
    const Expansion found = expand(stanza, claimed);
    for (const std::string &e : found.errors) {
        say(r, Level::error, stanza.file + ":" + std::to_string(stanza.line), e);
        t.any_failed = true;
    }
    for (const std::string &log : found.duplicates) {
        say(r, Level::error, log,
            "named by an earlier stanza too, which rotates it; this one (" + stanza.file + ":" +
                std::to_string(stanza.line) + ") leaves it alone (ignoreduplicates says so quietly)");
        t.any_failed = true;
    }
    for (const std::string &pattern : found.unmatched) {
        if (!p.missingok) {
            say(r, Level::error, pattern, "does not exist (no missingok in " + stanza.file + ")");
            t.any_failed = true;
        }
    }
    std::vector<std::string> due_logs;
    for (const std::string &log : found.logs) {
        // A warning and no more: the log is still judged and rotated, and the exit status is
        // unaffected.
        if (const auto other = logrotate.find(log); other != logrotate.end()) {
            say(r, Level::note, log,
                "logrotate rotates it too (" + other->second +
                    "): two rotators of one log fight over its generations; take it out of "
                    "that file");
        }
        const auto last = state.last_rotated.find(log);
        const int verdict =
            judge(log, p,
                  last == state.last_rotated.end() ? std::nullopt
                                                   : std::optional<std::time_t>(last->second),
                  now, run.force, r);
        if (verdict == start_clock) {
            // Nothing is rotated yet; the present time is recorded so that later runs have a date
            // to measure from.
            state.last_rotated[log] = now;
        } else if (verdict == due) {
            // All logs are judged before any is rotated, because firstaction and a shared
            // prerotate must run ahead of the first rotation, and not at all when nothing is due.
            due_logs.push_back(log);
        } else if (verdict == missing && !p.missingok) {
            say(r, Level::error, log, "does not exist (no missingok in " + stanza.file + ")");
            t.any_failed = true;
        } else if (verdict != not_due && verdict != missing) {
            t.any_failed = true;
        }
    }
    if (due_logs.empty()) {
        return;
    }
    const std::string patterns = joined(stanza.patterns);
    // The scripts run in this order, and a failing firstaction keeps prerotate from running.
    // Shared scripts are given all the stanza's patterns as one string, per-log ones the path of
    // their log.
    if (!run_hook(p.firstaction, "firstaction", patterns, patterns, run.dry_run, r) ||
        (p.sharedscripts &&
         !run_hook(p.prerotate, "prerotate", patterns, patterns, run.dry_run, r))) {
        t.any_failed = true;
        return; // logrotate leaves the logs in place when a script before them fails
    }
    bool any_rotated = false;
    bool any_failed = false;
    for (const std::string &log : due_logs) {
        // Without sharedscripts a failing prerotate costs its own log the rotation and no other.
        // That log's recorded date stays as it was.
        if (!p.sharedscripts && !run_hook(p.prerotate, "prerotate", log, log, run.dry_run, r)) {
            any_failed = true;
            continue;
        }
        const int status = in_child([&] {
            return static_cast<int>(rotate_with_policy(log, p, now, run.dry_run, r));
        });
        const bool rotated = status == static_cast<int>(Outcome::rotated);
        // A dry run counts a log as rotated so that the later hooks are gone through too, but
        // leaves its date alone. A log left alone is neither a rotation nor a failure, and keeps
        // its date as well.
        if (rotated && !run.dry_run) {
            state.last_rotated[log] = now;
        } else if (!rotated && status != static_cast<int>(Outcome::left_alone)) {
            any_failed = true;
        }
        any_rotated = any_rotated || rotated;
        // A postrotate follows its own log's rotation only. One that fails
        // is told on the log's own line: the data is rotated and kept all
        // the same.
        if (rotated && !p.sharedscripts &&
            !run_hook(p.postrotate, "postrotate", log, log, run.dry_run, r)) {
            any_failed = true;
        }
    }
    // Passed on before the return below, which would otherwise lose the failure.
    t.any_failed = t.any_failed || any_failed;
    // As under logrotate, shared scripts do not run after any log of theirs
    // failed, and the scripts that end a stanza only after a log rotated.
    if (!any_rotated || (p.sharedscripts && any_failed)) {
        return;
    }
    // A shared postrotate that fails keeps lastaction from running.
    if ((p.sharedscripts &&
         !run_hook(p.postrotate, "postrotate", patterns, patterns, run.dry_run, r)) ||
        !run_hook(p.lastaction, "lastaction", patterns, patterns, run.dry_run, r)) {
        t.any_failed = true;
    }
}

std::vector<std::string> default_paths() {
    std::vector<std::string> paths;
    struct stat st {};
    for (const char *path : {default_config_file, default_config_dir}) {
        // lstat looks at the name itself, so a symbolic link, even a dangling one, stays in the
        // list and is reported as an error when read instead of being passed over in silence.
        if (lstat(path, &st) == 0) {
            paths.emplace_back(path);
        }
    }
    return paths;
}

// The state file's directory, made where a build installed by hand has
// none yet (the packages make /var/lib/copytrunc).
void make_state_dir(const std::string &state_path) {
    // A bare file name, or one directly under the root, has no directory to make. Only the last
    // level is created, and the result is ignored: an existing directory is the usual case, and a
    // real failure shows when the lock file is opened.
    if (const std::size_t slash = state_path.find_last_of('/');
        slash != std::string::npos && slash > 0) {
        constexpr mode_t readable_by_all = S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;
        (void)mkdir(state_path.substr(0, slash).c_str(), readable_by_all);
    }
}

enum class RunLock { ours, held, failed };

// One configured run at a time: two would judge the same logs due, rotate
// them twice and each write the state over the other's. The lock is beside
// the state file, which is the run's own.
RunLock lock_run(const std::string &state_path, Fd &lock, const Reporter &r) {
    const std::string name = state_path + ".lock";
    // The descriptor goes into the caller's Fd, because an flock lasts only while its descriptor
    // is open. O_CLOEXEC keeps programs started by the run from inheriting it and holding the lock
    // on after the run has ended.
    lock.reset(open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                    S_IRUSR | S_IWUSR));
    if (lock.valid() && flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
        return RunLock::ours;
    }
    // Here errno is flock's, since the open succeeded; EWOULDBLOCK means another process has the
    // lock. Anything else, a failed open included, is an error.
    if (lock.valid() && errno == EWOULDBLOCK) {
        say(r, Level::note, name, "another configured run holds it; nothing done");
        return RunLock::held;
    }
    say(r, Level::error, name, std::string("cannot be locked: ") + std::strerror(errno) +
                                   "; nothing done");
    return RunLock::failed;
}

constexpr int held_status = 75; // EX_TEMPFAIL, as for a log another rotation holds

} // namespace

// Returns 0 when all went well, 1 after any failure, and 75 when another run holds the lock. An
// error in one configuration file does not stop the stanzas of the others, but still makes the
// result 1.
int rotate_configured(const Configured &run, const Reporter &r) {
    const std::vector<std::string> paths = run.configs.empty() ? default_paths() : run.configs;
    if (paths.empty()) {
        say(r, Level::error, default_config_file, "no configuration: it does not exist, nor does " +
                                                      std::string(default_config_dir));
        return 1;
    }
    Tally t;
    const Configuration conf = load_configuration(paths);
    for (const Problem &problem : conf.errors) {
        say(r, Level::error, "", to_text(problem));
        t.any_failed = true;
    }
    for (const std::string &file : conf.failed_files) {
        say(r, Level::error, file, "nothing of this file is rotated until it is mended");
    }
    for (const std::string &note : conf.notes) {
        say(r, Level::step, "", note);
    }
    const std::string state_path = run.state.empty() ? default_state_file : run.state;
    // Declared at this level so that the lock outlives the stanzas and the saving of the state. A
    // dry run takes no lock, as it writes no state.
    Fd lock;
    if (!run.dry_run) {
        make_state_dir(state_path);
        if (const RunLock l = lock_run(state_path, lock, r); l != RunLock::ours) {
            return l == RunLock::held ? held_status : 1;
        }
    }
    // Read after the lock is taken; dates read earlier could be out of date by the time another
    // run had finished.
    LoadedState loaded = load_state(state_path);
    for (const std::string &damage : loaded.damage) {
        say(r, Level::note, state_path, "damaged, rebuilt from what could be read: " + damage);
    }
    const std::map<std::string, std::string> logrotate = logrotate_claims();
    // One time for the whole run, so every log is judged against and stamped with the same moment,
    // however long the rotations take.
    const std::time_t now = std::time(nullptr);
    std::set<std::string> claimed;
    for (const Stanza &stanza : conf.stanzas) {
        run_stanza(stanza, claimed, loaded.state, logrotate, now, run, r, t);
    }
    if (!run.dry_run) {
        if (const std::string failure = save_state(state_path, loaded.state); !failure.empty()) {
            say(r, Level::error, state_path, "cannot be written: " + failure);
            t.any_failed = true;
        }
    }
    return t.any_failed ? 1 : 0;
}

} // namespace rotate
