#include "platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

// Each test looks at what the system's own headers offer, never at a
// description of the build machine, which would describe Linux everywhere.
#if !defined(COPYTRUNC_PORTABLE) && defined(STATX_BASIC_STATS) && defined(AT_STATX_FORCE_SYNC) &&  \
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
// The system call's number is the one mark in the headers that the kernel
// has it (Linux 4.5, FreeBSD 13); the C library's wrapper came with it.
#if !defined(COPYTRUNC_PORTABLE) && __has_include(<sys/syscall.h>)
#include <sys/syscall.h>
#if defined(SYS_copy_file_range)
#define HAVE_COPY_FILE_RANGE 1
#endif
#endif
#if !defined(COPYTRUNC_PORTABLE) && __has_include(<linux/fs.h>) && __has_include(<sys/ioctl.h>)
#include <linux/fs.h>
#include <sys/ioctl.h>
#if defined(FICLONERANGE)
#define HAVE_FICLONERANGE 1
#endif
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
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#if defined(PROC_SUPER_MAGIC) && defined(OVERLAYFS_SUPER_MAGIC) && defined(FUSE_SUPER_MAGIC)
#define HAVE_FS_MAGIC 1
#endif
#endif
// Linux keeps a POSIX ACL in an extended attribute of a fixed layout.
#if !defined(COPYTRUNC_PORTABLE) && __has_include(<linux/posix_acl_xattr.h>) &&                   \
    __has_include(<sys/xattr.h>)
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/xattr.h>
#define HAVE_ACL_XATTR 1
#endif
#if !defined(COPYTRUNC_PORTABLE) && defined(O_DIRECT)
#define HAVE_O_DIRECT 1
#endif
// A truncation discards the private copies of the pages it cuts into, and
// /proc/self/pagemap tells whether a page of ours is such a copy: both are
// the Linux kernel's, as is MAP_POPULATE, which makes the copy without a
// touch.
#if !defined(COPYTRUNC_PORTABLE) && __has_include(<sys/mman.h>)
#include <sys/mman.h>
#if defined(MAP_POPULATE)
#define HAVE_CUT_MARKS 1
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

// The order of the ioctl's own request: the source, then where and how much.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
int clone_range(int src, int dst, off_t at, off_t len) {
#if defined(HAVE_FICLONERANGE)
    const file_clone_range range{src, static_cast<std::uint64_t>(at),
                                 static_cast<std::uint64_t>(len), static_cast<std::uint64_t>(at)};
    return ioctl(dst, FICLONERANGE, &range);
#else
    (void)src;
    (void)dst;
    (void)at;
    (void)len;
    errno = EOPNOTSUPP;
    return -1;
#endif
}

