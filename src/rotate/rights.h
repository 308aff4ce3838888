// Whose rights a rotation run as root takes, and the drop to them, in
// process: a log in a directory another user may change is rotated with
// that user's rights, so that every step can do only what that user could
// do anyway.
#pragma once

#include <sys/types.h>

#include <string>

namespace rotate {

struct Rights {
    bool root = true; // the run stays root
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name; // the user's, whose groups the run takes
};

// As root: the rights `log` is rotated with, from the same walk and the same
// rule copytrunc judges a path by (core/trust.h). Root's own when that walk
// accepts the path as root. Otherwise the one user it leaves in control: a
// directory's owner, the owner of an entry in a sticky directory, the user a
// directory's ACL lets write it, the user who mounted a FUSE file system on
// the way; for a directory a group or everyone may write, the log's owner,
// who for a group's directory must be in that group, and then runs with it.
// False, with `why`, when there is no such user (a log of root's where
// others may change its path, a user with no name) or the log is missing
// (`missing` set).
bool choose_rights(const std::string &log, Rights &rights, bool &missing, std::string &why);

// Takes the rights in process: the user's groups, its group and its user
// ID, real, effective and saved, with no capability left and no way to
// regain one (checked). No-op for root's own.
bool drop_to(const Rights &rights, std::string &why);

} // namespace rotate
