/*
 * Resolves a path one name at a time while holding the directory reached so far open, so that
 * lookups start from a directory already examined and not from a path that may mean something else
 * a moment later. find() fills a Place: the directory, the last name in it, whether links are
 * followed there and whether the directory is shared. open_at(), create_at(), may_use() and
 * why_not() then work on that Place. Walk holds the buffers and the refusal; after a walk as root,
 * at.name points into it, so the Walk must outlive the Place and not be reused meanwhile.
 */
#include "walk.h"

#include "platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace {

// As many links as the kernel itself follows in one lookup.
constexpr int max_links = 40;

// root_only lets an entry through whoever owns it, shared lets it through if root owns it, and
// other ends the walk.
enum class Trust { root_only, shared, other };

// A directory only root can change: owned by root, and writable by no group
// but root's and not by others. A sticky one of root's is shared: no one
// can rename or remove the entries in it that root owns.
Trust trust_of(const struct stat &dir, Refusal &why) {
    // Write access for group 0 does not count. Owned by root, mode 0775 gives root_only with gid 0
    // but other with gid 4, and then the refusal names group 4; mode 1777 gives shared. `why` is
    // filled in only on the way to other.
    const bool others_write = (dir.st_mode & S_IWOTH) != 0;
    const bool group_writes = (dir.st_mode & S_IWGRP) != 0 && dir.st_gid != 0;
    if (dir.st_uid == 0 && !others_write && !group_writes) {
        return Trust::root_only;
    }
    if (dir.st_uid == 0 && (dir.st_mode & S_ISVTX) != 0) {
        return Trust::shared;
    }
    if (dir.st_uid != 0) {
        why.kind = Refusal::Kind::owner;
        why.id = dir.st_uid;
    } else if (group_writes) {
        why.kind = Refusal::Kind::group;
        why.id = dir.st_gid;
    } else {
        why.kind = Refusal::Kind::everyone;
    }
    return Trust::other;
}

bool set(std::array<char, PATH_MAX> &to, std::string_view text) {
    // The ending zero needs a place too, so PATH_MAX - 1 bytes is the longest text taken. A longer
    // one leaves `to` as it was.
    if (text.size() >= to.size()) {
        errno = ENAMETOOLONG;
        return false;
    }
    // The text may be a part of `to` itself.
    std::memmove(to.data(), text.data(), text.size());
    to[text.size()] = '\0';
    return true;
}

// The directory's path as walked, for messages only: it never decides
// which file is used.
void shown_enter(std::array<char, PATH_MAX> &shown, std::string_view name) {
    std::string_view now(shown.data());
    if (name == "..") {
        // "/var/log" becomes "/var", and "/var" keeps its slash and becomes "/". With no slash, as
        // in the "." shown when getcwd() failed, there is nothing to cut.
        const auto slash = now.find_last_of('/');
        if (slash == std::string_view::npos) {
            return;
        }
        shown[slash == 0 ? 1 : slash] = '\0';
        return;
    }
    const std::size_t len = now.size();
    const bool need_slash = len == 0 || now.back() != '/';
    if (len + (need_slash ? 1 : 0) + name.size() >= shown.size()) {
        return; // too long to show whole; the walk itself goes on
    }
    char *end = shown.data() + len;
    if (need_slash) {
        *end++ = '/';
    }
    name.copy(end, name.size());
    end[name.size()] = '\0';
}

// Works on the refusal's own copy of the path, so w.shown still names the directory and not the
// entry.
void refuse_entry(Walk &w, uid_t owner, std::string_view name) {
    w.refusal.kind = Refusal::Kind::entry;
    w.refusal.id = owner;
    w.refusal.path = w.shown;
    shown_enter(w.refusal.path, name);
}

// Replaces the link just met, with what is left of the path after it, by
// the link's target followed by that rest.
bool splice_link(int dir, const char *link, std::string_view rest, Walk &w) {
    std::array<char, PATH_MAX> target{};
    const ssize_t len = readlinkat(dir, link, target.data(), target.size());
    if (len == -1) {
        return false;
    }
    // readlinkat() neither ends the target with a zero nor says that it cut it short. A target
    // that fills the buffer fails this test, so a cut one is not walked.
    if (static_cast<std::size_t>(len) + 1 + rest.size() >= w.rest.size()) {
        errno = ENAMETOOLONG;
        return false;
    }
    // `rest` is a view into w.rest, so the new path is put together apart and copied over at the
    // end. A link to "../data" met with "app/x" left gives "../data/app/x".
    std::array<char, PATH_MAX> joined{};
    std::memcpy(joined.data(), target.data(), static_cast<std::size_t>(len));
    std::size_t at = static_cast<std::size_t>(len);
    if (!rest.empty()) {
        joined[at++] = '/';
        rest.copy(joined.data() + at, rest.size());
        at += rest.size();
    }
    joined[at] = '\0';
    w.rest = joined;
    return true;
}

