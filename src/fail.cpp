#include "fail.h"

#include "walk.h"

#if __has_include(<pwd.h>) && __has_include(<grp.h>)
#include <grp.h>
#include <pwd.h>
#define HAVE_NAMES 1
#endif
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

std::FILE *messages = stdout;

[[noreturn]] void end_run() {
    std::exit(1);
}

// A user or group by name, or as #number when it has none (or the system
// offers no look-up); the buffers are for the system's own look-up.
enum class Id { user, group };

// Room for a name.
constexpr std::size_t name_room = 64;
using Name = std::array<char, name_room>;

void name_of(Id kind, unsigned long id, Name &out) {
#ifdef HAVE_NAMES
    // Room for the system's look-up of one.
    constexpr std::size_t lookup_room = 2048;
    std::array<char, lookup_room> scratch{};
    const char *name = nullptr;
    if (kind == Id::user) {
        passwd entry{};
        passwd *found = nullptr;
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

// One line on standard error: what another user could change, and the way
// out, which is to run as that user.
void explain(const char *prefix, const Refusal &why) {
    Name name{};
    const char *const path = why.path.data();
    switch (why.kind) {
    case Refusal::Kind::none:
        return;
    case Refusal::Kind::owner:
        name_of(Id::user, why.id, name);
        std::fprintf(stderr,
                     "%s: not safe as root: %s is owned by %s; run it as that user: runuser -u %s "
                     "-- copytrunc ...\n",
                     prefix, path, name.data(), name.data());
        return;
    case Refusal::Kind::group:
        name_of(Id::group, why.id, name);
        std::fprintf(stderr,
                     "%s: not safe as root: group %s may write to %s; run it as a member of that "
                     "group: runuser -u USER -g %s -- copytrunc ...\n",
                     prefix, name.data(), path, name.data());
        return;
    case Refusal::Kind::everyone:
        std::fprintf(stderr,
                     "%s: not safe as root: every user may write to %s; run it as the owner of the "
                     "file: runuser -u OWNER -- copytrunc ...\n",
                     prefix, path);
        return;
    case Refusal::Kind::entry:
        name_of(Id::user, why.id, name);
        std::fprintf(stderr,
                     "%s: not safe as root: %s belongs to %s, in a directory others may write to; "
                     "run it as that user: runuser -u %s -- copytrunc ...\n",
                     prefix, path, name.data(), name.data());
        return;
    }
}

void give_back(int dst) {
    if (dst != -1) {
        (void)ftruncate(dst, 0);
    }
}

} // namespace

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

void another_run() {
    std::fputs("Unable to open: another run is moving the source\n", stderr);
    std::fprintf(messages, "ne moje da se otvori");
    end_run();
}

void lock_keeps_nobody_out() {
    std::fputs("Unable to open: the run lock does not keep other runs out on this file system\n",
               stderr);
    std::fprintf(messages, "ne moje da se otvori");
    end_run();
}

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

void write_failed(int give_back_to) {
    std::perror("Unable to write");
    std::fprintf(messages, "greshka pri pisnaeto");
    give_back(give_back_to);
    end_run();
}

void sync_failed(int give_back_to) {
    std::perror("Unable to sync");
    give_back(give_back_to);
    end_run();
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

void source_changed() {
    std::fputs("Unable to open with O_TRUNC: source changed during the copy\n", stderr);
    end_run();
}

void source_outruns_copy() {
    std::fputs("Unable to open with O_TRUNC: source grows faster than it is copied\n", stderr);
    end_run();
}

// The move is complete whatever happens here: a failure to say so is told
// on standard error, and the status stays 0, since a retry would empty DST,
// which now holds the only copy.
void report_success() {
    std::fprintf(messages, "O_TRUNC succeeded\n");
    if (std::fflush(messages) == EOF) {
        std::perror("Unable to write the success line");
    }
}
