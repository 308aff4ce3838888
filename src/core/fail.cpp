/*
 * Prints what the run has to say and, on failure, ends the process with a status that tells where
 * the data was left. Earlier calls record file-wide state: the stream for messages, the undo
 * registered for DST, the bytes put there, and whether SRC was emptied. A failure prints its text
 * first and then goes through end_run, which reads that state, takes back what it may of DST and
 * exits; another_run exits directly. Functions that call perror need errno as the failed call left
 * it, so nothing that may change it can come in between.
 */
#include "fail.h"

#include "trust.h"

#if __has_include(<pwd.h>) && __has_include(<grp.h>)
#include <grp.h>
#include <pwd.h>
#define HAVE_NAMES 1
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// Text written straight to stderr does not go through this pointer, so switching it moves just the
// messages meant for standard output.
std::FILE *messages = stdout;

// One registration at a time: registering again replaces the whole record, its byte count
// included.
struct Undo {
    enum class Kind { none, emptying, cutting_back };
    Kind kind = Kind::none;
    // Borrowed, not closed here: the descriptor must stay open for as long as the undo is
    // registered.
    int fd = -1;
    off_t length = 0; // standard output's file, as the run found it
    off_t put = 0;    // what the run added to it
};
Undo undo{};

FailureStatuses statuses{};
// Nothing here sets it back to false, and end_run lets it outrank the reason given for the
// failure.
bool emptied = false;

// How much of the run's data stays in DST: what SRC still holds needs no
// second copy, so after a failure that leaves SRC whole it is taken back.
enum class Left {
    src_whole,           // DST keeps what was copied, unless it is an archive
    src_whole_dst_stuck, // a write or flush failed: DST gives its space back
    src_changed,         // DST may hold the only copy of what was copied
};

// Cuts only when the size is exactly what this run accounts for. With a length of 1000 and 300
// bytes put, the file must be 1300 long; at 1350 someone else added 50, and cutting to 1000 would
// destroy them.
void cut_back() {
    struct stat st {};
    // Without a size there is no telling whose bytes stand at the end, so the file is left alone.
    if (fstat(undo.fd, &st) == -1) {
        return;
    }
    // Unequal rather than greater: a file someone shortened below the old length would be extended
    // with zeros by ftruncate.
    if (st.st_size != undo.length + undo.put) {
        std::fprintf(stderr,
                     "Unable to cut standard output's file back: it was written to meanwhile; "
                     "the last %lld bytes that this run put in it stay\n",
                     static_cast<long long>(undo.put));
        return;
    }
    // A failed cut is reported but does not alter the status, which end_run picks afterwards.
    if (ftruncate(undo.fd, undo.length) == -1) {
        std::perror("Unable to cut standard output's file back");
    }
}

// Callers print before they come here, because the undo makes system calls that can overwrite
// errno.
[[noreturn]] void end_run(Left left = Left::src_whole) {
    // With nothing put there is nothing to take back, and a file that others wrote to gets no
    // pointless message about 0 bytes.
    if (left != Left::src_changed && undo.kind == Undo::Kind::cutting_back && undo.put > 0) {
        cut_back();
    }
    // Narrower than the cut above: after a plain src_whole failure an emptied DST keeps its
    // partial copy, while standard output's file is cut back in both cases.
    if (left == Left::src_whole_dst_stuck && undo.kind == Undo::Kind::emptying) {
        (void)ftruncate(undo.fd, 0);
    }
    // The emptied flag is tested first, so a failed flush after the emptying, which arrives as
    // src_whole_dst_stuck, still exits with src_emptied.
    std::exit(emptied                     ? statuses.src_emptied
              : left == Left::src_changed ? statuses.src_changed
                                          : statuses.src_whole);
}

// A user or group by name, or as #number when it has none (or the system
// offers no look-up); the buffers are for the system's own look-up.
enum class Id { user, group };

// Room for a name.
constexpr std::size_t name_room = 64;
using Name = std::array<char, name_room>;

// Leaves a terminated string in `out` whichever way it goes; a name longer than 63 characters is
// cut to fit.
void name_of(Id kind, unsigned long id, Name &out) {
#ifdef HAVE_NAMES
    // Room for the system's look-up of one.
    constexpr std::size_t lookup_room = 2048;
    // Declared outside both branches because the name found points into it and is copied after
    // they end.
    std::array<char, lookup_room> scratch{};
    const char *name = nullptr;
    if (kind == Id::user) {
        passwd entry{};
        passwd *found = nullptr;
        // Success with a null result means there is no such user, so both are tested. An entry too
        // big for the buffer fails the call; either way user 1234 is then shown as #1234.
        if (getpwuid_r(static_cast<uid_t>(id), &entry, scratch.data(), scratch.size(), &found) ==
                0 &&
            found != nullptr) {
            name = entry.pw_name;
        }
    } else {
        group entry{};
        group *found = nullptr;
        if (getgrgid_r(static_cast<gid_t>(id), &entry, scratch.data(), scratch.size(), &found) ==
                0 &&
            found != nullptr) {
            name = entry.gr_name;
        }
    }
    if (name != nullptr) {
        std::snprintf(out.data(), out.size(), "%s", name);
        return;
    }
#else
    (void)kind;
#endif
    std::snprintf(out.data(), out.size(), "#%lu", id);
}

