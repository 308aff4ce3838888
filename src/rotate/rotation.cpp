#include "rotate/rotation.h"

#include "core/fd.h"
#include "core/lock.h"
#include "core/walk.h"
#include "rotate/compress.h"
#include "rotate/files.h"
#include "rotate/generations.h"
#include "rotate/hooks.h"
#include "rotate/rights.h"
#include "rotate/run_move.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <numeric>

namespace rotate {

namespace {

constexpr mode_t private_file = 0600;

// The log as the rotation holds it: its directory, open, and the log's name
// in it. Every file the rotation touches is reached from that descriptor,
// never by a name looked up again.
struct Log {
    std::string path; // as given, for messages
    Folder dir;
    std::string name;
    struct stat st {};
    uid_t self = 0; // the user whose rights the run has
};

std::string of(const Log &log, const std::string &suffix) {
    return log.name + suffix;
}

std::string generation(const Log &log, int n, const char *ext) {
    // Appended piece by piece: g++ 12 at -O3 misreads "." + std::string
    // as an overlapping copy (-Wrestrict).
    std::string name = log.name;
    name += '.';
    name += std::to_string(n);
    name += ext;
    return name;
}

// Finds a path with the run's rights: judged for them where the run began
// as root, as any program would otherwise. A path that names a directory
// ("dir/.") gives the directory itself.
Found walk_for(const std::string &path, bool began_as_root, const Rights &rights, Folder &dir,
               std::string &name, struct stat &st, std::string &why) {
    Walk w;
    Place at{};
    const Found found = !began_as_root ? find(path.c_str(), false, w, at, st)
                        : rights.root  ? find(path.c_str(), true, w, at, st)
                                       : find_for(path.c_str(), rights.uid, w, at, st);
    if (found == Found::failed) {
        why = w.refusal.kind == Refusal::Kind::none ? std::string(std::strerror(errno))
              : rights.root || !began_as_root       ? refusal_text(w.refusal)
                                                    : "cannot tell whose rights to rotate it with: " +
                                                    refusal_text(w.refusal) + "; nothing done";
        return found;
    }
    dir.fd.reset(at.dir);
    dir.shown = w.shown.data();
    dir.shared = at.shared;
    dir.exposed = at.exposed;
    name = at.name;
    return found;
}

bool open_log(const std::string &path, bool began_as_root, const Rights &rights, Log &log,
              std::string &why) {
    log.path = path;
    log.self = began_as_root ? (rights.root ? 0 : rights.uid) : geteuid();
    const Found found = walk_for(path, began_as_root, rights, log.dir, log.name, log.st, why);
    if (found == Found::failed) {
        return false;
    }
    if (found == Found::none) {
        why = "does not exist";
        return false;
    }
    if (!S_ISREG(log.st.st_mode)) {
        why = "not a regular file";
        return false;
    }
    return true;
}

std::uint64_t fnv1a(const std::string &text) {
    constexpr std::uint64_t fnv_basis = 14695981039346656037ULL;
    constexpr std::uint64_t fnv_prime = 1099511628211ULL;
    return std::accumulate(text.begin(), text.end(), fnv_basis, [](std::uint64_t sum, char c) {
        return (sum ^ static_cast<unsigned char>(c)) * fnv_prime;
    });
}

// Root's lock for a log's rotations is named by what its generations are
// named after: the log's directory (its device and inode) and its name in
// it, so that every path that leads there, typed or through a link, takes
// the same lock. The directory is found by the walk the rotation itself
// makes with the rights it runs with. Where that walk finds no directory
// the rotation fails at the same walk, and the path as typed names the lock.
std::string root_lock_name(const std::string &path, const Rights &rights) {
    Walk w;
    Place at{};
    struct stat st {};
    const Found found = rights.root ? find(path.c_str(), true, w, at, st)
                                    : find_for(path.c_str(), rights.uid, w, at, st);
    struct stat dir {};
    const bool known = found != Found::failed && fstat(at.dir, &dir) == 0;
    const std::uint64_t name_hash = known ? fnv1a(at.name) : fnv1a(path);
    if (found != Found::failed) {
        close(at.dir);
    }
    constexpr std::size_t room = sizeof "rotate.0123456789abcdef.0123456789abcdef.0123456789abcdef.lock";
    std::array<char, room> name{};
    std::snprintf(name.data(), name.size(), "rotate.%llx.%llx.%016llx.lock",
                  static_cast<unsigned long long>(known ? dir.st_dev : 0),
                  static_cast<unsigned long long>(known ? dir.st_ino : 0),
                  static_cast<unsigned long long>(name_hash));
    return name.data();
}

// The lock of rotations run by the log's own user, beside the log: a
// regular file of that user with one name, 0600 whatever the umask (one an
// older run left readable is made so), since a lock anyone may open anyone
// may hold. One that is not such a file is not used. Runs begun as root
// lock in root's own directory first, which no one else can hold.
enum class Locked { ours, held, failed, cannot_make };

Locked lock_beside(const Log &log, Fd &lock, std::string &why) {
    const std::string name = of(log, ".rotate.lock");
    lock.reset(openat(log.dir.fd.get(), name.c_str(),
                      O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, private_file));
    struct stat st {};
    if (lock.valid() && fstat(lock.get(), &st) == 0 && own_file(st, log.self)) {
        if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
            (void)fchmod(lock.get(), private_file);
        }
        if (flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            return Locked::ours;
        }
        if (errno == EWOULDBLOCK) {
            return Locked::held;
        }
    }
    const int saved = errno;
    const bool made = lock.valid();
    lock.reset();
    if (!made && saved == EACCES && !exists(log.dir, name)) {
        why = "cannot use the lock file " + shown(log.dir, name) + ": " + std::strerror(saved);
        return Locked::cannot_make;
    }
    why = "cannot use the lock file " + shown(log.dir, name) + ": " +
          (exists(log.dir, name, &st) ? "it is " + what_it_is(st) + "; remove it"
                                      : std::string(std::strerror(saved)));
    return Locked::failed;
}

Outcome failed(const Reporter &r, const std::string &log, const std::string &why) {
    say(r, Level::error, log, why);
    return Outcome::failed;
}

// The start every rotation makes: whose rights (as root, by copytrunc's own
// rule, or the stanza's su), root's own lock for the log taken before they
// are given up, the log found again with them, and, for a run not begun as
// root, the lock beside the log. `rotated` means go on.
struct Begun {
    bool began_as_root = false;
    Rights rights;
    Fd root_lock;
    Fd lock;
};

Outcome begin(const std::string &path, const Rights *su, bool dry_run, const Reporter &r,
              Begun &b, Log &log) {
    b.began_as_root = geteuid() == 0;
    std::string why;
    if (b.began_as_root) {
        bool missing = false;
        if (su != nullptr) {
            b.rights = *su;
        } else if (!choose_rights(path, b.rights, missing, why)) {
            return failed(r, path, why);
        }
        if (!b.rights.root) {
            say(r, Level::step, path, "rotating with the rights of " + b.rights.name);
        }
        if (!dry_run && lock_as_root(root_lock_name(path, b.rights).c_str(), b.root_lock) == RootLock::taken) {
            say(r, Level::note, path, "another rotation of it is running; nothing done");
            return Outcome::held;
        }
        if (!dry_run && !drop_to(b.rights, why)) {
            return failed(r, path, why + "; nothing done");
        }
    }
    if (!open_log(path, b.began_as_root, b.rights, log, why)) {
        return failed(r, path, why);
    }
    return Outcome::rotated;
}

Outcome lock_for_user(const Log &log, const Reporter &r, Begun &b) {
    // Root's lock keeps root's runs apart. A run that took a user's rights
    // also takes that user's lock, so that the user's own runs wait for it,
    // except where others may write the directory: there anyone could hold
    // that name, and nobody may stall a root run. A lock file there that is
    // not the user's own file is passed over.
    if (b.root_lock.valid() && (b.rights.root || log.dir.shared)) {
        return Outcome::rotated;
    }
    std::string why;
    switch (lock_beside(log, b.lock, why)) {
    case Locked::ours:
        return Outcome::rotated;
    case Locked::held:
        say(r, Level::note, log.path,
            "another rotation of it is running (" + log.path +
                ".rotate.lock is locked); nothing done");
        return Outcome::held;
    case Locked::cannot_make:
        // Where the user may make no file, the user's own runs cannot
        // rotate the log either: root's lock is all there is to take.
        if (b.root_lock.valid()) {
            return Outcome::rotated;
        }
        break;
    case Locked::failed:
        break;
    }
    if (b.root_lock.valid()) {
        // Root's own lock holds; the user's, which that user may have
        // made anything, only keeps the user's own runs out.
        say(r, Level::note, log.path, why + "; rotating without it, under root's lock");
        return Outcome::rotated;
    }
    return failed(r, log.path, why);
}

// A copy found where the move puts one, at the start: a leftover of a run
// that stopped after moving the log, or something else, which is not read.
// `shown_as` is `name` as messages show it.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
bool check_leftover(const Folder &folder, const std::string &name, const std::string &shown_as,
                    uid_t self, bool &there, std::string &why) {
    struct stat st {};
    there = exists(folder, name, &st);
    if (there && folder.exposed) {
        // Where others may rename any of root's files into that name, a
        // copy of root's own proves nothing about where it came from.
        why = shown_as + " exists, in a directory others may write to, where it may be any of "
                         "root's files moved there; it is not read: move it away; nothing done";
        return false;
    }
    if (there && !own_file(st, self)) {
        why = shown_as + " is " + what_it_is(st) + ", not a copy left by a rotation run as uid " +
              std::to_string(self) +
              " (another rotator, such as logrotate, may have left it); it is not read: move it "
              "away; nothing done";
        return false;
    }
    return true;
}

// The move of the log into `name` in `into`, by copytrunc's own code, and
// what to do with the copy after a failure.
bool move_log(const Log &log, const Folder &into, const std::string &name, const Reporter &r,
              std::string &why) {
    const std::string dst = shown(into, name);
    const MoveResult m = run_move(held_path(log.dir, log.name, log.path), held_path(into, name, dst));
    if (!m.started) {
        why = m.said + "; " + log.path + " still holds its data";
        return false;
    }
    const std::string said = "copytrunc " + log.path + " " + dst + " failed (status " +
                             std::to_string(m.status) + "): " + m.said;
    switch (m.moved) {
    case Moved::done:
        return true;
    case Moved::src_whole:
        // The copy was this run's own: the leftover check found none.
        (void)unlinkat(into.fd.get(), name.c_str(), 0);
        why = said + "; " + log.path + " still holds its data";
        return false;
    case Moved::another_run:
        why = said + "; nothing was moved";
        return false;
    case Moved::src_changed:
    case Moved::src_emptied:
        break;
    }
    say(r, Level::step, log.path, said);
    why = said + "; " + dst + " is kept, the next run makes it a generation";
    return false;
}

std::string seconds_text(double seconds) {
    constexpr std::size_t room = 32; // "%.2f s" of any time a run can take
    std::array<char, room> text{};
    std::snprintf(text.data(), text.size(), "%.2f s", seconds);
    return text.data();
}

// --- LOG [KEEP]: numbered gzip generations ---------------------------------

// The first free slot among LOG.1 .. LOG.KEEP, or KEEP, whose generation
// the shift replaces: a gap (from a crash in a shift) is filled rather than
// pushing the oldest out. Files numbered above KEEP are not touched.
int free_slot(const Log &log, int keep) {
    for (int n = 1; n <= keep; ++n) {
        if (!exists(log.dir, generation(log, n, ".gz")) &&
            !exists(log.dir, generation(log, n, ".sparse"))) {
            return n;
        }
    }
    return keep;
}

// Shifts LOG.1 .. LOG.(n-1) up by one, highest first, whichever form each
// has, the one at LOG.n being replaced.
bool shift(const Log &log, int n, std::string &why) {
    const int dir = log.dir.fd.get();
    for (int i = n; i > 1; --i) {
        for (const char *ext : {".gz", ".sparse"}) {
            const std::string from = generation(log, i - 1, ext);
            const std::string to = generation(log, i, ext);
            struct stat st {};
            if (!exists(log.dir, from)) {
                continue;
            }
            if (exists(log.dir, to, &st) && S_ISDIR(st.st_mode)) {
                why = shown(log.dir, to) + " is a directory";
                return false;
            }
            // A slot holds one form: the other one it had goes with it.
            const std::string other =
                generation(log, i, std::strcmp(ext, ".gz") == 0 ? ".sparse" : ".gz");
            if ((exists(log.dir, other) && unlinkat(dir, other.c_str(), 0) == -1) ||
                renameat(dir, from.c_str(), dir, to.c_str()) == -1) {
                why = "cannot rename " + shown(log.dir, from) + " to " + shown(log.dir, to) + ": " +
                      std::strerror(errno);
                return false;
            }
        }
    }
    return true;
}

// A copy this rotation made or an earlier one left, opened and looked at.
Fd open_copy(const Folder &folder, const std::string &name, uid_t self, struct stat &st,
             std::string &why) {
    Fd copy = open_own(folder, name, self, why);
    if (copy.valid() && fstat(copy.get(), &st) == -1) {
        why = "cannot look at " + shown(folder, name) + ": " + std::strerror(errno);
        copy.reset();
    }
    return copy;
}

// A copy kept as it is: given the log's looks and flushed.
bool ready_as_is(const Folder &folder, const std::string &name, int fd, const struct stat &log,
                 const struct stat &copy, std::string &why) {
    if (!take_looks(fd, log, copy, why)) {
        why = shown(folder, name) + ": " + why;
        return false;
    }
    if (fsync(fd) == -1) {
        why = "cannot flush " + shown(folder, name) + " to storage: " + std::strerror(errno);
        return false;
    }
    return true;
}

struct Settled {
    std::string name;
    off_t moved = 0;
    off_t stored = 0;
    bool sparse = false;
};

// Makes LOG.1 the newest generation: compressed into LOG.1.gz.tmp beside it,
// checked by reading it back, given the log's looks and flushed; only then
// the older generations shifted, the new one renamed into place, the
// directory flushed, and LOG.1 removed. A log that is mostly holes is kept
// sparse and uncompressed, as LOG.1.sparse.
bool settle(const Log &log, const Settings &s, const Reporter &r, Settled &done, std::string &why) {
    const int dir = log.dir.fd.get();
    const std::string copy_name = of(log, ".1");
    struct stat copy_st {};
    const Fd copy = open_copy(log.dir, copy_name, log.self, copy_st, why);
    if (!copy.valid()) {
        return false;
    }
    done.moved = copy_st.st_size;
    done.sparse = keep_sparse(copy.get(), copy_st);
    const std::string tmp = of(log, ".1.gz.tmp");
    if (done.sparse) {
        done.name = generation(log, 1, ".sparse");
        done.stored = data_bytes(copy.get());
        if (!ready_as_is(log.dir, copy_name, copy.get(), log.st, copy_st, why)) {
            return false;
        }
    } else {
        done.name = generation(log, 1, ".gz");
        if (!compress_ready(log.dir, copy.get(), tmp, s.codec, s.level, log.st, r, log.path,
                            done.stored, why)) {
            why = shown(log.dir, copy_name) + ": " + why;
            return false;
        }
    }
    const std::string from = done.sparse ? copy_name : tmp;
    if (!shift(log, free_slot(log, s.keep), why) ||
        renameat(dir, from.c_str(), dir, done.name.c_str()) == -1) {
        if (why.empty()) {
            why = "cannot rename " + shown(log.dir, from) + " to " + shown(log.dir, done.name) +
                  ": " + std::strerror(errno);
        }
        (void)unlinkat(dir, tmp.c_str(), 0);
        return false;
    }
    // The new names must be on storage before the only other copy goes.
    if (!sync_folder(log.dir, why)) {
        return false;
    }
    if (!done.sparse && unlinkat(dir, copy_name.c_str(), 0) == -1) {
        why = "cannot remove " + shown(log.dir, copy_name) + " (it is in " +
              shown(log.dir, done.name) + "): " + std::strerror(errno);
        return false;
    }
    return true;
}

// A leftover LOG.1 (a run stopped after moving the log) holds data that is in
// no other file, and the move would empty it: it is made a generation of its
// own first, or removed when LOG.1.gz already holds exactly it.
bool repair_leftover(const Log &log, const Settings &s, const Reporter &r, Settled &done,
                     std::string &why) {
    const std::string copy_name = of(log, ".1");
    {
        const Fd copy = open_own(log.dir, copy_name, log.self, why);
        if (!copy.valid()) {
            return false;
        }
        if (already_compressed(log.dir, generation(log, 1, ".gz"), copy.get())) {
            if (unlinkat(log.dir.fd.get(), copy_name.c_str(), 0) == -1) {
                why = "cannot remove " + shown(log.dir, copy_name) + ": " + std::strerror(errno);
                return false;
            }
            say(r, Level::note, log.path,
                "removed " + shown(log.dir, copy_name) + ", left by an earlier run: " +
                    shown(log.dir, generation(log, 1, ".gz")) + " holds it");
            return true;
        }
    }
    if (!settle(log, s, r, done, why)) {
        return false;
    }
    say(r, Level::note, log.path,
        shown(log.dir, copy_name) + " was left by an earlier run; it is now " +
            shown(log.dir, done.name));
    return true;
}

// --- Configured: a stanza's policy ----------------------------------------

// The names in a folder, for the generations among them.
std::vector<std::string> names_in(const Folder &folder) {
    std::vector<std::string> names;
    const int fd = openat(folder.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = fd == -1 ? nullptr : fdopendir(fd);
    if (d == nullptr) {
        if (fd != -1) {
            close(fd);
        }
        return names;
    }
    while (const dirent *e = readdir(d)) {
        names.emplace_back(e->d_name);
    }
    closedir(d);
    return names;
}

// The log's generations in their folder: only its regular files, since a
// directory or a link that merely has such a name is nothing a rotation
// made; with maxage, each with its age.
std::vector<Generation> generations_in(const Folder &gens, const Log &log, const Policy &p) {
    std::vector<Generation> files;
    for (Generation &g : find_generations(log.name, names_in(gens), p)) {
        struct stat st {};
        if (fstatat(gens.fd.get(), g.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode)) {
            if (p.maxage) {
                g.mtime = st.st_mtime;
            }
            files.push_back(std::move(g));
        }
    }
    return files;
}

// The generations' folder: the log's own, or olddir, which must be on the
// same file system, since generations are renamed into it.
bool generation_folder(const Log &log, const Policy &p, const Begun &b, Folder &gens,
                       std::string &why) {
    if (p.olddir.empty()) {
        gens.fd.reset(dup(log.dir.fd.get()));
        gens.shown = log.dir.shown;
        gens.shared = log.dir.shared;
        gens.exposed = log.dir.exposed;
        return gens.fd.valid();
    }
    const std::string path = generation_dir(log.path, p) + "/.";
    std::string name;
    struct stat st {};
    if (walk_for(path, b.began_as_root, b.rights, gens, name, st, why) != Found::entry) {
        why = "olddir " + generation_dir(log.path, p) + ": " + (why.empty() ? "does not exist" : why);
        return false;
    }
    if (st.st_dev != log.st.st_dev) {
        why = "olddir " + gens.shown + " is on another file system than the log: generations are "
              "renamed into it, which works within one only";
        return false;
    }
    return true;
}

// Whose an older generation kept as it is (delaycompress) may be: an earlier
// run gave it the log's owner. Only where nobody but root can make names is
// a file of that owner's there sure to be root's doing; elsewhere the run
// has the user's own rights, and its copies are the user's.
uid_t kept_copy_owner(const Folder &gens, const Log &log) {
    return log.self == 0 && !gens.exposed && !gens.shared ? log.st.st_uid : log.self;
}

// The plan's compressions, each checked and flushed before the copy it
// replaces goes. Copies that are mostly holes stay as they are.
bool compress_planned(const Folder &gens, const Plan &plan, const Policy &p, const Log &log,
                      const Reporter &r, std::string &why) {
    for (const Compression &c : plan.compress) {
        if (c.from == plan.copy_to && !exists(gens, c.from)) {
            continue; // the new copy, compressed on its way in
        }
        struct stat st {};
        const Fd from = open_copy(gens, c.from, kept_copy_owner(gens, log), st, why);
        if (!from.valid()) {
            return false;
        }
        if (keep_sparse(from.get(), st)) {
            continue;
        }
        off_t stored = 0;
        const std::string tmp = c.to + ".tmp";
        if (!compress_ready(gens, from.get(), tmp, p.codec, compression_level(p), log.st, r,
                            log.path, stored, why) ||
            renameat(gens.fd.get(), tmp.c_str(), gens.fd.get(), c.to.c_str()) == -1 ||
            !sync_folder(gens, why) || unlinkat(gens.fd.get(), c.from.c_str(), 0) == -1) {
            why = shown(gens, c.from) + ": " + (why.empty() ? std::strerror(errno) : why);
            return false;
        }
    }
    return true;
}

// Makes the copy, moved into `work`, the newest generation as the plan has
// it: the new one compressed (or kept sparse) and flushed first, then the
// ones that fall out removed and the rest shifted, the new one renamed into
// place and the folder flushed, then what the plan compresses of the older
// ones (delaycompress).
bool settle_planned(const Folder &gens, const std::string &work, const Plan &plan, const Policy &p,
                    const Log &log, const Reporter &r, Settled &done, std::string &why) {
    const int dir = gens.fd.get();
    struct stat st {};
    const Fd copy = open_copy(gens, work, log.self, st, why);
    if (!copy.valid()) {
        return false;
    }
    done.moved = st.st_size;
    const bool compressed_now = plan.keep && !plan.compress.empty() &&
                                plan.compress.front().from == plan.copy_to;
    done.sparse = compressed_now && keep_sparse(copy.get(), st);
    const bool compress_it = compressed_now && !done.sparse;
    done.name = compress_it ? plan.compress.front().to : plan.copy_to;
    const std::string tmp = done.name + ".tmp";
    if (compress_it && !compress_ready(gens, copy.get(), tmp, p.codec, compression_level(p),
                                       log.st, r, log.path, done.stored, why)) {
        return false;
    }
    if (!compress_it && !ready_as_is(gens, work, copy.get(), log.st, st, why)) {
        return false;
    }
    done.stored = compress_it ? done.stored : st.st_size;
    for (const std::string &name : plan.remove) {
        (void)unlinkat(dir, name.c_str(), 0);
    }
    const auto stuck = std::find_if(plan.renames.begin(), plan.renames.end(), [&](const Rename &m) {
        return renameat(dir, m.from.c_str(), dir, m.to.c_str()) == -1 && errno != ENOENT;
    });
    if (stuck != plan.renames.end()) {
        why = "cannot rename " + shown(gens, stuck->from) + ": " + std::strerror(errno);
        return false;
    }
    const std::string from = compress_it ? tmp : work;
    if (renameat(dir, from.c_str(), dir, done.name.c_str()) == -1) {
        why = "cannot rename " + shown(gens, from) + ": " + std::strerror(errno);
        return false;
    }
    if (!sync_folder(gens, why)) {
        return false;
    }
    if (compress_it && unlinkat(dir, work.c_str(), 0) == -1) {
        why = "cannot remove " + shown(gens, work) + " (it is in " + shown(gens, done.name) +
              "): " + std::strerror(errno);
        return false;
    }
    if (!plan.keep) {
        // rotate 0: the copy goes too, as logrotate removes it.
        (void)unlinkat(dir, done.name.c_str(), 0);
        return sync_folder(gens, why);
    }
    return compress_planned(gens, plan, p, log, r, why);
}

} // namespace

Outcome rotate_log(const std::string &path, const Settings &s, const Reporter &r) {
    const double started = now_seconds();
    Begun b;
    Log log;
    if (const Outcome began = begin(path, nullptr, s.dry_run, r, b, log); began != Outcome::rotated) {
        return began;
    }
    std::string why;
    bool leftover = false;
    if (!check_leftover(log.dir, of(log, ".1"), log.path + ".1", log.self, leftover, why)) {
        return failed(r, path, why);
    }
    // An idle log costs not even a lock file.
    if (!leftover && !s.rotate_empty && log.st.st_size == 0) {
        say(r, Level::step, path, "empty: left alone");
        return Outcome::left_alone;
    }
    if (s.dry_run) {
        say(r, Level::done, path,
            std::string("would ") +
                (leftover ? "make the leftover " + path + ".1 a generation, then " : "") +
                "move " + size_text(log.st.st_size) + " into " + path + ".1, compress it into " +
                path + ".1.gz and keep " + std::to_string(s.keep) + " generations" +
                (b.rights.root ? "" : ", with the rights of " + b.rights.name));
        return Outcome::rotated;
    }
    if (const Outcome locked = lock_for_user(log, r, b); locked != Outcome::rotated) {
        return locked;
    }
    Settled done;
    if (!check_leftover(log.dir, of(log, ".1"), log.path + ".1", log.self, leftover, why) ||
        (leftover && !repair_leftover(log, s, r, done, why))) {
        return failed(r, path, why);
    }
    struct stat now {};
    if (fstatat(log.dir.fd.get(), log.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        !s.rotate_empty && now.st_size == 0) {
        say(r, Level::step, path, "empty: left alone");
        return done.name.empty() ? Outcome::left_alone : Outcome::rotated;
    }
    if (!move_log(log, log.dir, of(log, ".1"), r, why) || !settle(log, s, r, done, why)) {
        return failed(r, path, why);
    }
    const std::string stored =
        done.sparse ? "kept sparse and uncompressed, " + size_text(done.stored) + " of data"
                    : size_text(done.stored);
    say(r, Level::done, path,
        "moved " + size_text(done.moved) + " into " + shown(log.dir, done.name) + ", " + stored +
            ", in " + seconds_text(now_seconds() - started));
    return Outcome::rotated;
}

Outcome rotate_with_policy(const std::string &path, const Policy &p, std::time_t now, bool dry_run,
                           const Reporter &r) {
    const double started = now_seconds();
    Begun b;
    Log log;
    Rights su;
    if (p.su) {
        su = {p.su->uid == 0, p.su->uid, p.su->gid, p.su->user};
    }
    if (const Outcome began = begin(path, p.su ? &su : nullptr, dry_run, r, b, log);
        began != Outcome::rotated) {
        return began;
    }
    std::string why;
    if (!p.allowhardlink && log.st.st_nlink > 1) {
        // Emptying the log empties every name it has.
        return failed(r, path,
                      "has " + std::to_string(log.st.st_nlink) +
                          " names, and emptying it would empty them all (allowhardlink rotates "
                          "it all the same); nothing done");
    }
    Folder gens;
    if (!generation_folder(log, p, b, gens, why)) {
        return failed(r, path, why);
    }
    const std::string work = of(log, ".copytrunc-new");
    bool leftover = false;
    if (!check_leftover(gens, work, shown(gens, work), log.self, leftover, why)) {
        return failed(r, path, why);
    }
    const Plan plan = plan_rotation(log.name, generations_in(gens, log, p), p, now);
    if (!plan.error.empty()) {
        say(r, Level::note, path, "not rotated: " + plan.error);
        return Outcome::left_alone;
    }
    if (dry_run) {
        say(r, Level::done, path,
            "would move " + size_text(log.st.st_size) + " into " + shown(gens, plan.copy_to) +
                (plan.compress.empty() ? "" : ", compress " + std::to_string(plan.compress.size())) +
                (plan.remove.empty() ? "" : ", remove " + std::to_string(plan.remove.size())) +
                (b.rights.root ? "" : ", with the rights of " + b.rights.name));
        return Outcome::rotated;
    }
    if (const Outcome locked = lock_for_user(log, r, b); locked != Outcome::rotated) {
        return locked;
    }
    // Before anything moves: a generation whose preremove fails is kept,
    // and so is everything else, the log too.
    for (const std::string &name : plan.remove) {
        if (!run_hook(p.preremove, "preremove", shown(gens, name), path, false, r)) {
            return failed(r, path, "preremove failed for " + shown(gens, name) + "; nothing done");
        }
    }
    Settled done;
    // A copy a stopped run left is this rotation's new generation; the log
    // itself waits for the next run, whose plan sees it.
    if (!leftover && !move_log(log, gens, work, r, why)) {
        return failed(r, path, why);
    }
    if (!settle_planned(gens, work, plan, p, log, r, done, why)) {
        return failed(r, path, why);
    }
    const std::string what = leftover
                                 ? "made the copy an earlier run left, " + size_text(done.moved) + ", "
                                 : "moved " + size_text(done.moved) + " ";
    const std::string where = !plan.keep   ? "and kept nothing (rotate 0)"
                              : done.sparse ? "into " + shown(gens, done.name) +
                                                  ", kept sparse and uncompressed"
                                            : "into " + shown(gens, done.name) + ", " +
                                                  size_text(done.stored);
    say(r, Level::done, path, what + where + ", in " + seconds_text(now_seconds() - started));
    return Outcome::rotated;
}

} // namespace rotate
