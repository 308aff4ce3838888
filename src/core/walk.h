// Finding SRC and DST without letting another user steer which files root
// reads, writes or empties.
#pragma once

#include "trust.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <climits>

// Where a file's entry is: a directory held open, and the name in it.
struct Place {
    int dir;
    const char *name;
    bool follow;  // the name is a link the kernel follows (/proc's own)
    bool shared;  // others may write the directory: its entry must be root's alone
    bool exposed; // and may replace any entry in it: a destination there must be new
};

// What one walk keeps: the name found, and the text it works through. The
// buffers are left as they come, each written before it is read: zeroing
// them would cost more than the rest of the walk.
struct Walk {
    std::array<char, PATH_MAX> rest;
    std::array<char, PATH_MAX> shown;
    std::array<char, NAME_MAX + 1> name;
    Refusal refusal; // its path written only when it refuses
    Refusal shared_by; // who else may write the last directory, when others may
    uid_t self = 0;      // whom the walk judges for: root, or the user root became
};

// Walks `path` from / or the working directory, one name at a time from
// held directory descriptors, and stops at the last name's entry, in the
// directory that holds it, which it looks at without following it: links
// on the way, the last name's too, are followed as the kernel would. As
// root, a directory is looked in only if nobody else can change it (or
// changing it cannot steer the run: trust.h), and a link followed only
// where root alone could have made it. Finds the entry (`st` holds it), or
// none there, or fails: a failed lookup (errno) or a refusal (w.refusal).
enum class Found { entry, none, failed };
Found find(const char *path, bool as_root, Walk &w, Place &at, struct stat &st);

// The same walk, judged for a run as `self` that root's run has become
// (trust.h): what only root and `self` can change cannot steer it.
Found find_for(const char *path, uid_t self, Walk &w, Place &at, struct stat &st);

// Opens the entry that find stopped at, never through a link that has
// appeared there since; where others may plant entries, without waiting
// for a FIFO's other end.
int open_at(const Place &at, int flags, mode_t mode = 0);

// False, with w.refusal set, when root must not use the file open as fd at
// a place in a directory that others may write: it belongs to someone else,
// has other names, or is not a regular file. Otherwise the open's O_NONBLOCK
// is undone.
bool may_use(const Place &at, int fd, const struct stat &st, Walk &w);

// A refusal of the entry at a place, for the reason `kind` names: an
// existing destination where others may replace any entry (it may be any
// of root's files, moved there), or a file mounted on its own from FUSE.
const Refusal &refuse_at(const Place &at, Walk &w, Refusal::Kind kind);

// The refusal to report for an open at a place that failed: in a directory
// that others may write, an entry of someone else's that appeared there
// since the look is what made it fail. errno is kept for the message.
const Refusal &why_not(const Place &at, Walk &w);

// Opens, creating it if need be, the entry that find stopped at. In a
// directory that others may write, someone may plant an entry between the
// look and the open: that is refused (w.refusal), or, when it has gone again
// by the time it is looked at, the open is tried once more.
int create_at(const Place &at, int flags, mode_t mode, Walk &w);
