#include "rotate/configured.h"

#include "core/fd.h"
#include "rotate/config.h"
#include "rotate/rights.h"
#include "rotate/rotation.h"
#include "rotate/schedule.h"
#include "rotate/state.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

namespace rotate {

namespace {

constexpr const char *logrotate_file = "/etc/logrotate.conf";
constexpr const char *logrotate_dir = "/etc/logrotate.d";

// --- logrotate beside it -----------------------------------------------------

// The paths a logrotate configuration names: the patterns before each `{`,
// outside scripts, expanded now. Only read to warn of logs both rotate.
void patterns_of(const std::string &file, const std::string &text,
                 std::map<std::string, std::string> &claims) {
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
        if (in_script) {
            in_script = line.compare(0, 9, "endscript") != 0;
            continue;
        }
        for (const char *script : {"prerotate", "postrotate", "firstaction", "lastaction",
                                   "preremove"}) {
            in_script = in_script || line.compare(0, std::strlen(script), script) == 0;
        }
        std::string word;
        const auto flush = [&] {
            if (!word.empty() && depth == 0) {
                pending.push_back(word);
            }
            word.clear();
        };
        char quote = 0;
        for (const char c : line) {
            if (quote != 0) {
                quote = c == quote ? 0 : quote;
                word += c == quote ? std::string() : std::string(1, c);
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '{') {
                flush();
                if (depth++ == 0) {
                    for (const std::string &pattern : pending) {
                        glob_t g{};
                        if (pattern[0] == '/' && glob(pattern.c_str(), 0, nullptr, &g) == 0) {
                            for (std::size_t i = 0; i < g.gl_pathc; ++i) {
                                claims.emplace(g.gl_pathv[i], file);
                            }
                        }
                        globfree(&g);
                    }
                    pending.clear();
                }
            } else if (c == '}') {
                flush();
                depth = depth > 0 ? depth - 1 : 0;
            } else if (c == ' ' || c == '\t') {
                flush();
            } else {
                word += c;
            }
        }
        flush();
        if (depth == 0 && !pending.empty() && pending.front().compare(0, 1, "/") != 0 &&
            pending.front().compare(0, 1, "~") != 0) {
            pending.clear(); // a global directive, not a path list
        }
    }
}

// Which configuration file of logrotate's, if any, rotates each log too.
std::map<std::string, std::string> logrotate_claims() {
    std::map<std::string, std::string> claims;
    std::vector<std::string> files;
    Source source;
    if (read_source(logrotate_file, source).empty() && source.kind == Source::Kind::file) {
        patterns_of(logrotate_file, source.text, claims);
    }
    Source dir;
    if (!read_source(logrotate_dir, dir).empty() || dir.kind != Source::Kind::directory) {
        return claims;
    }
    for (const std::string &name : dir.entries) {
        const std::string path = std::string(logrotate_dir) + "/" + name;
        Source file;
        if (read_source(path, file).empty() && file.kind == Source::Kind::file) {
            patterns_of(path, file.text, claims);
        }
    }
    return claims;
}

// --- One process a log -------------------------------------------------------

// Each log is looked at and rotated in a child of its own, which takes that
// log's rights and cannot give them back; this process stays root for the
// next log and for the hooks.
template <class Work> int in_child(Work work) {
    const pid_t pid = fork();
    if (pid == -1) {
        return -1;
    }
    if (pid == 0) {
        std::_Exit(work());
    }
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

enum Verdict : int { due = 10, not_due = 11, start_clock = 12, failed = 13, missing = 14 };

// Whether a log is due, decided with its own rights: its size is looked at
// through the same walk its rotation makes.
int judge(const std::string &log, const Policy &p, std::optional<std::time_t> last,
          std::time_t now, bool force, const Reporter &r) {
    return in_child([&] {
        Rights rights;
        bool missing_log = false;
        std::string why;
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
        if (stat(log.c_str(), &st) == -1) {
            return errno == ENOENT ? missing : failed;
        }
        const Decision d = decide(p, static_cast<std::uint64_t>(st.st_size), last, now, force);
        say(r, Level::step, log, d.reason);
        return d.due ? due : d.start_clock ? start_clock : not_due;
    });
}

// A hook: the stanza's script, run by /bin/sh as root with the log (or, for
// shared scripts, the stanza's patterns) as $1, as logrotate runs it.
bool run_hook(const Script &script, const char *which, const std::string &arg, const std::string &log,
              bool dry_run, const Reporter &r) {
    if (script.text.empty()) {
        return true;
    }
    if (dry_run) {
        say(r, Level::step, log, std::string("would run ") + which);
        return true;
    }
    const int status = in_child([&] {
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null != -1) {
            dup2(null, STDIN_FILENO);
        }
        execl("/bin/sh", "sh", "-c", script.text.c_str(), "copytrunc-rotate", arg.c_str(),
              static_cast<char *>(nullptr));
        return 127;
    });
    if (status != 0) {
        say(r, Level::error, log,
            std::string(which) + " (" + script.file + ":" + std::to_string(script.line) +
                ") failed with status " + std::to_string(status));
        return false;
    }
    return true;
}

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
    const Expansion found = expand(stanza, claimed);
    for (const std::string &e : found.errors) {
        say(r, Level::error, stanza.file + ":" + std::to_string(stanza.line), e);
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
            state.last_rotated[log] = now;
        } else if (verdict == due) {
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
    if (!run_hook(p.firstaction, "firstaction", patterns, patterns, run.dry_run, r) ||
        (p.sharedscripts &&
         !run_hook(p.prerotate, "prerotate", patterns, patterns, run.dry_run, r))) {
        t.any_failed = true;
        return; // logrotate leaves the logs in place when a script before them fails
    }
    for (const std::string &log : due_logs) {
        if (!p.sharedscripts && !run_hook(p.prerotate, "prerotate", log, log, run.dry_run, r)) {
            t.any_failed = true;
            continue;
        }
        const int status = in_child([&] {
            return static_cast<int>(rotate_with_policy(log, p, now, run.dry_run, r));
        });
        if (status == static_cast<int>(Outcome::rotated) && !run.dry_run) {
            state.last_rotated[log] = now;
        } else if (status != static_cast<int>(Outcome::rotated) &&
                   status != static_cast<int>(Outcome::left_alone)) {
            t.any_failed = true;
        }
        // A failing postrotate is told on the log's own line: the data is
        // rotated and kept all the same.
        if (!p.sharedscripts && !run_hook(p.postrotate, "postrotate", log, log, run.dry_run, r)) {
            t.any_failed = true;
        }
    }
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
        if (lstat(path, &st) == 0) {
            paths.emplace_back(path);
        }
    }
    return paths;
}

} // namespace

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
    LoadedState loaded = load_state(state_path);
    for (const std::string &damage : loaded.damage) {
        say(r, Level::note, state_path, "damaged, rebuilt from what could be read: " + damage);
    }
    const std::map<std::string, std::string> logrotate = logrotate_claims();
    const std::time_t now = std::time(nullptr);
    std::set<std::string> claimed;
    for (const Stanza &stanza : conf.stanzas) {
        run_stanza(stanza, claimed, loaded.state, logrotate, now, run, r, t);
    }
    if (!run.dry_run) {
        // The packages make /var/lib/copytrunc; a build installed by hand
        // may not have it yet.
        if (const std::size_t slash = state_path.find_last_of('/'); slash != std::string::npos &&
                                                                     slash > 0) {
            (void)mkdir(state_path.substr(0, slash).c_str(), 0755);
        }
        if (const std::string failure = save_state(state_path, loaded.state); !failure.empty()) {
            say(r, Level::error, state_path, "cannot be written: " + failure);
            t.any_failed = true;
        }
    }
    return t.any_failed ? 1 : 0;
}

} // namespace rotate
