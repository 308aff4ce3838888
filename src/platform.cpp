#include "platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

// Each test looks at what the system's own headers offer, never at a
// description of the build machine, which would describe Linux everywhere.
#if !defined(COPYTRUNC_PORTABLE) && defined(STATX_BASIC_STATS) && defined(AT_STATX_FORCE_SYNC) && \
    defined(AT_EMPTY_PATH)
#define HAVE_FRESH_STATX 1
#include <sys/sysmacros.h>
#endif
#if !defined(COPYTRUNC_PORTABLE) && defined(FALLOC_FL_PUNCH_HOLE) && defined(FALLOC_FL_KEEP_SIZE)
#define HAVE_FALLOCATE_PUNCH 1
#elif !defined(COPYTRUNC_PORTABLE) && defined(SPACECTL_DEALLOC)
#define HAVE_FSPACECTL 1
#elif !defined(COPYTRUNC_PORTABLE) && defined(F_PUNCHHOLE)
#define HAVE_F_PUNCHHOLE 1
#endif
#if !defined(COPYTRUNC_PORTABLE) && defined(SYNC_FILE_RANGE_WRITE)
#define HAVE_SYNC_FILE_RANGE 1
#endif
#if !defined(COPYTRUNC_PORTABLE) && defined(F_OFD_SETLK)
#define HAVE_OFD_LOCKS 1
#endif
#if !defined(COPYTRUNC_PORTABLE) && defined(O_PATH)
#define LOOKUP_FLAG O_PATH
#elif !defined(COPYTRUNC_PORTABLE) && defined(O_SEARCH)
#define LOOKUP_FLAG O_SEARCH
#else
// Only root walks a path this way, and root may read any directory.
#define LOOKUP_FLAG O_RDONLY
#endif
#if !defined(COPYTRUNC_PORTABLE) && __has_include(<linux/magic.h>) && __has_include(<sys/vfs.h>)
#include <linux/magic.h>
#include <sys/vfs.h>
#if defined(PROC_SUPER_MAGIC) && defined(OVERLAYFS_SUPER_MAGIC)
#define HAVE_FS_MAGIC 1
#endif
#endif

namespace platform {

namespace {

// st_mtim on most systems, st_mtimespec on macOS: whichever the struct has.
template <class Stat> timespec mtime(const Stat &st) {
    if constexpr (requires { st.st_mtim; }) {
        return st.st_mtim;
    } else {
        return st.st_mtimespec;
    }
}

template <class Stat> timespec atime(const Stat &st) {
    if constexpr (requires { st.st_atim; }) {
        return st.st_atim;
    } else {
        return st.st_atimespec;
    }
}

#ifdef HAVE_FRESH_STATX
timespec time_of(const struct statx_timestamp &t) {
    return {static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)};
}
#endif

} // namespace

#ifdef HAVE_FRESH_STATX
const bool looks_are_fresh = true;

int fresh_stat(int fd, struct stat &st) {
    constexpr unsigned wanted = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_GID |
                                STATX_INO | STATX_SIZE | STATX_ATIME | STATX_MTIME | STATX_CTIME;
    struct statx x {};
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, wanted, &x) == -1 ||
        (x.stx_mask & wanted) != wanted) {
        // Kernels before statx, or a file system that leaves fields out.
        return fstat(fd, &st);
    }
    st = {};
    st.st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
    st.st_ino = x.stx_ino;
    st.st_mode = x.stx_mode;
    st.st_nlink = x.stx_nlink;
    st.st_uid = x.stx_uid;
    st.st_gid = x.stx_gid;
    st.st_size = static_cast<off_t>(x.stx_size);
    st.st_blocks = static_cast<blkcnt_t>(x.stx_blocks);
    st.st_atim = time_of(x.stx_atime);
    st.st_mtim = time_of(x.stx_mtime);
    st.st_ctim = time_of(x.stx_ctime);
    return 0;
}
#else
const bool looks_are_fresh = false;

int fresh_stat(int fd, struct stat &st) {
    return fstat(fd, &st);
}
#endif

timespec atime_of(const struct stat &st) {
    return atime(st);
}

timespec mtime_of(const struct stat &st) {
    return mtime(st);
}

int punch_hole(int fd, off_t from, off_t len) {
#if defined(HAVE_FALLOCATE_PUNCH)
    if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, len) == -1 &&
        errno != EOPNOTSUPP && errno != ENOSYS) {
        return -1;
    }
#elif defined(HAVE_FSPACECTL)
    const spacectl_range range{from, len};
    if (fspacectl(fd, SPACECTL_DEALLOC, &range, 0, nullptr) == -1 && errno != EOPNOTSUPP &&
        errno != EINVAL && errno != ENODEV) {
        return -1;
    }
#elif defined(HAVE_F_PUNCHHOLE)
    // APFS wants whole blocks and refuses others with EINVAL: the range is a
    // hole by length all the same.
    fpunchhole_t range{};
    range.fp_offset = from;
    range.fp_length = len;
    if (fcntl(fd, F_PUNCHHOLE, &range) == -1 && errno != ENOTSUP && errno != EINVAL) {
        return -1;
    }
#else
    (void)fd;
    (void)from;
    (void)len;
#endif
    return 0;
}

void start_writeback(int fd) {
#ifdef HAVE_SYNC_FILE_RANGE
    // Only a head start: the fsync that follows reports what this could.
    (void)sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
#endif
}

namespace {
struct flock last_byte(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = std::numeric_limits<off_t>::max();
    lock.l_len = 1;
    return lock;
}
} // namespace

int lock_last_byte(int fd) {
    struct flock lock = last_byte(F_WRLCK);
#ifdef HAVE_OFD_LOCKS
    return fcntl(fd, F_OFD_SETLK, &lock);
#else
    return fcntl(fd, F_SETLK, &lock);
#endif
}

int last_byte_keeps_out(int other) {
#ifdef HAVE_OFD_LOCKS
    // Taking a conflicting lock, not asking about one: a FUSE file system
    // that forwards locks may answer the question from the kernel's own
    // records and still grant the lock.
    struct flock lock = last_byte(F_RDLCK);
    if (fcntl(other, F_OFD_SETLK, &lock) == 0) {
        lock.l_type = F_UNLCK;
        (void)fcntl(other, F_OFD_SETLK, &lock);
        return 0;
    }
    return errno == EAGAIN || errno == EACCES ? 1 : -1;
#else
    (void)other;
    return -1;
#endif
}

const int lookup_dir_flags = LOOKUP_FLAG | O_DIRECTORY | O_CLOEXEC;

bool is_proc(int dirfd) {
#ifdef HAVE_FS_MAGIC
    struct statfs fs {};
    return fstatfs(dirfd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
#else
    // Where /proc is mounted, its links are the system's; where it is not,
    // nothing is on its device.
    struct stat dir {};
    struct stat proc {};
    return fstat(dirfd, &dir) == 0 && stat("/proc", &proc) == 0 && S_ISDIR(proc.st_mode) &&
           proc.st_uid == 0 && dir.st_dev == proc.st_dev;
#endif
}

int on_overlay(int fd) {
#ifdef HAVE_FS_MAGIC
    struct statfs fs {};
    if (fstatfs(fd, &fs) == -1) {
        return -1;
    }
    return fs.f_type == OVERLAYFS_SUPER_MAGIC ? 1 : 0;
#else
    (void)fd;
    return -1;
#endif
}

} // namespace platform
