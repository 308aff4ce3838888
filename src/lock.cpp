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

Claim claim(const Place &at, int src) {
    // O_NONBLOCK: should the path have become a FIFO since it was opened,
    // this must not wait for a reader; the reopen will see the change.
    const int fd = open_at(at, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) {
        return Claim::ours;
    }
    // Runs on one source exclude each other with a record lock on its last
    // possible byte, where no data ever is. Writers that lock at all mostly
    // use flock(2), which never meets it, so it holds none of them up.
    if (platform::lock_last_byte(fd) == 0) {
        // A FUSE file system that forwards locks to one process of its own
        // grants every open the lock.
        return platform::last_byte_keeps_out(src) == 0 ? Claim::keeps_nobody_out : Claim::ours;
    }
    // Where the file system has no such locks, there is nothing to exclude by.
    const bool taken = errno == EAGAIN || errno == EACCES;
    // No lock of this process is on the file yet, so even process-owned
    // locks lose nothing by this close.
    close(fd);
    return taken ? Claim::taken : Claim::ours;
}

void hold_off_writers(int fd) {
    for (int i = 0; i < writer_lock_tries; ++i) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) {
            return;
        }
        const timespec pause{0, writer_lock_pause_ns};
        nanosleep(&pause, nullptr);
    }
}
