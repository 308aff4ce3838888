#include "rotate/run_move.h"

#include "core/fail.h"
#include "core/move.h"
#include "core/process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace rotate {

namespace {

// The statuses the child ends with; anything else, or a signal, counts as
// the one that keeps the most.
constexpr int src_whole = 10;
constexpr int src_changed = 11;
constexpr int src_emptied = 12;
constexpr int another_run = 13;
constexpr int closed_late = 255; // the move was complete; only its last close failed

// The move's messages: standard output's own and standard error's, joined
// on one line, the success line left out.
std::string one_line(const std::string &text) {
    std::string line;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string part = text.substr(start, end - start);
        if (!part.empty() && part != "O_TRUNC succeeded") {
            line += (line.empty() ? "" : "; ") + part;
        }
        start = end + 1;
    }
    return line;
}

Moved moved_by(int status) {
    switch (status) {
    case 0:
    case closed_late:
        return Moved::done;
    case src_whole:
        return Moved::src_whole;
    case src_emptied:
        return Moved::src_emptied;
    case another_run:
        return Moved::another_run;
    default:
        return Moved::src_changed;
    }
}

} // namespace

MoveResult run_move(const std::string &src, const std::string &dst) {
    MoveResult result;
    int out[2];
    // Nothing was touched yet: the log holds all its data.
    result.moved = Moved::src_whole;
    if (pipe(out) == -1) {
        result.said = std::string("cannot start the move: pipe: ") + std::strerror(errno);
        return result;
    }
    const pid_t pid = fork();
    if (pid == -1) {
        result.said = std::string("cannot start the move: fork: ") + std::strerror(errno);
        close(out[0]);
        close(out[1]);
        return result;
    }
    result.started = true;
    if (pid == 0) {
        close(out[0]);
        if (dup2(out[1], STDOUT_FILENO) == -1 || dup2(out[1], STDERR_FILENO) == -1) {
            _exit(src_whole);
        }
        close(out[1]);
        set_failure_statuses({src_whole, src_changed, src_emptied, another_run});
        prepare_process();
        std::exit(move_file({.src = src.c_str(), .dst = dst.c_str()}));
    }
    close(out[1]);
    std::string text;
    constexpr std::size_t chunk = 4096; // the move says a line or two
    char buf[chunk];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
        if (n == -1 && errno == EINTR) {
            continue;
        }
        if (n == -1) {
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) == -1 && errno == EINTR) {
    }
    constexpr int signalled = 128;
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : signalled + WTERMSIG(wstatus);
    result.moved = WIFEXITED(wstatus) ? moved_by(result.status) : Moved::src_changed;
    result.said = one_line(text);
    return result;
}

} // namespace rotate
