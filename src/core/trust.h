// Who besides root may change a directory: the one rule that decides, in
// every program of the project, whether a run as root may look names up in
// it, and otherwise whom to blame and run as instead.
#pragma once

#include <sys/stat.h>

#include <array>
#include <climits>

// Why a run as root would not go on: a directory or entry that someone
// other than root may change, with the user or group to run as instead.
struct Refusal {
    enum class Kind {
        none,
        owner,       // a directory another user owns
        group,       // a directory a group other than root's may write
        everyone,    // a directory every user may write
        acl_user,    // a directory whose ACL lets another user write it
        acl_group,   // a directory whose ACL lets another group write it
        fuse,        // a directory on FUSE, whose reported owners root cannot check
        entry,       // an entry another user owns, where others may write
        links,       // an entry with more than one name, where others may write
        not_regular, // an entry that is not a regular file, where others may write
        exists,      // a destination that exists where others may replace any entry
    };
    Kind kind = Kind::none;
    unsigned long id = 0; // the user or group; for `links` the count; for `fuse` the mounter
    bool known = true;    // for `fuse`: whether the mounter is known
    std::array<char, PATH_MAX> path;
};

enum class Trust {
    root_only, // only root can change its entries
    sticky,    // root's, sticky: others may add entries, only root can rename root's
    exposed,   // root's, and others may write it: any entry in it may be replaced, so
               // only a last entry that can be nobody's but root's is used
    other,     // another user's, or on a file system whose owners root cannot check
};

// Judges a directory, open as dirfd, that `dir` describes, for a run as
// `self`: root, or the user a run as root has become, whom the directories
// and entries that only root and `self` can change cannot steer. (The
// names above say root for both.) `new_mount` says that it is on another
// mount than the directory it was found in, so that its file system is
// looked at. Sets `why` for every trust but root_only, with the path left
// for the caller.
Trust trust_of(int dirfd, const struct stat &dir, bool new_mount, uid_t self, Refusal &why);

// Whether an entry's owner is one the run may trust: root, or `self`.
inline bool trusted_owner(uid_t owner, uid_t self) {
    return owner == 0 || owner == self;
}