// A directory that someone else may change, and the way out, which is to
// run as them.
void explain_directory(std::FILE *to, const char *prefix, const Refusal &why) {
    Name name{};
    const char *const path = why.path.data();
    switch (why.kind) {
    case Refusal::Kind::owner:
        name_of(Id::user, why.id, name);
        std::fprintf(to,
                     "%s: not safe as root: %s is owned by %s; run it as that user: runuser -u %s "
                     "-- copytrunc ...\n",
                     prefix, path, name.data(), name.data());
        return;
    case Refusal::Kind::group:
        name_of(Id::group, why.id, name);
        std::fprintf(to,
                     "%s: not safe as root: group %s may write to %s; run it as a member of that "
                     "group: runuser -u USER -g %s -- copytrunc ...\n",
                     prefix, name.data(), path, name.data());
        return;
    // No single user or group is to blame, so there is no id to look up and the command shows a
    // placeholder.
    case Refusal::Kind::everyone:
        std::fprintf(to,
                     "%s: not safe as root: every user may write to %s; run it as the owner of the "
                     "file: runuser -u OWNER -- copytrunc ...\n",
                     prefix, path);
        return;
    case Refusal::Kind::acl_user:
        name_of(Id::user, why.id, name);
        std::fprintf(to,
                     "%s: not safe as root: user %s may write to %s through its ACL; run it as "
                     "that user: runuser -u %s -- copytrunc ...\n",
                     prefix, name.data(), path, name.data());
        return;
    case Refusal::Kind::acl_group:
        name_of(Id::group, why.id, name);
        std::fprintf(to,
                     "%s: not safe as root: group %s may write to %s through its ACL; run it as a "
                     "member of that group: runuser -u USER -g %s -- copytrunc ...\n",
                     prefix, name.data(), path, name.data());
        return;
    case Refusal::Kind::fuse:
        // The id is looked up only when it is marked as known; otherwise the advice falls back to
        // the file's owner.
        if (why.known) {
            name_of(Id::user, why.id, name);
            std::fprintf(to,
                         "%s: not safe as root: %s is on a FUSE file system mounted by %s, whose "
                         "owners root cannot check; run it as that user: runuser -u %s -- "
                         "copytrunc ...\n",
                         prefix, path, name.data(), name.data());
        } else {
            std::fprintf(to,
                         "%s: not safe as root: %s is on a FUSE file system, whose owners root "
                         "cannot check; run it as the owner of the file: runuser -u OWNER -- "
                         "copytrunc ...\n",
                         prefix, path);
        }
        return;
    // The kinds that explain_entry words end here without output, which keeps a refusal to one
    // line though both functions are called.
    default:
        return;
    }
}

// An entry root must not use where others may write, and the way out.
void explain_entry(std::FILE *to, const char *prefix, const Refusal &why) {
    Name name{};
    const char *const path = why.path.data();
    switch (why.kind) {
    case Refusal::Kind::entry:
        name_of(Id::user, why.id, name);
        std::fprintf(to,
                     "%s: not safe as root: %s belongs to %s, in a directory others may write to; "
                     "run it as that user: runuser -u %s -- copytrunc ...\n",
                     prefix, path, name.data(), name.data());
        return;
    // Here the id field carries the number of names, not a user, so it is printed as a number and
    // not passed to name_of.
    case Refusal::Kind::links:
        std::fprintf(to,
                     "%s: not safe as root: %s has %lld names, in a directory others may write "
                     "to; remove the others, or run it as the user who writes it: runuser -u "
                     "USER -- copytrunc ...\n",
                     prefix, path, static_cast<long long>(why.id));
        return;
    case Refusal::Kind::not_regular:
        std::fprintf(to,
                     "%s: not safe as root: %s is not a regular file, in a directory others may "
                     "write to; run it as the user who writes it: runuser -u USER -- copytrunc "
                     "...\n",
                     prefix, path);
        return;
    // Running as another user is not offered here: the way out is to remove the entry or choose
    // another name.
    case Refusal::Kind::exists:
        std::fprintf(to,
                     "%s: not safe as root: %s exists, in a directory others may write to, where "
                     "it may be any of root's files moved there; remove it, or name a new file\n",
                     prefix, path);
        return;
    default:
        return;
    }
}

void explain(const char *prefix, const Refusal &why) {
    explain_refusal(stderr, prefix, why);
}

} // namespace

// Replaces all four statuses at once and affects just the failures that come after it.
void set_failure_statuses(const FailureStatuses &chosen_statuses) {
    statuses = chosen_statuses;
}

