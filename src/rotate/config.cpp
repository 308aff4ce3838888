/*
 * Reads logrotate-style configuration into stanzas, each a list of log path patterns with a
 * policy, and later turns a stanza's patterns into the logs they match. load_configuration hands
 * its paths to one Loader, which reads files and directories through read_source, runs a FileParse
 * per file and looks directives up in a table of handlers that change a Policy. Nested includes
 * share the Loader's current file and line, so these are saved around the inner reading. Problems
 * are gathered rather than ending the run; finish must come last, as it drops the stanzas of files
 * in error and settles duplicate paths.
 */
#include "rotate/config.h"

#include "rotate/generations.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <glob.h>
// The sysroot of macOS's headers lacks these two; without them users and
// groups are known by number only.
#if __has_include(<pwd.h>) && __has_include(<grp.h>)
#include <grp.h>
#include <pwd.h>
// Guards the passwd and group lookups below. Where it is not defined, resolve_user and
// resolve_group take numbers alone, and expand_tilde reports a ~ path as an error.
#define HAVE_NAMES 1
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

namespace rotate {

namespace {

using Args = std::vector<std::string>;

// A configuration is a page of text; anything this big is some other file
// named by mistake (a log, a core dump), not worth reading as root.
constexpr std::size_t max_config_size = std::size_t{16} << 20U;

constexpr std::uint64_t kib = 1024;

// Newline is absent because Loader::parse has already cut the text at it. The carriage return
// counts as blank, so directives and braces in a file with CRLF line ends are read as usual.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim_start(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_blank(text[i])) {
        ++i;
    }
    return text.substr(i);
}

bool is_blank_line(std::string_view text) {
    return trim_start(text).empty();
}

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A log path starts like one: absolute, ~/ or quoted, as logrotate wants.
bool starts_path(char c) {
    // The quote characters count because a path may be quoted; path_line then checks that what was
    // inside them begins with / or ~.
    return c == '/' || c == '"' || c == '\'' || c == '~';
}

// One word of a line with its quoting undone. The text alone cannot tell a brace from a quoted
// one, so `quoted` carries that on to path_line and Loader::directive.
struct Word {
    std::string text;
    bool quoted = false; // some of it was quoted or escaped: never a brace
    // An offset into the line given to split_words, which lets path_line hand on the rest of the
    // line after a { without splitting it twice by hand.
    std::size_t end = 0; // where it ends in the line
};

// Splits a line as a shell would: blanks between words, '...' taken as it
// is, "..." with \" and \\ inside, and \ outside quotes escaping what follows
// it. Returns "" or what is wrong.
std::string split_words(std::string_view line, std::vector<Word> &words) {
    // Words finished before a quoting mistake stay in `words` when the error is returned:
    // path_line goes on to use them, while Loader::directive gives up on the line.
    std::size_t i = 0;
    for (;;) {
        while (i < line.size() && is_blank(line[i])) {
            ++i;
        }
        if (i >= line.size()) {
            return {};
        }
        Word word;
        while (i < line.size() && !is_blank(line[i])) {
            const char c = line[i];
            if (c == '\'') {
                const auto close = line.find('\'', i + 1);
                if (close == std::string_view::npos) {
                    return "a ' is not closed";
                }
                word.text += line.substr(i + 1, close - i - 1);
                word.quoted = true;
                i = close + 1;
            } else if (c == '"') {
                word.quoted = true;
                // Starts past the opening quote. The end of the line is tested first, as a quote
                // cannot run on to the next line; the closing quote is stepped over so that the
                // outer loop resumes after it.
                for (++i;; ++i) {
                    if (i >= line.size()) {
                        return "a \" is not closed";
                    }
                    if (line[i] == '"') {
                        ++i;
                        break;
                    }
                    // Steps over the backslash so that the append below takes the escaped
                    // character. Before other characters the backslash is kept: "a\d" stays a\d.
                    if (line[i] == '\\' && i + 1 < line.size() &&
                        (line[i + 1] == '"' || line[i + 1] == '\\')) {
                        ++i;
                    }
                    word.text += line[i];
                }
            } else if (c == '\\' && i + 1 < line.size()) {
                // A backslash that ends the line has nothing to escape, so it misses this branch
                // and the one below keeps it as itself.
                word.text += line[i + 1];
                word.quoted = true;
                i += 2;
            } else {
                word.text += c;
                ++i;
            }
        }
        word.end = i;
        words.push_back(std::move(word));
    }
}

// A number as strtoul(3) with base 0 reads it (logrotate's rule): 0x10 is
// 16 and 010 is 8. `rest` gets what follows the digits.
bool parse_number(std::string_view text, std::uint64_t &value, std::string_view &rest) {
    constexpr unsigned decimal = 10;
    constexpr unsigned hexadecimal = 16;
    constexpr unsigned octal = 8;
    constexpr unsigned letter_a = 10; // the value of hexadecimal a
    unsigned base = decimal;
    std::size_t i = 0;
    // The prefix needs a character after it, so a bare 0x is read as octal 0 with x left in
    // `rest`. A lone 0 is decimal.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = hexadecimal;
        i = 2;
    } else if (text.size() > 1 && text[0] == '0') {
        base = octal;
    }
    const std::size_t first = i;
    value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        // Starting at `base` makes a character that is no digit stop the loop in the same way as a
        // digit too large for the base. In 08 the 8 is too large for octal, so the value is 0 and
        // `rest` is 8.
        unsigned digit = base;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a') + letter_a;
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A') + letter_a;
        }
        if (digit >= base) {
            break;
        }
        // Asks whether value * base + digit would pass the 64-bit limit without working it out,
        // since unsigned arithmetic would wrap silently. `rest` is not set on this return, so
        // callers must look at the result first.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) {
            return false;
        }
        value = value * base + digit;
    }
    rest = text.substr(i);
    // False when there was no digit at all: an empty text, a sign, or 0x followed by something
    // that is not a hexadecimal digit.
    return i > first;
}

// The whole text must be a number that fits an int. `count` is written on success alone, so a
// policy field passed straight in keeps its old value when the text is bad.
bool parse_count(std::string_view text, int &count) {
    std::uint64_t value = 0;
    std::string_view rest;
    if (!parse_number(text, value, rest) || !rest.empty() ||
        value > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
        return false;
    }
    count = static_cast<int>(value);
    return true;
}

// A size: a number, then nothing (bytes), k or K, M, or G, as logrotate reads it.
std::string parse_size(std::string_view text, std::uint64_t &size) {
    std::uint64_t value = 0;
    std::string_view unit;
    if (!parse_number(text, value, unit)) {
        return "bad size '" + std::string(text) + "'";
    }
    std::uint64_t scale = 1;
    if (unit == "k" || unit == "K") {
        scale = kib;
    } else if (unit == "M") {
        scale = kib * kib;
    } else if (unit == "G") {
        scale = kib * kib * kib;
    } else if (!unit.empty()) {
        return "bad size '" + std::string(text) + "': the unit is k, M or G";
    }
    // Divides so that the test itself cannot overflow. With G the scale is 1073741824 and the
    // largest number accepted is 17179869183.
    if (value > std::numeric_limits<std::uint64_t>::max() / scale) {
        return "size '" + std::string(text) + "' is too big";
    }
    // 10M becomes 10 * 1048576 = 10485760 bytes, and 0x10k becomes 16 * 1024 = 16384.
    size = value * scale;
    return {};
}