// Makes dir the root directory or the working one, as a path starts.
int start_at(std::string_view path, Walk &w) {
    // w.shown starts afresh together with the directory, so after a jump to an absolute link
    // target the messages show the path really walked. The caller closes the descriptor.
    if (!path.empty() && path.front() == '/') {
        set(w.shown, "/");
        return open("/", platform::lookup_dir_flags);
    }
    if (getcwd(w.shown.data(), w.shown.size()) == nullptr) {
        set(w.shown, ".");
    }
    return open(".", platform::lookup_dir_flags);
}

bool is_link(int dir, const char *name, struct stat &st) {
    return fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Returns 1 with `st` filled, 0 if only the last name is missing, and -1 on failure. A refusal is
// told by w.refusal and sets no errno of its own; other failures leave errno. With 0 or 1 the open
// directory passes to the caller in at.dir; on failure it is closed here.
int walk(const char *path, Walk &w, Place &at, struct stat &st) {
    if (!set(w.rest, path)) {
        return -1;
    }
    int dir = start_at(path, w);
    if (dir == -1) {
        return -1;
    }
    // close() may change errno, so it is put back. `dir` is captured by reference: what gets
    // closed is the directory current at the time of the failure.
    const auto fail = [&dir] {
        const int saved = errno;
        close(dir);
        errno = saved;
        return -1;
    };
    // The directory walked through, looked at once, as it is entered.
    struct stat dir_st {};
    if (fstat(dir, &dir_st) == -1) {
        return fail();
    }
    for (int links = 0;;) {
        // The directory is judged before any name is looked up in it, the starting one included.
        const Trust trust = trust_of(dir_st, w.refusal);
        if (trust == Trust::other) {
            w.refusal.path = w.shown;
            return fail();
        }

        std::string_view rest(w.rest.data());
        const bool must_be_dir = !rest.empty() && rest.back() == '/';
        // "//var//log/x" gives the name "var" and leaves "log/x". min() turns npos into the whole
        // length when nothing but slashes is left.
        rest.remove_prefix(std::min(rest.find_first_not_of('/'), rest.size()));
        const std::string_view name = rest.substr(0, rest.find('/'));
        rest.remove_prefix(name.size());
        rest.remove_prefix(std::min(rest.find_first_not_of('/'), rest.size()));
        const bool last = rest.empty();
        // "/" or "dir/" ends in the directory itself.
        const std::string_view entry = name.empty() ? std::string_view(".") : name;
        if (entry.size() >= w.name.size()) {
            errno = ENAMETOOLONG;
            return fail();
        }
        entry.copy(w.name.data(), entry.size());
        w.name[entry.size()] = '\0';
        const char *const here = w.name.data();
        // Goes down into the directory just opened, with the rest of the path.
        const auto enter = [&](int next, const struct stat &next_st) {
            // `entry` and `rest` are views into w.rest, which set() shifts, so the name must be
            // shown before that. `dir` is replaced before set() can fail, so that fail() closes
            // the new directory and not the old one twice.
            close(dir);
            dir = next;
            dir_st = next_st;
            shown_enter(w.shown, entry);
            return set(w.rest, rest);
        };

        struct stat link {};
        if (last) {
            if (fstatat(dir, here, &st, AT_SYMLINK_NOFOLLOW) == -1) {
                if (errno != ENOENT) {
                    return fail();
                }
                // A missing last name is still a usable Place: the caller can create the file in
                // the directory just judged.
                at = {dir, here, false, trust == Trust::shared};
                return 0;
            }
            if (!S_ISLNK(st.st_mode)) {
                if (trust == Trust::shared && st.st_uid != 0) {
                    refuse_entry(w, st.st_uid, entry);
                    return fail();
                }
                if (must_be_dir && !S_ISDIR(st.st_mode)) {
                    errno = ENOTDIR;
                    return fail();
                }
                at = {dir, here, false, trust == Trust::shared};
                return 1;
            }
            link = st;
        } else if (entry != ".") {
            // The directory is opened first and looked at through its descriptor, so the owner
            // checked is that of the directory entered, even if the name is changed in between.
            // O_NOFOLLOW makes a link fail here and fall to the code below.
            const int next = openat(dir, here, platform::lookup_dir_flags | O_NOFOLLOW);
            if (next != -1) {
                struct stat next_st {};
                if (fstat(next, &next_st) == -1) {
                    close(next);
                    return fail();
                }
                if (trust == Trust::shared && next_st.st_uid != 0) {
                    refuse_entry(w, next_st.st_uid, entry);
                    close(next);
                    return fail();
                }
                if (!enter(next, next_st)) {
                    return fail();
                }
                continue;
            }
            // Systems differ in the errno for a link met with O_NOFOLLOW, and ENOTDIR also stands
            // for a plain file, so is_link() decides.
            if ((errno != ELOOP && errno != EMLINK && errno != ENOTDIR) ||
                !is_link(dir, here, link)) {
                return fail();
            }
        } else {
            // A "." in the middle is dropped from the path, and the walk stays in the same
            // directory.
            if (!set(w.rest, rest)) {
                return fail();
            }
            continue;
        }

        // A link: only root can have made it here, unless the directory is
        // shared and someone else owns the link.
        if (trust == Trust::shared && link.st_uid != 0) {
            refuse_entry(w, link.st_uid, entry);
            return fail();
        }
        // Counted over the whole walk: the 41st link fails, which also ends two links that point
        // at each other.
        if (++links > max_links) {
            errno = ELOOP;
            return fail();
        }
        if (platform::is_proc(dir)) {
            // /proc's links name open files, not paths: the kernel follows them.
            if (last) {
                if (fstatat(dir, here, &st, 0) == -1) {
                    if (errno != ENOENT) {
                        return fail();
                    }
                    // `follow` is set, so that open_at() leaves out O_NOFOLLOW and the kernel
                    // resolves this link again.
                    at = {dir, here, true, false};
                    return 0;
                }
                at = {dir, here, true, false};
                return 1;
            }
            const int next = openat(dir, here, platform::lookup_dir_flags);
            struct stat next_st {};
            if (next == -1 || fstat(next, &next_st) == -1 || !enter(next, next_st)) {
                return fail();
            }
            continue;
        }
        if (!splice_link(dir, here, rest, w)) {
            return fail();
        }
        // A relative target goes on from the directory that holds the link; an absolute one starts
        // again at "/". Either way the next round judges the directory before using it.
        if (w.rest[0] == '/') {
            close(dir);
            dir = start_at(w.rest.data(), w);
            if (dir == -1) {
                return -1;
            }
            if (fstat(dir, &dir_st) == -1) {
                return fail();
            }
        }
    }
}

} // namespace