ssize_t copy_in_kernel(int src, off_t *src_at, int dst, off_t *dst_at, std::size_t len) {
#if defined(HAVE_COPY_FILE_RANGE)
    return copy_file_range(src, src_at, dst, dst_at, len, 0);
#else
    (void)src;
    (void)src_at;
    (void)dst;
    (void)dst_at;
    (void)len;
    errno = ENOSYS;
    return -1;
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

Answer last_byte_keeps_out(int other) {
#ifdef HAVE_OFD_LOCKS
    // Taking a conflicting lock, not asking about one: a FUSE file system
    // that forwards locks may answer the question from the kernel's own
    // records and still grant the lock.
    struct flock lock = last_byte(F_RDLCK);
    if (fcntl(other, F_OFD_SETLK, &lock) == 0) {
        lock.l_type = F_UNLCK;
        (void)fcntl(other, F_OFD_SETLK, &lock);
        return Answer::no;
    }
    return errno == EAGAIN || errno == EACCES ? Answer::yes : Answer::unknown;
#else
    (void)other;
    return Answer::unknown;
#endif
}

Answer last_byte_write_locked(int fd) {
    // A read lock conflicts with write locks alone.
    struct flock lock = last_byte(F_RDLCK);
#ifdef HAVE_OFD_LOCKS
    if (fcntl(fd, F_OFD_GETLK, &lock) == -1) {
        return Answer::unknown;
    }
#else
    if (fcntl(fd, F_GETLK, &lock) == -1) {
        return Answer::unknown;
    }
#endif
    return lock.l_type == F_UNLCK ? Answer::no : Answer::yes;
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

namespace {
// A descriptor and a file system's magic number, which no call mixes up.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
Answer on_file_system(int fd, long magic) {
#ifdef HAVE_FS_MAGIC
    struct statfs fs {};
    if (fstatfs(fd, &fs) == -1) {
        return Answer::unknown;
    }
    return fs.f_type == magic ? Answer::yes : Answer::no;
#else
    (void)fd;
    (void)magic;
    return Answer::unknown;
#endif
}
} // namespace

Answer on_overlay(int fd) {
#ifdef HAVE_FS_MAGIC
    return on_file_system(fd, OVERLAYFS_SUPER_MAGIC);
#else
    return on_file_system(fd, 0);
#endif
}

Answer on_fuse(int fd) {
#ifdef HAVE_FS_MAGIC
    return on_file_system(fd, FUSE_SUPER_MAGIC);
#else
    return on_file_system(fd, 0);
#endif
}

int open_uncached(int dirfd, const char *name, bool follow) {
    const int flags = O_RDONLY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
#if defined(HAVE_O_DIRECT)
    return openat(dirfd, name, flags | O_DIRECT);
#else
    (void)dirfd;
    (void)name;
    (void)flags;
    errno = ENOTSUP;
    return -1;
#endif
}

namespace {

#if defined(HAVE_FS_MAGIC)
// One field of a line of /proc/self/mountinfo, with its octal escapes
// (\040 for a blank) undone, into out.
void unescape(const char *from, const char *end, char *out, std::size_t room) {
    constexpr int octal = 8;
    std::size_t n = 0;
    while (from < end && n + 1 < room) {
        if (*from == '\\' && end - from >= 4) {
            *out++ = static_cast<char>(((from[1] - '0') * octal + (from[2] - '0')) * octal +
                                       (from[3] - '0'));
            from += 4;
        } else {
            *out++ = *from++;
        }
        ++n;
    }
    *out = '\0';
}

// A line of mountinfo: "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAGS...]
// - TYPE SOURCE SUPER_OPTIONS".
struct MountLine {
    const char *point = nullptr;
    const char *point_end = nullptr;
    const char *super = nullptr; // the last field
    const char *end = nullptr;
};

constexpr int decimal = 10;

bool parse_line(const char *line, const char *end, dev_t dev, MountLine &m) {
    constexpr std::size_t up_to_the_point = 5;
    std::array<const char *, up_to_the_point> field{};
    const char *p = line;
    for (std::size_t i = 0; i < field.size() && p < end; ++i) {
        field[i] = p;
        while (p < end && *p != ' ') {
            ++p;
        }
        ++p;
    }
    if (field[4] == nullptr) {
        return false;
    }
    char *colon = nullptr;
    const unsigned long major_id = std::strtoul(field[2], &colon, decimal);
    if (colon == field[2] || *colon != ':') {
        return false;
    }
    char *stop = nullptr;
    const unsigned long minor_id = std::strtoul(colon + 1, &stop, decimal);
    if (stop == colon + 1 ||
        makedev(static_cast<unsigned>(major_id), static_cast<unsigned>(minor_id)) != dev) {
        return false;
    }
    m.point = field[4];
    m.point_end = field[4];
    while (m.point_end < end && *m.point_end != ' ') {
        ++m.point_end;
    }
    m.super = end;
    while (m.super > line && m.super[-1] != ' ') {
        --m.super;
    }
    m.end = end;
    return true;
}

// Finds the line of /proc/self/mountinfo for the mount fd's file is on.
// Lines are taken whole from a buffer that is refilled behind them; a line
// longer than the buffer is skipped.
template <class Use> bool with_mount_line(int fd, Use use) {
    struct stat st {};
    const Fd info(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!info.valid() || fstat(fd, &st) == -1) {
        return false;
    }
    constexpr std::size_t line_room = 8192;
    char buf[line_room];
    std::size_t held = 0;
    for (;;) {
        const ssize_t got = read(info.get(), buf + held, sizeof buf - held);
        if (got <= 0) {
            return false;
        }
        held += static_cast<std::size_t>(got);
        std::size_t start = 0;
        for (std::size_t i = 0; i < held; ++i) {
            if (buf[i] == '\n') {
                MountLine m;
                if (parse_line(buf + start, buf + i, st.st_dev, m)) {
                    use(m);
                    return true;
                }
                start = i + 1;
            }
        }
        held = start == 0 && held == sizeof buf ? 0 : held - start;
        std::memmove(buf, buf + start, held);
    }
}
#endif

} // namespace

long fuse_mounter(int fd) {
#if defined(HAVE_FS_MAGIC)
    long uid = -1;
    (void)with_mount_line(fd, [&uid](const MountLine &m) {
        for (const char *p = m.super; p < m.end;) {
            const char *comma = p;
            while (comma < m.end && *comma != ',') {
                ++comma;
            }
            constexpr std::string_view key = "user_id=";
            if (static_cast<std::size_t>(comma - p) > key.size() &&
                std::string_view(p, key.size()) == key) {
                // The digits end at the comma or the line's end, where
                // strtol stops too.
                char *stop = nullptr;
                uid = std::strtol(p + key.size(), &stop, decimal);
                if (stop == p + key.size()) {
                    uid = -1;
                }
            }
            p = comma + 1;
        }
    });
    return uid;
#else
    (void)fd;
    return -1;
#endif
}

AclWriter acl_writer(int dirfd) {
#if defined(HAVE_ACL_XATTR)
    // The lookup descriptors the walk holds cannot read attributes.
    const Fd dir(openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct Header {
        std::uint32_t version;
    };
    struct Entry {
        std::uint16_t tag;
        std::uint16_t perm;
        std::uint32_t id;
    };
    constexpr std::size_t most = 64;
    unsigned char buf[sizeof(Header) + most * sizeof(Entry)];
    const ssize_t len =
        dir.valid() ? fgetxattr(dir.get(), "system.posix_acl_access", buf, sizeof buf) : -1;
    if (len == -1) {
        return errno == ENODATA || errno == ENOTSUP ? AclWriter{}
                                                    : AclWriter{AclWriter::Kind::unknown};
    }
    Header header{};
    std::memcpy(&header, buf, sizeof header);
    if (static_cast<std::size_t>(len) < sizeof header ||
        header.version != POSIX_ACL_XATTR_VERSION) {
        return {AclWriter::Kind::unknown};
    }
    const std::size_t count = (static_cast<std::size_t>(len) - sizeof header) / sizeof(Entry);
    constexpr std::uint16_t write_bit = 2;
    constexpr std::uint16_t all_permissions = 7;
    std::uint16_t mask = all_permissions; // no mask: no named entries either
    for (std::size_t i = 0; i < count; ++i) {
        Entry e{};
        std::memcpy(&e, buf + sizeof header + i * sizeof e, sizeof e);
        if (e.tag == ACL_MASK) {
            mask = e.perm;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        Entry e{};
        std::memcpy(&e, buf + sizeof header + i * sizeof e, sizeof e);
        if ((e.perm & mask & write_bit) == 0 || e.id == 0) {
            continue;
        }
        if (e.tag == ACL_USER) {
            return {AclWriter::Kind::user, e.id};
        }
        if (e.tag == ACL_GROUP) {
            return {AclWriter::Kind::group, e.id};
        }
    }
    return {};
#else
    (void)dirfd;
    return {};
#endif
}

void mount_point_of(int fd, char *out, std::size_t room) {
    out[0] = '\0';
#if defined(HAVE_FS_MAGIC)
    (void)with_mount_line(fd,
                          [&](const MountLine &m) { unescape(m.point, m.point_end, out, room); });
#else
    (void)fd;
    (void)room;
#endif
}

#if defined(HAVE_CUT_MARKS)
namespace {
// Opened at the first look, kept for the run: -2 not yet tried.
int pagemap = -2;
} // namespace

bool mark_page(int fd, off_t at, CutMark &mark) {
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0 || at < 0) {
        return false;
    }
    const auto len = static_cast<std::size_t>(page);
    const off_t start = at - at % page;
    // A page in a hole is left alone: copying it would fill the hole on a
    // file system that keeps its files in memory (tmpfs).
    if (const off_t data = lseek(fd, start, SEEK_DATA);
        (data == -1 && errno != EINVAL) || (data != -1 && data >= start + page)) {
        return false;
    }
    // A writable private mapping, populated, holds copies of the file's
    // pages made at once, as a write to them would.
    void *const copy =
        mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_POPULATE, fd, at - at % page);
    if (copy == MAP_FAILED) {
        return false;
    }
    mark = {copy, len};
    if (cut_since(mark) != Answer::no) {
        munmap(copy, len);
        mark = {};
        return false;
    }
    return true;
}

Answer cut_since(const CutMark &mark) {
    if (mark.page == nullptr) {
        return Answer::unknown;
    }
    if (pagemap == -2) {
        pagemap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    }
    if (pagemap == -1) {
        return Answer::unknown;
    }
    // One 64-bit entry a page: bit 63 present, 62 swapped out, 61 a page of
    // the file itself rather than a private copy.
    std::uint64_t entry = 0;
    const auto index = static_cast<off_t>(reinterpret_cast<std::uintptr_t>(mark.page) / mark.len);
    if (pread(pagemap, &entry, sizeof entry, index * static_cast<off_t>(sizeof entry)) !=
        static_cast<ssize_t>(sizeof entry)) {
        return Answer::unknown;
    }
    const bool present = (entry >> 63U & 1U) != 0;
    const bool swapped = (entry >> 62U & 1U) != 0;
    const bool file_page = (entry >> 61U & 1U) != 0;
    return swapped || (present && !file_page) ? Answer::no : Answer::yes;
}
#else
bool mark_page(int fd, off_t at, CutMark &mark) {
    (void)fd;
    (void)at;
    mark = {};
    return false;
}

Answer cut_since(const CutMark &mark) {
    (void)mark;
    return Answer::unknown;
}
#endif

void hold_signals(HeldSignals &held) {
    sigset_t all;
    sigfillset(&all);
    (void)sigprocmask(SIG_BLOCK, &all, &held.saved);
}

void restore_signals(const HeldSignals &held) {
    (void)sigprocmask(SIG_SETMASK, &held.saved, nullptr);
}

} // namespace platform