// ~ and ~/... are the running user's home, ~user/... that user's, as glob's
// tilde expansion has them; anything else is left as it is.
std::string expand_tilde(const std::string &path, std::string &error) {
    if (path.empty() || path.front() != '~') {
        return path;
    }
    const auto slash = path.find('/');
    const std::string user = path.substr(1, slash == std::string::npos ? slash : slash - 1);
#ifdef HAVE_NAMES
    // The home comes from the user database by effective uid, not from the HOME variable, so the
    // environment has no say in which file a ~ names.
    const struct passwd *pw = user.empty() ? getpwuid(geteuid()) : getpwnam(user.c_str());
    if (pw != nullptr && pw->pw_dir != nullptr) {
        return std::string(pw->pw_dir) + (slash == std::string::npos ? "" : path.substr(slash));
    }
#endif
    error = user.empty() ? "the running user has no home directory"
                         : "no user " + user + " for " + path;
    return {};
}

// A numeric user or group id that takes up the whole text. The largest 32-bit value is turned away
// because, as a 32-bit id, it is -1, which calls such as chown(2) take to mean no change.
bool parse_id(const std::string &text, unsigned long &id) {
    std::uint64_t value = 0;
    std::string_view rest;
    if (text.empty() || text.front() < '0' || text.front() > '9' ||
        !parse_number(text, value, rest) || !rest.empty() ||
        value >= std::numeric_limits<std::uint32_t>::max()) {
        return false;
    }
    id = static_cast<unsigned long>(value);
    return true;
}

// Names first, then numbers, as logrotate resolves them.
std::string resolve_user(const std::string &name, uid_t &uid) {
#ifdef HAVE_NAMES
    if (const struct passwd *pw = getpwnam(name.c_str())) {
        uid = pw->pw_uid;
        return {};
    }
#endif
    unsigned long id = 0;
    if (!parse_id(name, id)) {
        return "unknown user '" + name + "'";
    }
    uid = static_cast<uid_t>(id);
    return {};
}

// Works as resolve_user does, over the group database. `gid` is left alone when the name cannot be
// resolved.
std::string resolve_group(const std::string &name, gid_t &gid) {
#ifdef HAVE_NAMES
    if (const struct group *gr = getgrnam(name.c_str())) {
        gid = gr->gr_gid;
        return {};
    }
#endif
    unsigned long id = 0;
    if (!parse_id(name, id)) {
        return "unknown group '" + name + "'";
    }
    gid = static_cast<gid_t>(id);
    return {};
}

// compressoptions names a level: -N, --fast or --best.
bool level_syntax(const std::string &option, int &level) {
    // Digits are parsed into `level`, but --fast and --best leave it untouched, as their value
    // depends on a codec that may not be settled yet. The range is not checked here but in
    // resolve_level.
    return option == "--fast" || option == "--best" ||
           (option.size() >= 2 && option[0] == '-' && option[1] >= '0' && option[1] <= '9' &&
            parse_count(std::string_view(option).substr(1), level));
}

// What compressoptions means for the codec the stanza ends up with: the two
// may come in either order, and from the globals or the stanza.
std::string resolve_level(Policy &policy) {
    if (policy.compressoptions.empty()) {
        return {};
    }
    const CodecInfo &codec = codec_info(policy.codec);
    int level = 0;
    // The two words are tested first because level_syntax accepts them too, without setting
    // `level`. The order within the last test matters as well: level_syntax must fill `level`
    // before the range is compared.
    if (policy.compressoptions == "--fast") {
        level = codec.lowest;
    } else if (policy.compressoptions == "--best") {
        level = codec.highest;
    } else if (!level_syntax(policy.compressoptions, level) || level < codec.lowest ||
               level > codec.highest) {
        return policy.compressoptions + " is not one of " + codec.name + "'s levels (" +
               std::to_string(codec.lowest) + " to " + std::to_string(codec.highest) +
               "), for this log's compression";
    }
    policy.level = level;
    return {};
}

// Extensions are patterns too, matched with a * put in front, which is how .rhn-cfg-tmp-* in the
// default list works. With no flags, fnmatch lets * match a leading dot, so .swp catches
// .notes.swp. `name` is the entry's name without its directory.
bool tabooed(const std::string &name, const std::vector<std::string> &extensions,
             const std::vector<std::string> &patterns) {
    const auto hit = [&](const std::string &pattern) {
        return fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
    };
    return std::any_of(extensions.begin(), extensions.end(),
                       [&](const std::string &ext) { return hit("*" + ext); }) ||
           std::any_of(patterns.begin(), patterns.end(), hit);
}

// A record for a file that was read, or for a path that could not be. Its index in Loader::files
// is how Pending and Loader::problem refer to it; `errors` above 0 makes finish drop the file's
// stanzas.
struct FileInfo {
    std::string name;
    int errors = 0;
};

// A closed stanza waiting for finish to decide whether its file counts. `file` is an index and not
// a pointer, since Loader::files grows while files are read.
struct Pending {
    std::size_t file;
    Stanza stanza;
    // finish starts each of its rounds from these, because a round overwrites stanza.patterns with
    // what was left.
    std::vector<std::string> written; // its patterns before duplicates were taken out
};

// Directives that ask for what this program will not do, and why not: an
// error, never silently ignored, since the admin meant them.
struct Refused {
    std::string_view name;
    std::string_view why; // cppcheck-suppress unusedStructMember
};

constexpr std::array refused{
    Refused{"copy", "a copy that leaves the log as it is is not done here: this program copies the "
                    "log and empties it (copytruncate)"},
    Refused{"nocopytruncate",
            "this program rotates only by copying the log and emptying it in place (copytruncate)"},
    Refused{
        "renamecopy",
        "renaming the log is not done here: this program copies the log and empties it in place"},
    Refused{"mail", "logs are not mailed here (a preremove script can do it)"},
    Refused{"mailfirst", "logs are not mailed here (a postrotate script can do it)"},
    Refused{"maillast", "logs are not mailed here (a preremove script can do it)"},
    Refused{"shred", "old generations are not shredded here, only removed"},
    Refused{"shredcycles", "old generations are not shredded here, only removed"},
    Refused{"start", "numbered generations always start at 1 here"},
    Refused{"minage", "not supported here (maxage is)"},
    Refused{"addextension", "not supported here (extension is)"},
    Refused{"createolddir", "olddir is not created here: make it beforehand"},
};

struct Loader;
using Handler = std::string (*)(Loader &, Policy &, const Args &);
// `stanza` and `global` name the one place where a directive may stand; Loader::directive reports
// the other place as an error.
enum class Scope { anywhere, stanza, global };

// The handler returns "" or what is wrong, and Loader::directive reports that at the directive's
// line. A handler may have changed the policy before it fails; the file is then in error and its
// stanzas are dropped.
struct Directive {
    std::string_view name;
    Scope scope;
    Handler handle;
};

// Declared ahead because Loader::directive calls it, while the handlers in the table it searches
// need Loader to be complete.
const Directive *find_directive(std::string_view name);

using Identity = std::pair<dev_t, ino_t>;

