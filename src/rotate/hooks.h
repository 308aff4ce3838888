// The scripts a configuration runs around its rotations, and the child
// processes a run does its work in.
#pragma once

#include "rotate/policy.h"
#include "rotate/report.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace rotate {

// Runs `work` in a child and returns the status it ends with (-1: no child,
// or one a signal ended). A child that takes a log's rights cannot give them
// back; this process keeps its own for what follows.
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

// A stanza's script, run by /bin/sh with `arg` as $1, as logrotate runs it,
// with the rights this process has; its failure is told on `log`'s line.
// Without text it is nothing to run.
bool run_hook(const Script &script, const char *which, const std::string &arg,
              const std::string &log, bool dry_run, const Reporter &r);

} // namespace rotate