void source_emptied() {
    emptied = true;
}

// The length and count stay 0, as this kind of undo uses neither.
void undo_by_emptying(int dst) {
    undo = {Undo::Kind::emptying, dst, 0, 0};
}

// `length` must be the size before the run's first write, since both the size check and the cut
// start from it.
void undo_by_cutting_back(int dst, off_t length) {
    undo = {Undo::Kind::cutting_back, dst, length, 0};
}

// Call it after the undo is registered, as registering sets the count back to 0. Bytes left
// uncounted make the size check fail: 300 written but 200 counted looks like 100 from someone
// else, and the file is not cut.
void count_put(off_t len) {
    undo.put += len;
}

// Has to come before the emptying of SRC: end_run does not look at the emptied flag when it
// undoes, so a later failed flush would truncate the one copy left.
void clear_undo() {
    undo = {};
}

void explain_refusal(std::FILE *to, const char *prefix, const Refusal &why) {
    explain_directory(to, prefix, why);
    explain_entry(to, prefix, why);
}

void messages_to_stderr() {
    messages = stderr;
}

void wrong_use() {
    std::fprintf(messages, "tzyk nedostatycho parametri");
    end_run();
}

void cannot_open_source(const Refusal &refusal) {
    explain("Unable to open", refusal);
    std::fprintf(messages, "ne moje da se otvori");
    end_run();
}

// Skips end_run, so no undo is attempted and a caller can tell by the status that the source was
// merely busy.
void another_run() {
    std::fputs("Unable to open: another run is moving the source\n", stderr);
    std::fprintf(messages, "ne moje da se otvori");
    std::exit(statuses.another_run);
}

void held_by_reader() {
    std::fputs("Unable to open: another program's lock on the source keeps the run lock from "
               "being taken; run it as root, whose runs lock elsewhere\n",
               stderr);
    std::fprintf(messages, "ne moje da se otvori");
    end_run();
}

void lock_keeps_nobody_out() {
    std::fputs("Unable to open: the run lock does not keep other runs out on this file system\n",
               stderr);
    std::fprintf(messages, "ne moje da se otvori");
    end_run();
}

// Kind none means a system call failed and errno has the reason; with any other kind a rule
// refused the destination, and the refusal explains it.
void cannot_create_destination(const Refusal &refusal) {
    if (refusal.kind == Refusal::Kind::none) {
        std::perror("Hym ->");
    } else {
        explain("Hym ->", refusal);
    }
    std::fprintf(messages, "ne moje da se syzdade");
    end_run();
}

void same_file() {
    std::fputs("Hym ->: source and destination are the same file\n", stderr);
    std::fprintf(messages, "ne moje da se syzdade");
    end_run();
}

void read_failed() {
    std::perror("Unable to read");
    end_run();
}

void write_failed() {
    std::perror("Unable to write");
    std::fprintf(messages, "greshka pri pisnaeto");
    end_run(Left::src_whole_dst_stuck);
}

// Serves flushes on both sides of the emptying: before it, a registered undo is applied; after it,
// the emptied flag decides the status.
void sync_failed() {
    std::perror("Unable to sync");
    end_run(Left::src_whole_dst_stuck);
}

// The usual cause: a writer without O_APPEND that writes on at its old
// offset after an emptying. The move itself is sound.
void warn_leading_hole(off_t len) {
    std::fprintf(stderr,
                 "Warning: source starts with a hole of %lld bytes: its writer does not open it "
                 "with O_APPEND\n",
                 static_cast<long long>(len));
}

void cannot_empty_source() {
    std::perror("Unable to open with O_TRUNC");
    end_run();
}

// Passing src_changed turns off both kinds of undo, since DST's bytes may no longer exist in SRC.
void source_changed() {
    std::fputs("Unable to open with O_TRUNC: source changed during the copy\n", stderr);
    end_run(Left::src_changed);
}

void source_outruns_copy(long long written, long long copied) {
    std::fprintf(stderr,
                 "Unable to open with O_TRUNC: source grows faster than it is copied: %lld "
                 "bytes/s written, %lld bytes/s copied\n",
                 written, copied);
    end_run();
}

void length_unconfirmed(const char *mount) {
    std::fprintf(stderr,
                 "Unable to open with O_TRUNC: the length of the source cannot be read past the "
                 "caches of the FUSE mount %s\n",
                 mount);
    end_run();
}

// The move is complete whatever happens here: a failure to say so is told
// on standard error, and the status stays 0, since a retry would empty DST,
// which now holds the only copy.
void report_success() {
    std::fprintf(messages, "O_TRUNC succeeded\n");
    // The line may still sit in the stream's buffer after fprintf, so a full disk or closed pipe
    // can show up as late as this flush.
    if (std::fflush(messages) == EOF) {
        std::perror("Unable to write the success line");
    }
}