// The reading's state, shared by its functions and the directive table: a
// parser's working memory, not an interface to hide.
// NOLINTBEGIN(misc-non-private-member-variables-in-classes)
struct Loader {
    // The caller's result, which must outlive the Loader. Notes are added while reading; stanzas
    // and failed_files are filled by finish.
    Configuration &out;
    // Not reset between files: a global directive holds for stanzas opened after it, in this file
    // and in those read later. One in an included file goes on holding in the including file.
    Policy globals{};
    // What a directive that is out of place changes, so that it changes
    // nothing (a script outside a stanza is still read to its endscript).
    Policy scratch{};
    // The lists that load tests directory entries against. They carry over from file to file, as
    // tabooext and taboopat change them in place.
    std::vector<std::string> taboo_extensions = default_taboo_extensions();
    std::vector<std::string> taboo_patterns{};
    // Device and inode of the files read so far, so that a file reached under two names is parsed
    // once.
    std::set<Identity> seen{};
    // The files being parsed now, outermost first: the chain of includes that leads to the current
    // line. It tells a file that includes itself from one that was merely read before.
    std::vector<Identity> reading{};
    std::vector<FileInfo> files{};
    std::vector<Pending> pending{};

    // Where the line being read is, for the handlers that need it.
    std::size_t file = 0;
    int line = 0;
    // Set by a script directive: the lines up to endscript go into it.
    Script *script = nullptr;
    // The directive that opened the script and its line below, kept for the error that
    // FileParse::end reports when no endscript comes.
    std::string script_name{};
    int script_line = 0;

    // Counting the error is what makes finish treat the file as failed; adding to out.errors alone
    // would not keep its stanzas out.
    void problem(std::size_t in, int at, std::string_view directive, std::string message) {
        ++files[in].errors;
        out.errors.push_back({files[in].name, at, std::string(directive), std::move(message)});
    }

    std::size_t add_file(const std::string &name) {
        files.push_back({name, 0});
        return files.size() - 1;
    }

    void load(const std::string &path);
    void include(const std::string &path);
    void read_file(const std::string &path, const Source &source);
    void parse(std::size_t in, std::string_view text);
    bool directive(std::string_view text, Policy &target, bool in_stanza);
    void finish();
};
// NOLINTEND(misc-non-private-member-variables-in-classes)

// A file named on the command line or included: each file is its own unit,
// and its problems are its own.
void Loader::read_file(const std::string &path, const Source &source) {
    const Identity id{source.dev, source.ino};
    // A file can be reached both by name and through a directory, so meeting it again is a note
    // and not an error. The id goes into `seen` before parsing, so this holds for a file still
    // being read too.
    if (seen.contains(id)) {
        out.notes.push_back(path + ": read already; skipped");
        return;
    }
    seen.insert(id);
    const std::size_t in = add_file(path);
    // Paths from the text later go to C functions through c_str(), where a NUL would cut them
    // short.
    if (source.text.find('\0') != std::string::npos) {
        problem(in, 0, {}, "holds a NUL byte: not a configuration file");
        return;
    }
    reading.push_back(id);
    // parse overwrites both for the inner file. They are put back so that the including file's
    // remaining lines, and a problem its include directive reports, carry the right place.
    const std::size_t outer_file = file;
    const int outer_line = line;
    parse(in, source.text);
    file = outer_file;
    line = outer_line;
    reading.pop_back();
}

// What read_source says of a path, for a problem that names the path
// already.
std::string of_itself(const std::string &path, const std::string &why) {
    // "/etc/a.conf: Permission denied" becomes "Permission denied", and "/etc/a.conf is a symbolic
    // link" becomes "it is a symbolic link". A `why` that starts with something else is returned
    // unchanged.
    if (why.compare(0, path.size() + 2, path + ": ") == 0) {
        return why.substr(path.size() + 2);
    }
    if (why.compare(0, path.size() + 1, path + " ") == 0) {
        return "it" + why.substr(path.size());
    }
    return why;
}

// Reads a file, or the entries of a directory in sorted order without going down into
// subdirectories. A path that cannot be read still gets a record in `files`, so that finish lists
// it as failed. The taboo lists apply to a directory's entries, not to a file named outright.
void Loader::load(const std::string &path) {
    Source source;
    const std::string why = read_source(path, source);
    if (!why.empty() || source.kind == Source::Kind::other) {
        problem(add_file(path), 0, {},
                why.empty() ? "not a regular file or a directory" : of_itself(path, why));
        return;
    }
    if (source.kind == Source::Kind::file) {
        read_file(path, source);
        return;
    }
    // `path` cannot be empty here, as read_source would have failed to open it.
    const std::string dir = path.back() == '/' ? path : path + "/";
    for (const std::string &name : source.entries) {
        const std::string entry = dir + name;
        // Tested before the entry is opened, so a taboo file with the wrong owner or mode gives a
        // note and not an error. The lists are consulted afresh for each entry, so a tabooext in
        // one file affects the entries after it.
        if (tabooed(name, taboo_extensions, taboo_patterns)) {
            out.notes.push_back(entry + ": skipped, its name is on the taboo list");
            continue;
        }
        Source inner;
        const std::string inner_why = read_source(entry, inner);
        if (!inner_why.empty()) {
            problem(add_file(entry), 0, {}, of_itself(entry, inner_why));
        } else if (inner.kind == Source::Kind::file) {
            read_file(entry, inner);
        } else {
            out.notes.push_back(entry + ": skipped, not a regular file");
        }
    }
}

// An include is the including file's directive: what is wrong with the
// named path itself is the including file's error; what is wrong inside the
// files it names is theirs.
void Loader::include(const std::string &path) {
    const std::size_t in = file;
    const int at = line;
    Source source;
    const std::string why = read_source(path, source);
    if (!why.empty()) {
        problem(in, at, "include", why);
        return;
    }
    if (source.kind == Source::Kind::other) {
        problem(in, at, "include", path + " is not a regular file or a directory");
        return;
    }
    // Must come before read_file, whose `seen` test would let the loop pass with a mere note.
    // Directories are not tested: if one holds the including file, that entry is skipped with the
    // note.
    if (source.kind == Source::Kind::file &&
        std::find(reading.begin(), reading.end(), Identity{source.dev, source.ino}) !=
            reading.end()) {
        problem(in, at, "include", path + " is being read already: it would include itself");
        return;
    }
    // A file's text is already in hand. A directory goes to load, which lists it again and applies
    // the taboo lists.
    if (source.kind == Source::Kind::file) {
        read_file(path, source);
    } else {
        load(path);
    }
    file = in;
    line = at;
}

