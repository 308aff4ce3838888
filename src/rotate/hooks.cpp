#include "rotate/hooks.h"

#include <fcntl.h>

namespace rotate {

// $1, then the log whose line tells of it: the same text in most calls.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
bool run_hook(const Script &script, const char *which, const std::string &arg,
              const std::string &log, bool dry_run, const Reporter &r) {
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
        constexpr int not_run = 127; // the shell's own status for a command it cannot run
        return not_run;
    });
    if (status != 0) {
        say(r, Level::error, log,
            std::string(which) + " (" + script.file + ":" + std::to_string(script.line) +
                ") failed with status " + std::to_string(status));
        return false;
    }
    return true;
}

} // namespace rotate
