#include "identity.h"

#include "fd.h"
#include "platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace {

bool same_time(const timespec &a, const timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool not_before(const timespec &a, const timespec &b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec >= b.tv_nsec;
}

// Times no writer or reader leaves on a file: days in the first week of
// 1980, on even seconds. Every file system can hold them (FAT counts from
// 1980 in steps of 2 s, and clamps anything earlier to its first second,
// where files written before a clock was set sit too), and what it cannot
// hold exactly (FAT's access time is a date) is found out by reading them
// back.
constexpr time_t day = 86400;
constexpr time_t y1980 = 315532800;
constexpr timespec marked_atime{y1980 + 2 * day + 2, 0};
constexpr timespec marked_mtime{y1980 + 3 * day + 4, 0};

// How often the probe is tried again while SRC keeps changing under it, or
// already shows a mark; each try moves the marks on by a day.
constexpr int probe_tries = 4;

enum class Probe { one, two, unsure };

// Both times are marked: a writer resets the mtime, a reader (with relatime)
// the atime, and only both at once, in the few calls between, hide the mark.
// A time counts only if DST holds it exactly as set and SRC did not already
// show it. SRC unchanged and unmarked means two files. Signals are held off
// from the mark to its undoing: a run killed between would leave DST dated
// 1980, and `find -mtime +N -delete` would take it.
Probe probe(int src, int dst, const struct stat &dst_st) {
    for (int i = 0; i < probe_tries; ++i) {
        struct stat before {};
        if (platform::fresh_stat(src, before) == -1) {
            return Probe::unsure;
        }
        const timespec mark[2] = {{marked_atime.tv_sec + i * day, 0},
                                  {marked_mtime.tv_sec + i * day, 0}};
        platform::HeldSignals held{};
        platform::hold_signals(held);
        if (futimens(dst, mark) == -1) {
            platform::restore_signals(held);
            return Probe::unsure; // not DST's owner: only root or the owner may set times
        }
        struct stat kept {};
        struct stat after {};
        const bool looked = fstat(dst, &kept) == 0 && platform::fresh_stat(src, after) == 0;
        const timespec back[2] = {platform::atime_of(dst_st), platform::mtime_of(dst_st)};
        (void)futimens(dst, back);
        platform::restore_signals(held);
        if (!looked) {
            return Probe::unsure;
        }
        const bool atime_marks = same_time(platform::atime_of(kept), mark[0]) &&
                                 !same_time(platform::atime_of(before), mark[0]);
        const bool mtime_marks = same_time(platform::mtime_of(kept), mark[1]) &&
                                 !same_time(platform::mtime_of(before), mark[1]);
        if (!atime_marks && !mtime_marks) {
            continue;
        }
        if ((atime_marks && same_time(platform::atime_of(after), mark[0])) ||
            (mtime_marks && same_time(platform::mtime_of(after), mark[1]))) {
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

// A FUSE daemon that answers from its own caches (sshfs) hides the marks,
// and its inode numbers are its own: only the bytes, read past the caches,
// can tell. One file shows the same first bytes under both names, a writer
// appending only adds to them; two files that start alike, or are both
// empty, cannot be told from one, and are taken for one.
bool starts_alike(int src_uncached, int dst) {
    constexpr std::size_t room = 4096;
    alignas(room) std::array<char, room> a;
    alignas(room) std::array<char, room> b;
    const ssize_t in_dst = pread(dst, b.data(), b.size(), 0);
    const ssize_t in_src = pread(src_uncached, a.data(), a.size(), 0);
    if (in_dst < 0 || in_src < 0) {
        return true;
    }
    const auto len = static_cast<std::size_t>(std::min(in_dst, in_src));
    return std::memcmp(a.data(), b.data(), len) == 0;
}

} // namespace

bool same_identity(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool is_stdout(const struct stat &st) {
    struct stat out {};
    return (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) &&
           fstat(STDOUT_FILENO, &out) == 0 && same_identity(out, st);
}

bool one_file(int src, const struct stat &src_st, int src_uncached, int dst,
              const struct stat &dst_st) {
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
    const bool lower_view = src_st.st_ino == dst_st.st_ino && platform::on_overlay(dst) != platform::Answer::no;
    const Probe seen = lower_view ? Probe::unsure : probe(src, dst, dst_st);
    if (seen == Probe::one) {
        return true;
    }
    // An unchanged SRC proves two files only when the look at it was not
    // an attribute cache's.
    const bool src_cached = src_uncached != -1;
    if (seen == Probe::two && platform::looks_are_fresh && !src_cached) {
        return false;
    }
    if (src_cached) {
        return starts_alike(src_uncached, dst);
    }
    return looks_alike(src, src_st, dst, dst_st);
}

bool one_file(int src, const struct stat &src_st, int src_uncached, const Place &dst_at,
              const struct stat &dst_st) {
    if (same_identity(src_st, dst_st) || !S_ISREG(dst_st.st_mode)) {
        return same_identity(src_st, dst_st);
    }
    const Fd dst(open_at(dst_at, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (!dst.valid() || fstat(dst.get(), &opened) == -1) {
        // Not readable by this user: the inode rule alone, as the entry
        // shows; past a caching FUSE daemon not even that can tell.
        return src_uncached != -1 || looks_alike(src, src_st, -1, dst_st);
    }
    return one_file(src, src_st, src_uncached, dst.get(), opened);
}