// Handles one directive: its name, its words, a } at the end, the refused names, then the table.
// Returns true when the line also closed the stanza, which the caller must then do. Problems are
// recorded in the Loader, not returned.
bool Loader::directive(std::string_view text, Policy &target, bool in_stanza) {
    std::size_t i = 0;
    // The name ends at a blank or an =, so size 10M, size=10M and size = 10M all give the name
    // size and the one word 10M.
    while (i < text.size() && !is_blank(text[i]) && text[i] != '=') {
        ++i;
    }
    const std::string_view name = text.substr(0, i);
    std::string_view rest = trim_start(text.substr(i));
    if (!rest.empty() && rest.front() == '=') {
        rest = trim_start(rest.substr(1));
    }
    std::vector<Word> words;
    if (std::string why = split_words(rest, words); !why.empty()) {
        problem(file, line, name, why);
        return false;
    }
    bool closes = false;
    // Reported, but still taken as the closing brace; otherwise the lines after it would be read
    // as part of this stanza and give errors of their own. A quoted "}" stays an argument.
    if (in_stanza && !words.empty() && !words.back().quoted && words.back().text == "}") {
        problem(file, line, name, "} must be on a line of its own");
        words.pop_back();
        closes = true;
    }
    Args args;
    std::transform(words.begin(), words.end(), std::back_inserter(args),
                   [](Word &word) { return std::move(word.text); });

    const auto *const no = std::find_if(refused.begin(), refused.end(),
                                        [&](const Refused &r) { return r.name == name; });
    if (no != refused.end()) {
        problem(file, line, name, std::string(no->why));
        return closes;
    }
    const Directive *known = find_directive(name);
    if (known == nullptr) {
        problem(file, line, name, "unknown directive");
        return closes;
    }
    Policy *into = &target;
    if (known->scope == Scope::stanza && !in_stanza) {
        problem(file, line, name, "belongs inside a log's { }");
        into = &scratch;
    } else if (known->scope == Scope::global && in_stanza) {
        problem(file, line, name, "not allowed inside a log's { }");
        // The handler is not run here, even on `scratch`: the global directives change the Loader
        // itself, which a spare policy would not shield.
        return closes;
    }
    if (std::string why = known->handle(*this, *into, args); !why.empty()) {
        problem(file, line, name, why);
    }
    return closes;
}

// One file's reading: where in it the line is (before any stanza, among a
// stanza's paths, inside its braces) and the stanza being read. An include
// reads another file in the middle of this one, with a reading of its own.
class FileParse {
  public:
    FileParse(Loader &loader, std::size_t file) : l(loader), in(file) {}

    void line(std::string_view raw) {
        // Comes before blank lines and # lines are dropped, because a script keeps them: in a
        // script, #!/bin/sh is a line like the others.
        if (l.script != nullptr) {
            script_line(raw);
            return;
        }
        const std::string_view content = trim_start(raw);
        if (content.empty() || content.front() == '#') {
            return;
        }
        switch (where) {
        case Where::global:
            global_line(content);
            break;
        case Where::paths:
            path_line(content);
            break;
        case Where::stanza:
            stanza_line(content);
            break;
        }
    }

    // What the end of the file leaves open.
    void end() {
        // Tested first, since a script inside a stanza leaves the stanza open too and one error is
        // enough. l.script is cleared because it may point into `stanza`, which goes when this
        // object does.
        if (l.script != nullptr) {
            l.problem(in, l.script_line, l.script_name, "no endscript before the end of the file");
            l.script = nullptr;
        } else if (where == Where::paths) {
            l.problem(in, stanza.line, {}, "log paths with no { after them");
        } else if (where == Where::stanza) {
            l.problem(in, stanza.line, {}, "the { of this log is never closed by a }");
        }
    }

  private:
    enum class Where { global, paths, stanza };
    Loader &l;
    std::size_t in;
    Where where = Where::global;
    // Gathered over many lines, from the first path to the }. While a script is read,
    // Loader::script may point into its policy, so it must stay in place until then.
    Stanza stanza;
    bool stanza_failed = false; // already reported: no second error for it

    void problem(std::string_view directive, std::string message) {
        l.problem(in, l.line, directive, std::move(message));
    }

    // A script's lines are its own, up to endscript, whatever they hold.
    void script_line(std::string_view raw) {
        constexpr std::string_view end_word = "endscript";
        const std::string_view content = trim_start(raw);
        // endscript must stand as a word: a line starting with endscripts or endscript; is script
        // text. Text after the word is reported, but the script ends all the same.
        if (content.substr(0, end_word.size()) == end_word &&
            (content.size() == end_word.size() || is_blank(content[end_word.size()]))) {
            if (!is_blank_line(content.substr(end_word.size()))) {
                problem("endscript", "text after endscript");
            }
            l.script = nullptr;
            return;
        }
        // The line goes in with its indentation, and gets back the newline that parse cut off.
        l.script->text.append(raw);
        l.script->text += '\n';
    }

    void global_line(std::string_view content) {
        const char first = content.front();
        if (starts_path(first)) {
            where = Where::paths;
            // The stanza is reported by the line of its first path, even when more path lines or
            // the { come further down.
            stanza.file = l.files[in].name;
            stanza.line = l.line;
            path_line(content);
        } else if (first == '{') {
            // Opens a stanza without a path so that its directives are still checked and its }
            // finds a match. stanza_failed keeps close_stanza from reporting the missing path a
            // second time.
            problem({}, "a { with no log path before it");
            stanza.line = l.line;
            stanza_failed = true;
            open_stanza();
            after_brace(content.substr(1));
        } else if (first == '}') {
            problem({}, "a } with no { before it");
        } else if (is_letter(first)) {
            l.directive(content, l.globals, false);
        } else {
            problem({}, "a line must start with a directive or a log's path");
        }
    }

    void stanza_line(std::string_view content) {
        const char first = content.front();
        if (first == '}') {
            close_brace(content.substr(1));
        } else if (starts_path(first)) {
            problem({}, "a log's path inside another's { } (is a } missing?)");
        } else if (first == '{') {
            problem({}, "a { inside a log's { }");
        } else if (!is_letter(first)) {
            problem({}, "a line must start with a directive");
        } else if (l.directive(content, stanza.policy, true)) {
            close_stanza();
        }
    }

    void path_line(std::string_view content) {
        std::vector<Word> words;
        // Goes on with the words split before the mistake, so that a { among them still opens the
        // stanza.
        if (std::string why = split_words(content, words); !why.empty()) {
            problem({}, why);
        }
        for (const Word &word : words) {
            // A brace counts when it is a word of its own; in /var/log/a{ it belongs to the name.
            // word.end is an offset into `content`, the same text that was split, so the cut falls
            // just after the brace.
            if (!word.quoted && (word.text == "{" || word.text == "{}")) {
                open_stanza();
                if (word.text == "{}") {
                    close_brace(content.substr(word.end));
                } else {
                    after_brace(content.substr(word.end));
                }
                return;
            }
            // A directive between the paths and the { ends up here too, hence the hint in the
            // message. The loop goes on so that other bad words on the line are reported as well.
            if (word.text.empty() || (word.text.front() != '/' && word.text.front() != '~')) {
                problem({}, "'" + word.text +
                                "' is not an absolute path (nor a directive: a "
                                "log's paths end with a {)");
                stanza_failed = true;
                continue;
            }
            stanza.patterns.push_back(word.text);
        }
    }

    // The rest of a line after its {: nothing, a }, or a directive.
    void after_brace(std::string_view rest) {
        rest = trim_start(rest);
        if (rest.empty()) {
            return;
        }
        // For /var/log/a { daily the rest is daily, read as the stanza's first directive.
        if (rest.front() == '}') {
            close_brace(rest.substr(1));
        } else if (l.directive(rest, stanza.policy, true)) {
            close_stanza();
        }
    }

    void close_brace(std::string_view after) {
        if (!is_blank_line(after)) {
            problem({}, "text after }");
        }
        close_stanza();
    }

    void open_stanza() {
        // A copy of the globals as they stand at the {: a global directive read later does not
        // change this stanza.
        stanza.policy = l.globals;
        where = Where::stanza;
    }

