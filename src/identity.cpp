#include "identity.h"

#include "platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool same_time(const timespec &a, const timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool not_before(const timespec &a, const timespec &b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec >= b.tv_nsec;
}

// Times no writer or reader leaves on a file: a day after the epoch. What
// the file system keeps of them is read back, so its granularity does not
// matter.
constexpr time_t day = 86400;
constexpr timespec marked_atime{day, 0};
constexpr timespec marked_mtime{2 * day, 0};

// How often the probe is tried again while SRC keeps changing under it.
constexpr int probe_tries = 4;

enum class Probe { one, two, unsure };

// Both times are marked: a writer resets the mtime, a reader (with relatime)
// the atime, and only both at once, in the few calls between, hide the mark.
// SRC unchanged and unmarked means two files.
Probe probe(int src, int dst, const struct stat &dst_st) {
    for (int i = 0; i < probe_tries; ++i) {
        struct stat before {};
        if (platform::fresh_stat(src, before) == -1) {
            return Probe::unsure;
        }
        const timespec mark[2] = {marked_atime, marked_mtime};
        if (futimens(dst, mark) == -1) {
            return Probe::unsure; // not DST's owner: only root or the owner may set times
        }
        struct stat kept {};
        struct stat after {};
        const bool looked = fstat(dst, &kept) == 0 && platform::fresh_stat(src, after) == 0;
        const timespec back[2] = {platform::atime_of(dst_st), platform::mtime_of(dst_st)};
        (void)futimens(dst, back);
        if (!looked) {
            return Probe::unsure;
        }
        if (same_time(platform::atime_of(after), platform::atime_of(kept)) ||
            same_time(platform::mtime_of(after), platform::mtime_of(kept))) {
            return Probe::one;
        }
        if (after.st_size == before.st_size &&
            same_time(platform::mtime_of(after), platform::mtime_of(before)) &&
            same_time(platform::atime_of(after), platform::atime_of(before))) {
            return Probe::two;
        }
    }
    return Probe::unsure;
}

// Where the probe cannot decide: one file seen through two mounts, such as
// an overlay and its lower directory or a FUSE mirror, mostly keeps its
// inode number, length and modification time. A writer may append between
// the looks, so DST must fall between a look at SRC before it and one after.
bool looks_alike(int src, const struct stat &src_st, int dst, const struct stat &dst_st) {
    if (src_st.st_ino != dst_st.st_ino) {
        return false;
    }
    struct stat before = src_st;
    struct stat now = dst_st;
    struct stat after = src_st;
    (void)platform::fresh_stat(src, before);
    (void)platform::fresh_stat(dst, now);
    (void)platform::fresh_stat(src, after);
    return before.st_size <= now.st_size && now.st_size <= after.st_size &&
           not_before(platform::mtime_of(now), platform::mtime_of(before)) &&
           not_before(platform::mtime_of(after), platform::mtime_of(now));
}

} // namespace

bool same_identity(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool is_stdout(const struct stat &st) {
    struct stat out {};
    return (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) && fstat(STDOUT_FILENO, &out) == 0 &&
           same_identity(out, st);
}

bool names_stdout(const char *path) {
    struct stat st {};
    return stat(path, &st) == 0 && is_stdout(st);
}

bool one_file(int src, const struct stat &src_st, int dst, const struct stat &dst_st) {
    if (same_identity(src_st, dst_st)) {
        return true;
    }
    // Pipes and devices have no other views.
    if (!S_ISREG(src_st.st_mode) || !S_ISREG(dst_st.st_mode)) {
        return false;
    }
    // An overlay's merged view of a file not yet copied up shows the lower
    // file's inode number; setting its times would copy it up, which a
    // refusal must not do.
    const bool lower_view = src_st.st_ino == dst_st.st_ino && platform::on_overlay(dst) != 0;
    const Probe seen = lower_view ? Probe::unsure : probe(src, dst, dst_st);
    if (seen == Probe::one) {
        return true;
    }
    // An unchanged SRC proves two files only when the look at it was not
    // an attribute cache's.
    if (seen == Probe::two && platform::looks_are_fresh) {
        return false;
    }
    return looks_alike(src, src_st, dst, dst_st);
}

bool one_file(int src, const struct stat &src_st, const Place &dst_at, const struct stat &dst_st) {
    if (same_identity(src_st, dst_st) || !S_ISREG(dst_st.st_mode)) {
        return same_identity(src_st, dst_st);
    }
    const int dst = open_at(dst_at, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat opened {};
    if (dst == -1 || fstat(dst, &opened) == -1) {
        // Not readable by this user: the inode rule alone, as the entry shows.
        if (dst != -1) {
            close(dst);
        }
        return looks_alike(src, src_st, -1, dst_st);
    }
    const bool one = one_file(src, src_st, dst, opened);
    close(dst);
    return one;
}
