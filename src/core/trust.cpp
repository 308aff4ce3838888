#include "trust.h"

#include "platform.h"

Trust trust_of(int dirfd, const struct stat &dir, bool new_mount, uid_t self, Refusal &why) {
    // A FUSE daemon reports whatever owners and modes it likes: nobody's
    // own mount shows root's 0755 as readily as a mirror root made of
    // nobody's directory does. Only the user who mounted it controls it
    // anyway, and a run as that user may look in it.
    if (new_mount && platform::on_fuse(dirfd) == platform::Answer::yes) {
        const long mounter = platform::fuse_mounter(dirfd);
        if (self != 0 && mounter == static_cast<long>(self)) {
            return Trust::root_only;
        }
        why.kind = Refusal::Kind::fuse;
        why.known = mounter > 0;
        why.id = mounter > 0 ? static_cast<unsigned long>(mounter) : 0;
        return Trust::other;
    }
    if (!trusted_owner(dir.st_uid, self)) {
        why.kind = Refusal::Kind::owner;
        why.id = dir.st_uid;
        return Trust::other;
    }
    const bool sticky = (dir.st_mode & S_ISVTX) != 0;
    if ((dir.st_mode & S_IWOTH) != 0) {
        why.kind = Refusal::Kind::everyone;
        return sticky ? Trust::sticky : Trust::exposed;
    }
    if ((dir.st_mode & S_IWGRP) != 0 && dir.st_gid != 0) {
        why.kind = Refusal::Kind::group;
        why.id = dir.st_gid;
        return sticky ? Trust::sticky : Trust::exposed;
    }
    // Group 0 writing is root's own, but where the directory has an ACL
    // its group bits are the ACL's mask, and named users and groups may
    // write it: ls -l shows 0775 root root all the same.
    if ((dir.st_mode & S_IWGRP) != 0) {
        const platform::AclWriter writer = platform::acl_writer(dirfd);
        const bool own = writer.kind == platform::AclWriter::Kind::user && writer.id == self;
        if (writer.kind != platform::AclWriter::Kind::none && !own) {
            why.kind = writer.kind == platform::AclWriter::Kind::user    ? Refusal::Kind::acl_user
                       : writer.kind == platform::AclWriter::Kind::group ? Refusal::Kind::acl_group
                                                                         : Refusal::Kind::everyone;
            why.id = writer.id;
            return sticky ? Trust::sticky : Trust::exposed;
        }
    }
    return Trust::root_only;
}