    void close_stanza() {
        // Runs before the stanza is moved away, and for a stanza without a usable path as well, so
        // that its options are still checked.
        if (std::string why = resolve_level(stanza.policy); !why.empty()) {
            problem("compressoptions", why);
        }
        if (stanza.patterns.empty() && !stanza_failed) {
            l.problem(in, stanza.line, {}, "a { } with no log path before it");
        } else if (!stanza.patterns.empty()) {
            // Must be copied before the next line moves the stanza and its patterns away.
            std::vector<std::string> written = stanza.patterns;
            l.pending.push_back({in, std::move(stanza), std::move(written)});
        }
        // Starts the next stanza with no paths, scripts or error mark left over from this one.
        stanza = Stanza{};
        stanza_failed = false;
        where = Where::global;
    }
};

void Loader::parse(std::size_t in, std::string_view text) {
    file = in;
    // No outer script needs saving: while one is open, lines go to script_line and cannot reach an
    // include.
    script = nullptr;
    line = 0;
    FileParse reading_of(*this, in);
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view raw = text.substr(0, end);
        // A last line without a newline is taken whole, and a text that ends in a newline gives no
        // extra empty line.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++line;
        reading_of.line(raw);
    }
    reading_of.end();
}

// Two stanzas naming one path: the later one's file is in error, unless the
// later stanza says ignoreduplicates and leaves the path to the first. Files
// in error name nothing, so this runs again until no new file fails.
void Loader::finish() {
    std::vector<bool> failed(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        failed[i] = files[i].errors > 0;
    }
    std::vector<Problem> duplicates;
    // Each round starts with nothing claimed and skips the files failed so far. Say file 1 names
    // /x, file 2 names /x and /y, and file 3 names /y with ignoreduplicates. Round 1 fails file 2
    // and takes /y from file 3; round 2 skips file 2, so file 3 gets /y back. Files are added to
    // `failed` and not taken out, so the loop ends.
    for (bool again = true; again;) {
        again = false;
        std::set<std::string> claimed;
        std::vector<bool> now_failed = failed;
        std::vector<Problem> found;
        for (Pending &p : pending) {
            if (failed[p.file]) {
                continue;
            }
            std::vector<std::string> kept;
            for (const std::string &pattern : p.written) {
                // Patterns are compared as written, before ~ and wildcards are expanded; overlaps
                // that show up in matching are left to expand. A path named twice in one stanza is
                // a duplicate too.
                if (claimed.insert(pattern).second) {
                    kept.push_back(pattern);
                } else if (!p.stanza.policy.ignoreduplicates) {
                    found.push_back({files[p.file].name,
                                     p.stanza.line,
                                     {},
                                     "duplicate log entry for " + pattern});
                    // Goes into now_failed and not `failed`, so that the whole round works from
                    // one fixed list.
                    now_failed[p.file] = true;
                }
            }
            p.stanza.patterns = std::move(kept);
        }
        if (now_failed != failed) {
            // Report each file's duplicates as first found.
            for (const Problem &dup : found) {
                const auto same_file = [&](const Problem &d) { return d.file == dup.file; };
                if (std::none_of(duplicates.begin(), duplicates.end(), same_file)) {
                    duplicates.push_back(dup);
                }
            }
            failed = std::move(now_failed);
            again = true;
        }
    }
    // Added directly and not through problem(), as `failed` already marks these files.
    out.errors.insert(out.errors.end(), duplicates.begin(), duplicates.end());
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (failed[i]) {
            out.failed_files.push_back(files[i].name);
        }
    }
    for (Pending &p : pending) {
        // A stanza that lost all its paths to earlier ones through ignoreduplicates has nothing
        // left to rotate and is dropped without an error.
        if (!failed[p.file] && !p.stanza.patterns.empty()) {
            out.stanzas.push_back(std::move(p.stanza));
        }
    }
}

// --- The directives -------------------------------------------------------

std::string none(const Args &args) {
    // Returns "" or a message, the same form as a handler, so that a handler can return the result
    // as its own.
    return args.empty() ? std::string() : "takes no argument";
}

std::string one(const Args &args) {
    if (args.empty()) {
        return "needs an argument";
    }
    return args.size() == 1 ? std::string() : "takes one argument";
}

// The criterion is set before the arguments are checked; a message still puts the file in error.
// When several criteria are given, the last one read wins.
std::string set_criterion(Policy &p, const Args &args, Criterion criterion) {
    p.criterion = criterion;
    return none(args);
}

std::string set_size(const Args &args, std::uint64_t &size) {
    if (std::string why = one(args); !why.empty()) {
        return why;
    }
    return parse_size(args[0], size);
}

// Parses into a local first, so a bad value leaves the option as it was, unset if it had not been
// given.
std::string set_optional_size(const Args &args, std::optional<std::uint64_t> &size) {
    std::uint64_t value = 0;
    std::string why = set_size(args, value);
    if (why.empty()) {
        size = value;
    }
    return why;
}

// `what` begins the message. `name` is written on success alone.
std::string set_name(const Args &args, std::string &name, const char *what) {
    if (std::string why = one(args); !why.empty()) {
        return why;
    }
    if (args[0].empty() || args[0].find('/') != std::string::npos) {
        return std::string(what) + " must be a non-empty name without /";
    }
    name = args[0];
    return {};
}

std::string start_script(Loader &loader, Policy &p, Script Policy::*which, const Args &args,
                         const char *name) {
    Script &script = p.*which;
    script = Script{{}, loader.files[loader.file].name, loader.line + 1};
    loader.script = &script;
    loader.script_name = name;
    loader.script_line = loader.line;
    // An argument is an error, but the script is open by now, so its lines are not taken for
    // directives.
    return args.empty() ? std::string()
                        : "the script starts on the line after " + std::string(name) +
                              ", which stands alone";
}

std::string set_taboo(std::vector<std::string> &list, const Args &args) {
    if (args.empty()) {
        return "needs a list";
    }
    std::vector<std::string> items;
    bool append = false;
    // A + before the first item means add to the list. tabooext + .orig,.tmp and tabooext +.orig
    // .tmp both add .orig and .tmp; the lone + gives no item of its own.
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (i == 0 && !arg.empty() && arg.front() == '+') {
            append = true;
            arg.remove_prefix(1);
        }
        // Items are separated by commas as well as blanks.
        while (!arg.empty()) {
            const auto comma = arg.find(',');
            const std::string_view item = arg.substr(0, comma);
            if (!item.empty()) {
                items.emplace_back(item);
            }
            arg.remove_prefix(comma == std::string_view::npos ? arg.size() : comma + 1);
        }
    }
    // Without a + the new items replace the list, built-in defaults included. An empty quoted word
    // therefore leaves the list empty.
    if (!append) {
        list.clear();
    }
    list.insert(list.end(), items.begin(), items.end());
    return {};
}