int find(const char *path, bool as_root, Walk &w, Place &at, struct stat &st) {
    if (as_root) {
        return walk(path, w, at, st);
    }
    // Without root's rules the kernel resolves the whole path, links included. The Place is set
    // before stat(), so that a result of 0 still says where to create the file; at.name is the
    // caller's own string here.
    at = {AT_FDCWD, path, true, false};
    if (stat(path, &st) == -1) {
        return errno == ENOENT ? 0 : -1;
    }
    return 1;
}

int open_at(const Place &at, int flags, mode_t mode) {
    // Where the walk has resolved the links itself, a link that has since taken the name's place
    // makes the open fail.
    return openat(at.dir, at.name, flags | (at.follow ? 0 : O_NOFOLLOW), mode);
}

bool may_use(const Place &at, const struct stat &st, Walk &w) {
    // Outside a shared directory the owner does not matter. Inside one, a file of uid 1000 gives
    // false and a refusal with that uid and path.
    if (!at.shared || st.st_uid == 0) {
        return true;
    }
    refuse_entry(w, st.st_uid, at.name);
    return false;
}

const Refusal &why_not(const Place &at, Walk &w) {
    // Looks for an entry someone else owns only if no refusal is recorded yet, and puts errno
    // back, so that the caller can still report the failed call.
    const int saved = errno;
    if (struct stat st {}; at.shared && w.refusal.kind == Refusal::Kind::none &&
                           fstatat(at.dir, at.name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                           st.st_uid != 0) {
        refuse_entry(w, st.st_uid, at.name);
    }
    errno = saved;
    return w.refusal;
}

int create_at(const Place &at, int flags, mode_t mode, Walk &w) {
    constexpr int tries = 3;
    int fd = -1;
    for (int i = 0; i < tries && fd == -1; ++i) {
        fd = open_at(at, flags | O_CREAT, mode);
        // Outside a shared directory the first failure is final. In one, it is final once
        // why_not() finds an entry of another owner to name; otherwise the entry in the way may be
        // gone already, and the open is tried up to three times.
        if (fd == -1 && (!at.shared || why_not(at, w).kind != Refusal::Kind::none)) {
            break;
        }
    }
    return fd;
}
