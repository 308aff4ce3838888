#include "rotate/rights.h"

#include "core/fail.h"
#include "core/walk.h"
#include "rotate/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#if __has_include(<pwd.h>) && __has_include(<grp.h>)
#include <grp.h>
#include <pwd.h>
#define HAVE_USER_NAMES 1
#endif
#if !defined(COPYTRUNC_PORTABLE) && __has_include(<sys/prctl.h>)
#include <sys/prctl.h>
#endif

namespace rotate {

namespace {

struct User {
    std::string name;
    gid_t gid = 0;
};

bool user_of(uid_t uid, User &user) {
#ifdef HAVE_USER_NAMES
    constexpr std::size_t room = 4096;
    std::vector<char> scratch(room);
    passwd entry{};
    passwd *found = nullptr;
    if (getpwuid_r(uid, &entry, scratch.data(), scratch.size(), &found) != 0 || found == nullptr) {
        return false;
    }
    user = {entry.pw_name, entry.pw_gid};
    return true;
#else
    (void)uid;
    (void)user;
    return false;
#endif
}

bool in_group(const User &user, gid_t group) {
#ifdef HAVE_USER_NAMES
    constexpr int most = 1024;
    std::vector<gid_t> groups(most);
    int count = most;
    if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) == -1) {
        return false;
    }
    for (int i = 0; i < count; ++i) {
        if (groups[static_cast<std::size_t>(i)] == group) {
            return true;
        }
    }
#else
    (void)user;
    (void)group;
#endif
    return false;
}

// setresuid and setresgid where the system has them, so that the saved ID
// goes too; setuid and setgid, which as root set all three, elsewhere.
// The int overload is preferred where it compiles (a call passes 0).
template <class Id>
auto set_all_uids(Id id, [[maybe_unused]] int preferred) -> decltype(setresuid(id, id, id)) {
    return setresuid(id, id, id);
}
template <class Id> int set_all_uids(Id id, [[maybe_unused]] long fallback) {
    return setuid(id);
}
template <class Id>
auto set_all_gids(Id id, [[maybe_unused]] int preferred) -> decltype(setresgid(id, id, id)) {
    return setresgid(id, id, id);
}
template <class Id> int set_all_gids(Id id, [[maybe_unused]] long fallback) {
    return setgid(id);
}

// Whether the process still holds a capability: Linux keeps them in
// /proc/self/status, where the others have none to keep.
bool holds_capabilities() {
    std::FILE *f = std::fopen("/proc/self/status", "re");
    if (f == nullptr) {
        return false;
    }
    constexpr std::size_t room = 256; // the lines of /proc/self/status are short
    std::array<char, room> line{};
    bool holds = false;
    constexpr std::size_t label = sizeof "CapPrm:" - 1;
    constexpr int hex = 16;
    while (std::fgets(line.data(), line.size(), f) != nullptr) {
        if (std::strncmp(line.data(), "CapPrm:", label) == 0 ||
            std::strncmp(line.data(), "CapEff:", label) == 0) {
            holds = holds || std::strtoull(line.data() + label, nullptr, hex) != 0;
        }
    }
    std::fclose(f);
    return holds;
}

// Anyone in the group, or anyone at all, may put any name where the walk
// stopped: only the log's owner can be the one to run as. Its entry is
// looked at without judging, only to know whom to become: as that user,
// the walk judges the whole path again.
std::optional<uid_t> owner_of_log(const std::string &log, const Refusal &refusal, bool &missing,
                                  std::string &why) {
    Walk plain;
    Place p{};
    struct stat log_st {};
    const Found log_found = find(log.c_str(), false, plain, p, log_st);
    if (log_found != Found::failed) {
        close(p.dir);
    }
    if (log_found != Found::entry) {
        missing = log_found == Found::none;
        why = missing ? "does not exist" : std::strerror(errno);
        return std::nullopt;
    }
    if (log_st.st_uid == 0) {
        why = "belongs to root, but others may change " + std::string(refusal.path.data()) +
              ", on its path: a root run could be steered to other files; nothing done";
        return std::nullopt;
    }
    return log_st.st_uid;
}

// The user's rights, with the group that may write where the walk stopped
// when only a group may.
bool rights_of(uid_t who, const Refusal &refusal, bool group_only, Rights &rights,
               std::string &why) {
    User user;
    if (!user_of(who, user)) {
        why = "uid " + std::to_string(who) + " may change " + refusal.path.data() +
              " but has no user name, so there are no groups to run with; nothing done";
        return false;
    }
    gid_t gid = user.gid;
    if (group_only) {
        const auto group = static_cast<gid_t>(refusal.id);
        if (!in_group(user, group)) {
            why = "only group " + std::to_string(group) + " may write to " + refusal.path.data() +
                  ", and " + user.name + ", the owner of the log, is not in it; nothing done";
            return false;
        }
        gid = group;
    }
    rights = {false, who, gid, user.name};
    return true;
}

} // namespace

bool choose_rights(const std::string &log, Rights &rights, bool &missing, std::string &why) {
    missing = false;
    Walk w;
    Place at{};
    struct stat st {};
    const Found found = find(log.c_str(), true, w, at, st);
    if (found != Found::failed) {
        close(at.dir);
    }
    if (found == Found::entry) {
        rights = {};
        return true;
    }
    if (found == Found::none) {
        missing = true;
        why = "does not exist";
        return false;
    }
    if (w.refusal.kind == Refusal::Kind::none) {
        why = std::strerror(errno);
        return false;
    }
    uid_t who = 0;
    bool group_only = false;
    switch (w.refusal.kind) {
    case Refusal::Kind::fuse:
        if (!w.refusal.known) {
            why = refusal_text(w.refusal);
            return false;
        }
        [[fallthrough]];
    case Refusal::Kind::owner:
    case Refusal::Kind::entry:
    case Refusal::Kind::acl_user:
        who = static_cast<uid_t>(w.refusal.id);
        break;
    case Refusal::Kind::group:
    case Refusal::Kind::acl_group:
        group_only = true;
        [[fallthrough]];
    case Refusal::Kind::everyone: {
        const std::optional<uid_t> owner = owner_of_log(log, w.refusal, missing, why);
        if (!owner) {
            return false;
        }
        who = *owner;
        break;
    }
    default:
        why = refusal_text(w.refusal) + "; nothing done";
        return false;
    }
    return rights_of(who, w.refusal, group_only, rights, why);
}

bool drop_to(const Rights &rights, std::string &why) {
    if (rights.root) {
        return true;
    }
#ifdef HAVE_USER_NAMES
    if (initgroups(rights.name.c_str(), rights.gid) == -1) {
        why = std::string("cannot take the groups of ") + rights.name + ": " + std::strerror(errno);
        return false;
    }
#endif
    if (set_all_gids(rights.gid, 0) == -1 || set_all_uids(rights.uid, 0) == -1) {
        why = std::string("cannot take the rights of ") + rights.name + ": " + std::strerror(errno);
        return false;
    }
#if defined(PR_SET_NO_NEW_PRIVS)
    // Nothing it runs from here on may gain rights back through a set-user-ID
    // program either.
    (void)prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
#endif
    if (setuid(0) == 0 || seteuid(0) == 0 || getuid() != rights.uid ||
        geteuid() != rights.uid || holds_capabilities()) {
        why = "the rights of " + rights.name + " were taken, but root's could be regained";
        return false;
    }
    return true;
}

} // namespace rotate