// Each row ties a name to its scope and handler. The handlers capture nothing, so they turn into
// plain function pointers and the table can be constexpr; what they change reaches them as the
// Loader and the Policy.
constexpr std::array directives{
    Directive{"hourly", Scope::anywhere,
              [](Loader &, Policy &p, const Args &a) {
                  return set_criterion(p, a, Criterion::hourly);
              }},
    Directive{"daily", Scope::anywhere,
              [](Loader &, Policy &p, const Args &a) {
                  return set_criterion(p, a, Criterion::daily);
              }},
    Directive{"weekly", Scope::anywhere,
              [](Loader &, Policy &p, const Args &a) {
                  p.criterion = Criterion::weekly;
                  // Put back to 0 first, so that a plain weekly in a stanza undoes the day set by
                  // a global weekly 3.
                  p.weekday = 0;
                  if (a.empty()) {
                      return std::string();
                  }
                  if (a.size() > 1 || a[0].size() != 1 || a[0][0] < '0' || a[0][0] > '7') {
                      return std::string("the weekday is 0 (Sunday) to 6, or 7 for every 7 days");
                  }
                  // The test above left one character from 0 to 7, so the subtraction gives its
                  // number: '3' - '0' is 3.
                  p.weekday = a[0][0] - '0';
                  return std::string();
              }},
    Directive{"monthly", Scope::anywhere,
              [](Loader &, Policy &p, const Args &a) {
                  return set_criterion(p, a, Criterion::monthly);
              }},
    Directive{"yearly", Scope::anywhere,
              [](Loader &, Policy &p, const Args &a) {
                  return set_criterion(p, a, Criterion::yearly);
              }},
    Directive{"size", Scope::anywhere,
              [](Loader &, Policy &p, const Args &a) {
                  // size is a criterion of its own and replaces a daily or weekly read before it,
                  // whereas minsize and maxsize leave the criterion alone.
                  p.criterion = Criterion::size;
                  return set_size(a, p.size);
              }},
    Directive{"minsize", Scope::anywhere,
              [](Loader &, Policy &p, const Args &a) { return set_optional_size(a, p.minsize); }},
    Directive{"maxsize", Scope::anywhere,
              [](Loader &, Policy &p, const Args &a) { return set_optional_size(a, p.maxsize); }},
    Directive{"rotate", Scope::anywhere,
              [](Loader &, Policy &p, const Args &a) {
                  if (std::string why = one(a); !why.empty()) {
                      return why;
                  }
                  // Tested apart because parse_count takes no sign.
                  if (a[0] == "-1") {
                      p.rotate = -1;
                      return std::string();
                  }
                  if (!parse_count(a[0], p.rotate)) {
                      return "bad count '" + a[0] + "' (a number, or -1 to keep all)";
                  }
                  return std::string();
              }},
    Directive{"maxage", Scope::anywhere,
              [](Loader &, Policy &p, const Args &a) {
                  if (std::string why = one(a); !why.empty()) {
                      return why;
                  }
                  int days = 0;
                  if (!parse_count(a[0], days)) {
                      return "bad number of days '" + a[0] + "'";
                  }
                  p.maxage = days;
                  return std::string();
              }},
    Directive{"missingok", Scope::anywhere,
              [](Loader &, Policy &p, const Args &a) {
                  p.missingok = true;
                  return none(a);
              }},
    Directive{"nomissingok", Scope::anywhere,
              [](Loader &, Policy &p, const Args &a) {
                  p.missingok = false;
                  return none(a);
              }},
    Directive{"ifempty", Scope::anywhere,
              [](Loader &, Policy &p, const Args &a) {
                  p.ifempty = true;
                  return none(a);
              }},
    Directive{"notifempty", Scope::anywhere,
              [](Loader &, Policy &p, const Args &a) {
                  p.ifempty = false;
                  return none(a);
              }},
    Directive{"compress", Scope::anywhere,
              [](Loader &, Policy &p, const Args &a) {
                  p.compress = true;
                  return none(a);
              }},
    Directive{"nocompress", Scope::anywhere,
              [](Loader &, Policy &p, const Args &a) {
                  p.compress = false;
                  return none(a);
              }},
    Directive{"delaycompress", Scope::anywhere,
              [](Loader &, Policy &p, const Args &a) {
                  p.delaycompress = true;
                  return none(a);
              }},
    Directive{"nodelaycompress", Scope::anywhere,
              [](Loader &, Policy &p, const Args &a) {
                  p.delaycompress = false;
                  return none(a);
              }},
    Directive{"compresscmd", Scope::anywhere,
              [](Loader &, Policy &p, const Args &a) {
                  if (std::string why = one(a); !why.empty()) {
                      return why;
                  }
                  const std::string &cmd = a[0];
                  const auto slash = cmd.find_last_of('/');
                  const std::string base = slash == std::string::npos ? cmd : cmd.substr(slash + 1);
                  // A path with a slash that is not at the front, such as bin/gzip, would depend
                  // on the working directory.
                  if (slash != std::string::npos && cmd.front() != '/') { // never empty here
                      return cmd + ": give the command bare or as an absolute path";
                  }
                  // The command's last part does no more than pick the codec, so zstd and
                  // /usr/bin/zstd mean the same.
                  for (const Codec codec : {Codec::gzip, Codec::zstd, Codec::xz}) {
                      if (base == codec_info(codec).name) {
                          p.codec = codec;
                          return std::string();
                      }
                  }
                  return cmd + ": only gzip, zstd or xz, which this program writes itself";
              }},
    Directive{"uncompresscmd", Scope::anywhere,
              [](Loader &, Policy &, const Args &a) {
                  // Only mailing uncompresses; nothing here does.
                  return one(a);
              }},
    Directive{"compressext", Scope::anywhere,
              [](Loader &, Policy &p, const Args &a) {
                  std::string ext;
                  std::string why = set_name(a, ext, "the extension");
                  if (why.empty()) {
                      p.compressext = ext;
                  }
                  return why;
              }},
    Directive{"compressoptions", Scope::anywhere,
              [](Loader &, Policy &p, const Args &a) {
                  if (a.size() != 1) {
                      return std::string("takes one option: a level such as -9, or --fast or "
                                         "--best");
                  }
                  int level = 0;
                  // `level` is thrown away: this checks the form alone, and resolve_level works
                  // out the value once the codec is settled at the stanza's end.
                  if (!level_syntax(a[0], level)) {
                      return a[0] + ": only a compression level (such as -9, --fast or --best) "
                                    "is understood here";
                  }
                  p.compressoptions = a[0];
                  return std::string();
              }},
    Directive{"dateext", Scope::anywhere,
              [](Loader &, Policy &p, const Args &a) {
                  p.dateext = true;
                  return none(a);
              }},
    Directive{"nodateext", Scope::anywhere,
              [](Loader &, Policy &p, const Args &a) {
                  p.dateext = false;
                  return none(a);
              }},
    Directive{"dateformat", Scope::anywhere,
              [](Loader &, Policy &p, const Args &a) {
                  if (std::string why = one(a); !why.empty()) {
                      return why;
                  }
                  // Checked here so that a bad format is reported at its own line and the policy
                  // keeps the format it had.
                  if (std::string why = check_date_format(a[0]); !why.empty()) {
                      return a[0] + ": " + why;
                  }
                  p.dateformat = a[0];
                  return std::string();
              }},
    Directive{"dateyesterday", Scope::anywhere,
              [](Loader &, Policy &p, const Args &a) {
                  p.dateyesterday = true;
                  return none(a);
              }},
    Directive{"datehourago", Scope::anywhere,
              [](Loader &, Policy &p, const Args &a) {
                  p.datehourago = true;
                  return none(a);
              }},
    Directive{"extension", Scope::anywhere,
              [](Loader &, Policy &p, const Args &a) {
                  return set_name(a, p.extension, "the extension");
              }},
    Directive{"olddir", Scope::anywhere,
              [](Loader &, Policy &p, const Args &a) {
                  if (std::string why = one(a); !why.empty()) {
                      return why;
                  }
                  // An empty name is what noolddir stores, so olddir "" is turned away rather than
                  // read as its opposite.
                  if (a[0].empty()) {
                      return std::string("needs a directory");
                  }
                  p.olddir = a[0];
                  return std::string();
              }},
    Directive{"noolddir", Scope::anywhere,
              [](Loader &, Policy &p, const Args &a) {
                  p.olddir.clear();
                  return none(a);
              }},
    Directive{"su", Scope::anywhere,
              [](Loader &, Policy &p, const Args &a) {
                  if (a.size() != 2) {
                      return std::string("takes a user and a group");
                  }
                  // Filled on the side and stored once both names resolve, so the policy cannot
                  // end up with a new user and an old group.
                  RunAs who{a[0], a[1], 0, 0};
                  if (std::string why = resolve_user(a[0], who.uid); !why.empty()) {
                      return why;
                  }
                  if (std::string why = resolve_group(a[1], who.gid); !why.empty()) {
                      return why;
                  }
                  p.su = who;
                  return std::string();
              }},
    Directive{"create", Scope::anywhere,
              [](Loader &, Policy &, const Args &a) {
                  // Under copytruncate the log stays where it is, so there is
                  // nothing to create; the arguments are still checked, as a
                  // mistake in them is a mistake in the file.
                  std::size_t i = 0;
                  constexpr std::uint64_t max_mode = 07777;
                  // A first argument that starts with a digit is taken as the mode, so a numeric
                  // owner needs a mode before it, as in create 640 0 0.
                  if (!a.empty() && !a[0].empty() && a[0].front() >= '0' && a[0].front() <= '9') {
                      std::uint64_t mode = 0;
                      std::string_view rest;
                      // The 0 put in front makes parse_number read octal: 640 is read as 0640,
                      // which is 416. `rest` is not looked at, so this digit test is what turns
                      // away 688, of which parse_number would read just the 6.
                      const bool octal = a[0].find_first_not_of("01234567") == std::string::npos;
                      if (!octal || !parse_number("0" + a[0], mode, rest) || mode > max_mode) {
                          return "bad mode '" + a[0] + "'";
                      }
                      i = 1;
                  }
                  // `i` is 1 after a mode and 0 without one, so an owner and a group may follow in
                  // either case.
                  if (a.size() > i + 2) {
                      return std::string("takes a mode, an owner and a group, no more");
                  }
                  uid_t uid = 0;
                  gid_t gid = 0;
                  if (a.size() > i) {
                      if (std::string why = resolve_user(a[i], uid); !why.empty()) {
                          return why;
                      }
                  }
                  if (a.size() > i + 1) {
                      return resolve_group(a[i + 1], gid);
                  }
                  return std::string();
              }},
    Directive{"nocreate", Scope::anywhere,
              [](Loader &, Policy &, const Args &a) { return none(a); }},
    Directive{"copytruncate", Scope::anywhere,
              [](Loader &, Policy &, const Args &a) {
                  // How this program always rotates.
                  return none(a);
              }},
    Directive{"sharedscripts", Scope::anywhere,
              [](Loader &, Policy &p, const Args &a) {
                  p.sharedscripts = true;
                  return none(a);
              }},
    Directive{"nosharedscripts", Scope::anywhere,
              [](Loader &, Policy &p, const Args &a) {
                  p.sharedscripts = false;
                  return none(a);
              }},
    Directive{"ignoreduplicates", Scope::anywhere,
              [](Loader &, Policy &p, const Args &a) {
                  p.ignoreduplicates = true;
                  return none(a);
              }},
    Directive{"allowhardlink", Scope::anywhere,
              [](Loader &, Policy &p, const Args &a) {
                  p.allowhardlink = true;
                  return none(a);
              }},
    Directive{"noallowhardlink", Scope::anywhere,
              [](Loader &, Policy &p, const Args &a) {
                  p.allowhardlink = false;
                  return none(a);
              }},
    // Asking for nothing this program would do anyway.
    Directive{"nomail", Scope::anywhere, [](Loader &, Policy &, const Args &a) { return none(a); }},
    Directive{"noshred", Scope::anywhere,
              [](Loader &, Policy &, const Args &a) { return none(a); }},
    Directive{"nocopy", Scope::anywhere, [](Loader &, Policy &, const Args &a) { return none(a); }},
    Directive{"norenamecopy", Scope::anywhere,
              [](Loader &, Policy &, const Args &a) { return none(a); }},
    Directive{"nocreateolddir", Scope::anywhere,
              [](Loader &, Policy &, const Args &a) { return none(a); }},
    Directive{"firstaction", Scope::stanza,
              [](Loader &l, Policy &p, const Args &a) {
                  return start_script(l, p, &Policy::firstaction, a, "firstaction");
              }},
    Directive{"prerotate", Scope::stanza,
              [](Loader &l, Policy &p, const Args &a) {
                  return start_script(l, p, &Policy::prerotate, a, "prerotate");
              }},
    Directive{"postrotate", Scope::stanza,
              [](Loader &l, Policy &p, const Args &a) {
                  return start_script(l, p, &Policy::postrotate, a, "postrotate");
              }},
    Directive{"lastaction", Scope::stanza,
              [](Loader &l, Policy &p, const Args &a) {
                  return start_script(l, p, &Policy::lastaction, a, "lastaction");
              }},
    Directive{"preremove", Scope::stanza,
              [](Loader &l, Policy &p, const Args &a) {
                  return start_script(l, p, &Policy::preremove, a, "preremove");
              }},
    Directive{"endscript", Scope::anywhere,
              [](Loader &, Policy &, const Args &) {
                  // Reached when no script is open; an endscript that ends one is taken by
                  // FileParse::script_line before it gets this far.
                  return std::string("no script before it to end");
              }},
    Directive{"include", Scope::global,
              [](Loader &l, Policy &, const Args &a) {
                  if (std::string why = one(a); !why.empty()) {
                      return why;
                  }
                  std::string why;
                  const std::string path = expand_tilde(a[0], why);
                  if (!why.empty()) {
                      return why;
                  }
                  // Tested after the ~ is expanded, so ~/more.conf passes when the home directory
                  // is absolute.
                  if (path.empty() || path.front() != '/') {
                      return a[0] + " is not an absolute path";
                  }
                  // include records its own problems, so "" is returned below even when it failed;
                  // a message here would report the same thing twice.
                  l.include(path);
                  return std::string();
              }},
    Directive{"tabooext", Scope::global,
              [](Loader &l, Policy &, const Args &a) { return set_taboo(l.taboo_extensions, a); }},
    Directive{"taboopat", Scope::global,
              [](Loader &l, Policy &, const Args &a) { return set_taboo(l.taboo_patterns, a); }},
};

