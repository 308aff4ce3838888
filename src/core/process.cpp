#include "process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace {

// The fillings: pipes of the run's own, whose identity no path names by
// accident. Reading one gives its end at once (its writing end is closed);
// writing one succeeds while it has room (its reading end stays open, and
// the run's own messages are a few lines).
struct stat input_filling {};
struct stat output_filling {};
bool filled = false;

bool same(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A pipe whose two ends sit above the standard descriptors.
bool high_pipe(int (&ends)[2]) {
    int low[2];
    if (pipe(low) == -1) {
        return false;
    }
    ends[0] = fcntl(low[0], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ends[1] = fcntl(low[1], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(low[0]);
    close(low[1]);
    return ends[0] != -1 && ends[1] != -1;
}

[[noreturn]] void cannot_start() {
    std::exit(1);
}

} // namespace

void prepare_process() {
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR || std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
        cannot_start();
    }
    bool closed[STDERR_FILENO + 1] = {};
    bool any = false;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        closed[fd] = fcntl(fd, F_GETFD) == -1;
        any = any || closed[fd];
    }
    if (!any) {
        return;
    }
    int input[2];
    int output[2];
    if (!high_pipe(input) || !high_pipe(output) || fstat(input[0], &input_filling) == -1 ||
        fstat(output[1], &output_filling) == -1) {
        cannot_start();
    }
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (closed[fd] && dup2(fd == STDIN_FILENO ? input[0] : output[1], fd) == -1) {
            cannot_start();
        }
    }
    // The reading end of the output pipe stays open, CLOEXEC, for the run.
    close(input[0]);
    close(input[1]);
    close(output[1]);
    filled = true;
}

bool is_closed_standard(const struct stat &st) {
    return filled && (same(st, input_filling) || same(st, output_filling));
}
