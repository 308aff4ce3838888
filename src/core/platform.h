// The platform layer: every call that some POSIX systems lack, each behind a
// feature test on the system's own headers, with the fallback that keeps the
// promise as far as the system allows. Porting means reading this file and
// platform.cpp. Building with COPYTRUNC_PORTABLE takes every fallback, so
// that they run through the whole test suite on Linux too.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <ctime>

namespace platform {

// What the platform can tell of a question put to it. System calls and
// their stand-ins keep their own convention: -1 with errno.
enum class Answer { yes, no, unknown };

// True where fresh_stat reads past attribute caches (a FUSE mirror keeps
// them for about a second); elsewhere a look may be that old.
extern const bool looks_are_fresh;

// fstat, but past attribute caches where the system can do that: every
// length that decides what is copied or emptied comes from here.
int fresh_stat(int fd, struct stat &st);

timespec atime_of(const struct stat &st);
timespec mtime_of(const struct stat &st);

// Gives back the space of [from, from + len) in a regular file, keeping its
// length. A system or file system that cannot do it counts as done: the
// range is a hole by length already, only its blocks may stay allocated.
int punch_hole(int fd, off_t from, off_t len);

// Starts writing a file's dirty pages out, so that the fsync that follows
// finds little left to do. Where there is no such call, the fsync does it.
void start_writeback(int fd);

// Makes [at, at + len) of dst share the extents of the same range of src,
// copying nothing (FICLONERANGE): both ends block-aligned, on one file
// system that can share extents. -1 with errno where it cannot.
int clone_range(int src, int dst, off_t at, off_t len);

// copy_file_range(2): the kernel copies, with no trip through the process,
// and a file system may share extents or copy on its server. `dst_at` null
// writes at dst's own offset. -1 with errno ENOSYS where there is no such
// call.
ssize_t copy_in_kernel(int src, off_t *src_at, int dst, off_t *dst_at, std::size_t len);

// A write lock on the last possible byte of fd's file, where no data ever
// is, that another open of the file, in this process or another, cannot
// also take. Where only process-owned locks exist, it belongs to the process
// and goes when ANY descriptor of the file is closed: the caller keeps every
// descriptor of SRC open to the end.
int lock_last_byte(int fd);

// Whether that lock keeps `other`, another open of the same file (for
// reading will do), out (process-owned locks never conflict within their
// own process: unknown).
Answer last_byte_keeps_out(int other);

// Whether another open holds a write lock on that byte, where only read
// locks are anyone's to take.
Answer last_byte_write_locked(int fd);

// Open flags for a directory that is only looked names up in.
extern const int lookup_dir_flags;

// Whether a directory is one of /proc's, whose links name open files rather
// than paths and are followed by the kernel.
bool is_proc(int dirfd);

// Whether a file is on an overlay, where changing it through the merged
// view copies it up from the lower layer.
Answer on_overlay(int fd);

// Whether a file is on a FUSE file system, whose daemon may answer lengths
// and times from caches of its own (sshfs keeps them for 20 s) that no flag
// of the kernel's reaches.
Answer on_fuse(int fd);

// Opens, for reading, a file whose reads go to its file system itself, past
// the kernel's caches, so that on FUSE they reach the daemon's backing file:
// a read at the length the daemon reports shows whether that length is
// stale. -1 with errno where the system or file system offers no such open.
int open_uncached(int dirfd, const char *name, bool follow);

// The mount point that a file is on, for messages: "" when it cannot be
// told.
void mount_point_of(int fd, char *out, std::size_t room);

// The user who mounted the FUSE file system a file is on, as the kernel
// recorded it (user_id=), or -1 when it cannot be told.
long fuse_mounter(int fd);

// Who besides the owner and the owning group may write a directory, open
// as dirfd, through its access control list: a named user or group other
// than root's, `unknown` where an ACL is there but cannot be read, or none.
struct AclWriter {
    enum class Kind { none, user, group, unknown };
    Kind kind = Kind::none;
    unsigned long id = 0;
};
AclWriter acl_writer(int dirfd);

// Evidence that nobody has cut a file short since a moment, kept without
// touching the file: a private copy of one of its pages, which a truncation
// that cuts into that page discards (the kernel must, so that a later touch
// of a page past the end fails). Only the copy's presence is ever looked
// at, never its bytes, so looking cannot fault.
struct CutMark {
    void *page = nullptr;
    std::size_t len = 0;
};

// Makes the copy of the page holding offset `at` of fd's file: false where
// the system keeps no such evidence, or the page is not there.
bool mark_page(int fd, off_t at, CutMark &mark);

// Whether the file has been cut into the marked page since it was marked.
Answer cut_since(const CutMark &mark);

// Holds off every signal that can be held, so that a step and its undoing
// are not parted by a kill; `restore` lets them in again.
struct HeldSignals {
    sigset_t saved;
};
void hold_signals(HeldSignals &held);
void restore_signals(const HeldSignals &held);

} // namespace platform