const Directive *find_directive(std::string_view name) {
    const auto *const it = std::find_if(directives.begin(), directives.end(),
                                        [&](const Directive &d) { return d.name == name; });
    // to_address gives a plain pointer also where the library makes the array's iterator a class.
    return it == directives.end() ? nullptr : std::to_address(it);
}

} // namespace

std::string to_text(const Problem &problem) {
    // Gives texts such as /etc/a.conf:12: size: bad size 'x', without the number when the line is
    // 0 and without the directive when there is none.
    std::string text = problem.file;
    if (problem.line > 0) {
        text += ":" + std::to_string(problem.line);
    }
    if (!problem.directive.empty()) {
        text += ": " + problem.directive;
    }
    return text + ": " + problem.message;
}

const std::vector<std::string> &default_taboo_extensions() {
    // Built on the first call and shared by later ones. The Loader takes a copy, so a tabooext
    // does not change the defaults.
    static const std::vector<std::string> extensions{
        ",v",         ".bak",      ".cfsaved",  ".disabled",      ".dpkg-bak", ".dpkg-del",
        ".dpkg-dist", ".dpkg-new", ".dpkg-old", ".rhn-cfg-tmp-*", ".rpmnew",   ".rpmorig",
        ".rpmsave",   ".swp",      ".ucf-dist", ".ucf-new",       ".ucf-old",  "~"};
    return extensions;
}

