#include "walk.h"

#include "fd.h"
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

bool set(std::array<char, PATH_MAX> &to, std::string_view text) {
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

void refuse(Walk &w, Refusal::Kind kind, unsigned long id, std::string_view name) {
    w.refusal.kind = kind;
    w.refusal.id = id;
    w.refusal.known = true;
    w.refusal.path = w.shown;
    shown_enter(w.refusal.path, name);
}

// The directory itself is what another user may change.
void refuse_directory(Walk &w, const Refusal &why) {
    w.refusal = why;
    w.refusal.path = w.shown;
}

// Where others may add entries, root uses one only if nobody but root can
// have made it what it is: root's own, with no other name (a hard link
// to a file of root's is anyone's to make where fs.protected_hardlinks is
// off), and a regular file, which no open waits on. Where others may even
// replace root's entries, their owner is the directory's: so says the
// refusal.
bool usable_entry(const Refusal *exposed, const struct stat &st, std::string_view name, Walk &w) {
    if (!trusted_owner(st.st_uid, w.self)) {
        if (exposed != nullptr) {
            refuse_directory(w, *exposed);
        } else {
            refuse(w, Refusal::Kind::entry, st.st_uid, name);
        }
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        refuse(w, Refusal::Kind::not_regular, 0, name);
        return false;
    }
    if (st.st_nlink != 1) {
        refuse(w, Refusal::Kind::links, static_cast<unsigned long>(st.st_nlink), name);
        return false;
    }
    return true;
}

// Replaces the link just met, with what is left of the path after it, by
// the link's target followed by that rest.
bool splice_link(int dir, const char *link, std::string_view rest, Walk &w) {
    std::array<char, PATH_MAX> target;
    const ssize_t len = readlinkat(dir, link, target.data(), target.size());
    if (len == -1) {
        return false;
    }
    if (static_cast<std::size_t>(len) + 1 + rest.size() >= w.rest.size()) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::array<char, PATH_MAX> joined;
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

// The directory the walk stands in, looked at once, as it is entered.
struct Here {
    Fd dir;
    struct stat st {};
    bool new_mount = true;
};

// Makes `here` the root directory or the working one, as a path starts.
bool start_at(std::string_view path, Walk &w, Here &here) {
    if (!path.empty() && path.front() == '/') {
        set(w.shown, "/");
        here.dir.reset(open("/", platform::lookup_dir_flags));
    } else {
        if (getcwd(w.shown.data(), w.shown.size()) == nullptr) {
            set(w.shown, ".");
        }
        here.dir.reset(open(".", platform::lookup_dir_flags));
    }
    here.new_mount = true;
    return here.dir.valid() && fstat(here.dir.get(), &here.st) == 0;
}

// The next name of the path and what is left after it.
struct Step {
    std::string_view entry; // "." for "/" or "dir/", which end in the directory itself
    std::string_view rest;
    bool last;
    bool must_be_dir;
};

// Goes down into `next`, the directory the step's entry names, with the
// rest of the path still to walk.
bool enter(Here &here, Fd next, const struct stat &next_st, const Step &step, Walk &w) {
    here.new_mount = next_st.st_dev != here.st.st_dev;
    here.dir = std::move(next);
    here.st = next_st;
    shown_enter(w.shown, step.entry);
    return set(w.rest, step.rest);
}

bool is_link(int dir, const char *name, struct stat &st) {
    return fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

bool next_step(Walk &w, Step &step) {
    std::string_view rest(w.rest.data());
    step.must_be_dir = !rest.empty() && rest.back() == '/';
    rest.remove_prefix(std::min(rest.find_first_not_of('/'), rest.size()));
    const std::string_view name = rest.substr(0, rest.find('/'));
    rest.remove_prefix(name.size());
    rest.remove_prefix(std::min(rest.find_first_not_of('/'), rest.size()));
    step.last = rest.empty();
    step.rest = rest;
    step.entry = name.empty() ? std::string_view(".") : name;
    if (step.entry.size() >= w.name.size()) {
        errno = ENAMETOOLONG;
        return false;
    }
    step.entry.copy(w.name.data(), step.entry.size());
    w.name[step.entry.size()] = '\0';
    return true;
}

// Where one step of the walk left it: on to follow a link, on into the
// next directory, or at the end of the path.
enum class Went { link, entered, found, missing, failed };

// The last name: its entry is looked at, not followed, unless it is a link
// that may be followed.
Went last_entry(Here &here, Trust trust, const Refusal &dir_why, const Step &step, Walk &w,
                Place &at, struct stat &st) {
    const char *const name = w.name.data();
    const bool shared = trust != Trust::root_only;
    const bool exposed = trust == Trust::exposed;
    if (shared) {
        w.shared_by = dir_why;
        w.shared_by.path = w.shown;
    }
    // A path that ends in the directory itself ("dir/", "dir/."): the
    // directory was judged as it was entered.
    if (step.entry == "." && fstat(here.dir.get(), &st) == 0) {
        at = {here.dir.release(), name, false, shared, exposed};
        return Went::found;
    }
    if (fstatat(here.dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == -1) {
        if (errno != ENOENT) {
            return Went::failed;
        }
        at = {here.dir.release(), name, false, shared, exposed};
        return Went::missing;
    }
    if (S_ISLNK(st.st_mode)) {
        return Went::link;
    }
    if (shared && !usable_entry(exposed ? &dir_why : nullptr, st, step.entry, w)) {
        return Went::failed;
    }
    if (step.must_be_dir && !S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return Went::failed;
    }
    at = {here.dir.release(), name, false, shared, exposed};
    return Went::found;
}

// A link /proc holds names an open file, not a path: the kernel follows it.
Went proc_link(Here &here, const Step &step, Walk &w, Place &at, struct stat &st) {
    const char *const name = w.name.data();
    if (step.last) {
        if (fstatat(here.dir.get(), name, &st, 0) == -1) {
            if (errno != ENOENT) {
                return Went::failed;
            }
            at = {here.dir.release(), name, true, false, false};
            return Went::missing;
        }
        at = {here.dir.release(), name, true, false, false};
        return Went::found;
    }
    Fd next(openat(here.dir.get(), name, platform::lookup_dir_flags));
    struct stat next_st {};
    if (!next.valid() || fstat(next.get(), &next_st) == -1 ||
        !enter(here, std::move(next), next_st, step, w)) {
        return Went::failed;
    }
    return Went::entered;
}

// A name on the way: the directory it names is entered, unless it is a
// link, which is looked at, to be followed.
Went middle_entry(Here &here, Trust trust, const Step &step, Walk &w, struct stat &link) {
    const char *const name = w.name.data();
    if (step.entry == ".") {
        return set(w.rest, step.rest) ? Went::entered : Went::failed;
    }
    Fd next(openat(here.dir.get(), name, platform::lookup_dir_flags | O_NOFOLLOW));
    if (next.valid()) {
        struct stat next_st {};
        if (fstat(next.get(), &next_st) == -1) {
            return Went::failed;
        }
        if (trust == Trust::sticky && !trusted_owner(next_st.st_uid, w.self)) {
            refuse(w, Refusal::Kind::entry, next_st.st_uid, step.entry);
            return Went::failed;
        }
        return enter(here, std::move(next), next_st, step, w) ? Went::entered : Went::failed;
    }
    if ((errno != ELOOP && errno != EMLINK && errno != ENOTDIR) ||
        !is_link(here.dir.get(), name, link)) {
        return Went::failed;
    }
    return Went::link;
}

Found found_of(Went went) {
    return went == Went::found ? Found::entry : went == Went::missing ? Found::none : Found::failed;
}

Found walk(const char *path, bool judge, Walk &w, Place &at, struct stat &st) {
    Here here;
    if (!set(w.rest, path) || !start_at(path, w, here)) {
        return Found::failed;
    }
    for (int links = 0;;) {
        Refusal dir_why; // its path is the walk's, written only if it refuses
        const Trust trust =
            judge ? trust_of(here.dir.get(), here.st, here.new_mount, w.self, dir_why)
                  : Trust::root_only;
        Step step{};
        if (trust == Trust::other) {
            refuse_directory(w, dir_why);
            return Found::failed;
        }
        if (!next_step(w, step)) {
            return Found::failed;
        }
        // Where others may replace any entry, no directory or link found
        // there is passed through: it may be anyone's.
        if (trust == Trust::exposed && (!step.last || is_link(here.dir.get(), w.name.data(), st))) {
            refuse_directory(w, dir_why);
            return Found::failed;
        }
        struct stat link {};
        const Went went = step.last ? last_entry(here, trust, dir_why, step, w, at, st)
                                    : middle_entry(here, trust, step, w, link);
        if (went == Went::entered) {
            continue;
        }
        if (went != Went::link) {
            return found_of(went);
        }
        if (step.last) {
            link = st;
        }

        // A link: only root can have made it here, unless the directory is
        // shared and someone else owns the link.
        if (trust == Trust::sticky && !trusted_owner(link.st_uid, w.self)) {
            refuse(w, Refusal::Kind::entry, link.st_uid, step.entry);
            return Found::failed;
        }
        if (++links > max_links) {
            errno = ELOOP;
            return Found::failed;
        }
        if (platform::is_proc(here.dir.get())) {
            if (const Went in_proc = proc_link(here, step, w, at, st); in_proc != Went::entered) {
                return found_of(in_proc);
            }
            continue;
        }
        if (!splice_link(here.dir.get(), w.name.data(), step.rest, w) ||
            (w.rest[0] == '/' && !start_at(w.rest.data(), w, here))) {
            return Found::failed;
        }
    }
}

} // namespace

Found find(const char *path, bool as_root, Walk &w, Place &at, struct stat &st) {
    w.self = 0;
    return walk(path, as_root, w, at, st);
}

Found find_for(const char *path, uid_t self, Walk &w, Place &at, struct stat &st) {
    w.self = self;
    return walk(path, true, w, at, st);
}

int open_at(const Place &at, int flags, mode_t mode) {
    return openat(at.dir, at.name,
                  flags | (at.follow ? 0 : O_NOFOLLOW) | (at.shared ? O_NONBLOCK : 0), mode);
}

bool may_use(const Place &at, int fd, const struct stat &st, Walk &w) {
    if (!at.shared) {
        return true;
    }
    if (!usable_entry(at.exposed ? &w.shared_by : nullptr, st, at.name, w)) {
        return false;
    }
    const int flags = fcntl(fd, F_GETFL);
    return flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1;
}

const Refusal &why_not(const Place &at, Walk &w) {
    const int saved = errno;
    if (struct stat st{}; at.shared && w.refusal.kind == Refusal::Kind::none &&
                          fstatat(at.dir, at.name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        (void)usable_entry(at.exposed ? &w.shared_by : nullptr, st, at.name, w);
    }
    errno = saved;
    return w.refusal;
}

const Refusal &refuse_at(const Place &at, Walk &w, Refusal::Kind kind) {
    refuse(w, kind, 0, at.name);
    w.refusal.known = false;
    return w.refusal;
}

int create_at(const Place &at, int flags, mode_t mode, Walk &w) {
    // Where others may replace any entry, only a file this open makes is
    // known to be nobody's but the run's.
    if (at.exposed) {
        const int fd = open_at(at, flags | O_CREAT | O_EXCL, mode);
        if (fd == -1 && errno == EEXIST) {
            refuse_at(at, w, Refusal::Kind::exists);
        }
        return fd;
    }
    constexpr int tries = 3;
    int fd = -1;
    for (int i = 0; i < tries && fd == -1; ++i) {
        fd = open_at(at, flags | O_CREAT, mode);
        if (fd == -1 && (!at.shared || why_not(at, w).kind != Refusal::Kind::none)) {
            break;
        }
    }
    return fd;
}
