#include "lock.h"

#include "platform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace {

// Long enough to slip between the writes of a writer that locks each write,
// short enough that one that holds the lock for good only delays the run.
constexpr int writer_lock_tries = 100;
constexpr long writer_lock_pause_ns = 1'000'000;

// Where root's runs lock, beside systemd's and the init scripts' own: a
// directory of /run (or /var/run) that root makes, and only root writes.
constexpr std::array<const char *, 2> runtime_dirs = {"/run", "/var/run"};
constexpr const char *lock_dir = "copytrunc";
constexpr mode_t private_dir = 0700;
constexpr mode_t private_file = 0600;

} // namespace

RootLock lock_as_root(const char *name, Fd &held) {
    for (const char *runtime : runtime_dirs) {
        const Fd base(open(runtime, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!base.valid()) {
            continue;
        }
        (void)mkdirat(base.get(), lock_dir, private_dir);
        const Fd dir(openat(base.get(), lock_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat dir_st {};
        if (!dir.valid() || fstat(dir.get(), &dir_st) == -1 || dir_st.st_uid != 0 ||
            (dir_st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
            continue;
        }
        Fd fd(openat(dir.get(), name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                     private_file));
        struct stat st {};
        if (!fd.valid() || fstat(fd.get(), &st) == -1 || !S_ISREG(st.st_mode) || st.st_uid != 0) {
            continue;
        }
        if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            held = std::move(fd);
            return RootLock::ours;
        }
        if (errno == EWOULDBLOCK) {
            return RootLock::taken;
        }
    }
    return RootLock::none;
}

Claim claim(int for_emptying, const struct stat &st, int src, bool as_root, Fd &root_lock) {
    // One lock file a source file, named by what it is, not by a path.
    constexpr std::size_t name_room = 64; // two 64-bit numbers in hex, and ".lock"
    std::array<char, name_room> name{};
    std::snprintf(name.data(), name.size(), "%llx.%llx.lock",
                  static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    const RootLock root = as_root ? lock_as_root(name.data(), root_lock) : RootLock::none;
    if (root == RootLock::taken) {
        return Claim::taken;
    }
    // Runs on one source exclude each other with a record lock on its last
    // possible byte, where no data ever is: runs as other users, and runs
    // that reach it by other paths, meet there. Writers that lock at all
    // mostly use flock(2), which never meets it, so it holds none of them up.
    if (platform::lock_last_byte(for_emptying) == 0) {
        // A FUSE file system that forwards locks to one process of its own
        // grants every open the lock.
        return platform::last_byte_keeps_out(src) == platform::Answer::no ? Claim::keeps_nobody_out : Claim::ours;
    }
    // Where the file system has no such locks, there is nothing to exclude by.
    if (errno != EAGAIN && errno != EACCES) {
        return Claim::ours;
    }
    // Any user who can read SRC can take a read lock there; only a run, or
    // a writer that locks the whole file, holds a write lock. Root's own
    // lock keeps root's runs apart whatever a reader holds.
    if (platform::last_byte_write_locked(for_emptying) != platform::Answer::no) {
        return Claim::taken;
    }
    return root == RootLock::ours ? Claim::ours : Claim::held_by_reader;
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
