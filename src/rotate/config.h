// Reading copytrunc-rotate's configuration: logrotate's syntax and meaning
// (`man logrotate`), for the logs this program rotates by copying and then
// emptying them in place.
//
// A file is read whole; every error in it is collected, each naming the
// file, the line and the directive, and then none of that file's stanzas is
// kept: half of a file's intent applied is worse than none, and the other
// files still rotate. Its global directives that were valid stay in effect
// for what follows, as the admin wrote them. Directives that ask for
// something this program will not do (copy, nocopytruncate, renamecopy,
// mail, mailfirst, maillast, shred, shredcycles, start, minage,
// addextension, createolddir) are errors, as are unknown ones; those that
// ask for nothing here (nomail, noshred, nocopy, norenamecopy,
// nocreateolddir, uncompresscmd, create, nocreate, copytruncate) are
// accepted.
//
// Where this differs from logrotate 3.21, it is stricter: an unknown
// directive, a missing `}` at the end of a file, a relative include, an
// include or a path inside a stanza, a script outside one, a dateformat
// whose names would not sort by time, compressoptions other than a level,
// and a configuration file or directory that is a symbolic link are errors
// here, which logrotate warns about, ignores or accepts. A file read a
// second time (rotate.conf including rotate.d, which the program reads
// anyway) is skipped, not read again.
#pragma once

#include "rotate/policy.h"

#include <set>
#include <string>
#include <vector>

namespace rotate {

// One problem found while reading: "FILE:LINE: DIRECTIVE: MESSAGE". A
// problem with the file as a whole (it cannot be read, others may write it)
// has line 0 and no directive.
struct Problem {
    std::string file;
    int line = 0;
    std::string directive;
    std::string message;
};

std::string to_text(const Problem &problem);

// A stanza: its patterns as written (unquoted, globs not expanded), and the
// policy for every log they match.
struct Stanza {
    std::vector<std::string> patterns;
    Policy policy;
    std::string file;
    int line = 0; // of its first pattern
};

struct Configuration {
    std::vector<Stanza> stanzas;           // only those of files without errors
    std::vector<Problem> errors;           // every error of every file, in reading order
    std::vector<std::string> failed_files; // the files whose stanzas were dropped
    std::vector<std::string> notes;        // files skipped on purpose, for --verbose
};

// The paths the program reads when it is given none.
inline constexpr const char *default_config_file = "/etc/copytrunc/rotate.conf";
inline constexpr const char *default_config_dir = "/etc/copytrunc/rotate.d";

// Reads each path in turn (a file, or a directory whose files are read in
// sorted order), global directives carrying over from one to the next, as
// logrotate does with several configuration files. A path that does not
// exist is an error like any other: a caller that reads the defaults and
// finds no rotate.d can leave it out first.
Configuration load_configuration(const std::vector<std::string> &paths);

// What one path holds, as read_source found it.
struct Source {
    enum class Kind { file, directory, other };
    Kind kind = Kind::other;          // other: a device, a pipe, a socket: nothing is read
    std::string text;                 // a file's bytes
    std::vector<std::string> entries; // a directory's names, sorted, without . and ..
    dev_t dev = 0;
    ino_t ino = 0;
};

// Every read of a configuration path goes through here, so that one place
// decides whether root may trust it. The path is opened without following a
// link at its end (O_NOFOLLOW) and checked on the descriptor: it must be
// owned by root, or by the running user when that is not root, and not be
// writable by its group or by others, as logrotate requires. Returns an
// empty string, or why the path is refused or cannot be read.
std::string read_source(const std::string &path, Source &source);

// The taboo list a directory's files are checked against before any
// tabooext or taboopat changes it: logrotate's, as Debian 12 ships it
// (".bak" is Debian's addition to the list in the manual).
const std::vector<std::string> &default_taboo_extensions();

// What a stanza's patterns match now: glob(3) of each, after ~/ and ~user/,
// in sorted order, each path once. As in logrotate, quoting a pattern keeps
// its blanks in it but does not stop its * from matching, and a \ left in it
// after the configuration's quoting is part of a name. Directories are skipped, as logrotate
// skips them; links and other non-regular files are left for the caller's
// open to refuse.
struct Expansion {
    std::vector<std::string> logs;
    std::vector<std::string> unmatched;  // patterns that matched nothing (missingok decides)
    std::vector<std::string> duplicates; // already claimed by an earlier stanza
    std::vector<std::string> errors;     // a pattern that could not be searched, and why
};

// `claimed` holds the paths earlier stanzas took in this run and gains this
// stanza's: a path two stanzas match is rotated by the first; the second
// reports it as a duplicate (logrotate's error) unless it says
// ignoreduplicates, and then it is silently left to the first.
Expansion expand(const Stanza &stanza, std::set<std::string> &claimed);

} // namespace rotate