// Opens the path once and checks the descriptor, so what is checked is what gets read. Returns ""
// or a message that begins with the path, a form of_itself relies on. Something that is neither
// file nor directory returns "" with Kind::other, so callers must look at the kind as well.
std::string read_source(const std::string &path, Source &source) {
    // O_NONBLOCK: a pipe put where a file was expected must not hang the run.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd == -1) {
        // O_NOFOLLOW fails a link with ELOOP, or EMLINK on FreeBSD.
        if (errno == ELOOP || errno == EMLINK) {
            return path + " is a symbolic link, which is not followed";
        }
        return path + ": " + std::strerror(errno);
    }
    // The message is built before close runs, so strerror(errno) is read before close can change
    // errno.
    const auto fail = [&](std::string why) {
        close(fd);
        return why;
    };
    struct stat st {};
    if (fstat(fd, &st) == -1) {
        return fail(path + ": " + std::strerror(errno));
    }
    const uid_t me = geteuid();
    // This test and the next come before the kind is looked at, so they hold for directories too,
    // whose entries decide which files are read.
    if (st.st_uid != 0 && st.st_uid != me) {
        return fail(path + " is owned by uid " + std::to_string(st.st_uid) + ", not by " +
                    (me == 0 ? std::string("root") : "root or uid " + std::to_string(me)));
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return fail(path + " may be written by " +
                    ((st.st_mode & S_IWOTH) != 0 ? "every user" : "its group"));
    }
    source.dev = st.st_dev;
    source.ino = st.st_ino;
    source.text.clear();
    source.entries.clear();
    if (S_ISDIR(st.st_mode)) {
        source.kind = Source::Kind::directory;
        // Once this succeeds the descriptor belongs to `dir` and closedir closes it, so the
        // returns further down this branch must not go through `fail`.
        DIR *dir = fdopendir(fd);
        if (dir == nullptr) {
            return fail(path + ": " + std::strerror(errno));
        }
        // readdir returns null both at the end and on an error. errno, cleared here and saved
        // before closedir can change it, tells the two apart.
        errno = 0;
        while (const struct dirent *entry = readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") {
                source.entries.emplace_back(name);
            }
        }
        const int err = errno;
        closedir(dir);
        if (err != 0) {
            return path + ": " + std::strerror(err);
        }
        // readdir gives names in no set order. Sorting fixes the order in which files are read,
        // and with it which globals a file inherits and which of two duplicates is the later.
        std::sort(source.entries.begin(), source.entries.end());
        return {};
    }
    if (!S_ISREG(st.st_mode)) {
        source.kind = Source::Kind::other;
        return fail({});
    }
    source.kind = Source::Kind::file;
    // Saves reading a file already known to be too big; the test in the loop catches one that
    // grows meanwhile.
    if (static_cast<std::uint64_t>(st.st_size) > max_config_size) {
        return fail(path + " is too big to be a configuration file");
    }
    constexpr std::size_t read_chunk = 65536;
    std::array<char, read_chunk> buf{};
    for (;;) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n == 0) {
            break;
        }
        if (n == -1) {
            // A signal arrived before any data was read, so the read is tried again.
            if (errno == EINTR) {
                continue;
            }
            return fail(path + ": " + std::strerror(errno));
        }
        source.text.append(buf.data(), static_cast<std::size_t>(n));
        if (source.text.size() > max_config_size) {
            return fail(path + " is too big to be a configuration file");
        }
    }
    close(fd);
    return {};
}

// One Loader serves all the paths, so globals, taboo lists and duplicate checks carry over from
// one to the next and the order of `paths` matters. finish has to follow the last load, as it
// fills the stanzas and the failed files.
Configuration load_configuration(const std::vector<std::string> &paths) {
    Configuration out;
    Loader loader{.out = out};
    for (const std::string &path : paths) {
        loader.load(path);
    }
    loader.finish();
    return out;
}

// Matches one stanza's patterns against the file system. `claimed` belongs to the caller and is
// added to: pass the same set for the stanzas in turn, so that the first to match a log keeps it.
Expansion expand(const Stanza &stanza, std::set<std::string> &claimed) {
    Expansion found;
    // A set, so a log matched by two patterns of this stanza is taken once and is not its own
    // duplicate. It also puts the logs in sorted order.
    std::set<std::string> matched;
    for (const std::string &pattern : stanza.patterns) {
        std::string why;
        const std::string expanded = expand_tilde(pattern, why);
        if (!why.empty()) {
            found.errors.push_back(pattern + ": ");
            found.errors.back() += why;
            continue;
        }
        glob_t g{};
        // GLOB_MARK ends each directory's name in /, so that directories,
        // which are not logs, can be told apart without another look.
        // GLOB_NOESCAPE: the configuration's own quoting is done, and a
        // backslash left in a path is part of its name.
        const int rc = glob(expanded.c_str(), GLOB_MARK | GLOB_NOESCAPE, nullptr, &g);
        // Stays false when the pattern matched nothing but directories, which then counts as no
        // match.
        bool any = false;
        if (rc == 0) {
            for (std::size_t i = 0; i < g.gl_pathc; ++i) {
                const std::string_view path = g.gl_pathv[i];
                if (!path.empty() && path.back() != '/') {
                    matched.emplace(path);
                    any = true;
                }
            }
        } else if (rc != GLOB_NOMATCH) {
            found.errors.push_back(pattern + ": " +
                                   (rc == GLOB_NOSPACE ? "out of memory" : "cannot be searched"));
        }
        // Called after a failed glob too, as it may have stored some paths before failing; `g` was
        // zeroed for the case where it stored none.
        globfree(&g);
        // A pattern whose search failed is already in `errors` and is not called unmatched as
        // well. The pattern is listed as written, without its ~ expanded.
        if (!any && (rc == 0 || rc == GLOB_NOMATCH)) {
            found.unmatched.push_back(pattern);
        }
    }
    for (const std::string &path : matched) {
        if (claimed.insert(path).second) {
            found.logs.push_back(path);
        } else if (!stanza.policy.ignoreduplicates) {
            found.duplicates.push_back(path);
        }
    }
    return found;
}

} // namespace rotate
