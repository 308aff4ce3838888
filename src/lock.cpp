#include "lock.h"

#include "platform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace {

// Long enough to slip between the writes of a writer that locks each write,
// short enough that one that holds the lock for good only delays the run.
constexpr int writer_lock_tries = 100;
constexpr long writer_lock_pause_ns = 1'000'000;

} // namespace

Claim claim(int for_emptying, int src) {
    // Runs on one source exclude each other with a record lock on its last
    // possible byte, where no data ever is. Writers that lock at all mostly
    // use flock(2), which never meets it, so it holds none of them up.
    if (platform::lock_last_byte(for_emptying) == 0) {
        // A FUSE file system that forwards locks to one process of its own
        // grants every open the lock.
        return platform::last_byte_keeps_out(src) == 0 ? Claim::keeps_nobody_out : Claim::ours;
    }
    // Where the file system has no such locks, there is nothing to exclude by.
    return errno == EAGAIN || errno == EACCES ? Claim::taken : Claim::ours;
}

bool hold_off_writers(int fd) {
    for (int i = 0; i < writer_lock_tries; ++i) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno != EWOULDBLOCK) {
            return false;
        }
        const timespec pause{0, writer_lock_pause_ns};
        nanosleep(&pause, nullptr);
    }
    return false;
}
