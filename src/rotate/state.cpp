/*
 * Reads and writes the text file that remembers when each log was last rotated: a header line,
 * then a quoted path and a time on each line. quote_path and parse_entry mirror each other, so a
 * change to the quoting has to be made in both. load_state keeps the entries it can read and lists
 * what is wrong as damage instead of failing. save_state writes the whole map to a temporary file,
 * flushes it and renames it over the old one, so a run stopped midway does not leave a
 * half-written state under the real name.
 */
#include "rotate/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace rotate {

namespace {

constexpr std::string_view header = "copytrunc-rotate state 1";
// header has to begin with this prefix, by which load_state tells another version's file from one
// with no header.
constexpr std::string_view header_family = "copytrunc-rotate state ";
constexpr std::string_view hex_digits = "0123456789abcdef";
constexpr int hex_base = 16;
constexpr unsigned low_nibble = 0xfU;
constexpr std::int64_t decimal = 10;
constexpr std::size_t read_chunk = 65536;
// More digits than an int64 has are not a time.
constexpr std::size_t max_time_digits = 18;

std::string failure(const std::string &what, const std::string &path, int err) {
    return what + " " + path + ": " + std::strerror(err);
}

// Takes an unsigned char because bytes from 0x80 up, as in UTF-8 names, could be negative as plain
// char and pass for control characters.
bool is_control(unsigned char c) {
    constexpr unsigned char del = 0x7f;
    constexpr unsigned char space = 0x20;
    return c < space || c == del;
}

int hex_value(char c) {
    const auto at = hex_digits.find(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// One entry line, or false when it is not one.
bool parse_entry(std::string_view line, std::string &path, std::int64_t &when) {
    if (line.empty() || line.front() != '"') {
        return false;
    }
    std::size_t i = 1;
    // Filled as the scan goes, so after a false return path may hold a fragment and must not be
    // used.
    path.clear();
    for (;; ++i) {
        if (i >= line.size()) {
            return false;
        }
        const char c = line[i];
        if (c == '"') {
            break;
        }
        if (is_control(static_cast<unsigned char>(c))) {
            return false;
        }
        if (c != '\\') {
            path += c;
            continue;
        }
        if (i + 1 >= line.size()) {
            return false;
        }
        const char e = line[++i];
        if (e == '\\' || e == '"') {
            path += e;
            continue;
        }
        if (e != 'x' || i + 2 >= line.size()) {
            return false;
        }
        const int high = hex_value(line[i + 1]);
        const int low = hex_value(line[i + 2]);
        if (high < 0 || low < 0) {
            return false;
        }
        path += static_cast<char>(high * hex_base + low);
        i += 2;
    }
    const std::string_view rest = line.substr(i + 1);
    // What follows the closing quote has to be one space and 1 to 18 digits; a sign, a second
    // space or trailing text is refused.
    if (path.empty() || rest.size() < 2 || rest.front() != ' ' ||
        rest.size() - 1 > max_time_digits) {
        return false;
    }
    when = 0;
    for (const char c : rest.substr(1)) {
        if (c < '0' || c > '9') {
            return false;
        }
        // Cannot overflow: 18 nines stay below the int64 limit of about 9.2e18.
        when = when * decimal + (c - '0');
    }
    return true;
}

bool read_all(int fd, std::string &text) {
    std::array<char, read_chunk> buf{};
    for (;;) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n == 0) {
            return true;
        }
        if (n == -1) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        text.append(buf.data(), static_cast<std::size_t>(n));
    }
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n == -1) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string directory_of(const std::string &path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // The root needs its own case: for /state the part before the slash is empty.
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

std::string quote_path(const std::string &path) {
    std::string out = "\"";
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (is_control(byte)) {
            out += "\\x";
            // A newline, byte 0x0a, becomes \x0a, so that a path cannot break its entry into two
            // lines.
            out += hex_digits[byte >> 4U];
            out += hex_digits[byte & low_nibble];
        } else {
            out += c;
        }
    }
    return out + '"';
}

LoadedState load_state(const std::string &path) {
    LoadedState loaded;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1) {
        // A missing file gives an empty state and no damage; a symbolic link at path is refused by
        // O_NOFOLLOW and reported.
        if (errno != ENOENT) {
            loaded.damage.push_back(failure("cannot open", path, errno));
        }
        return loaded;
    }
    std::string text;
    // A failed read does not end the load: complete lines already read are still parsed, and a cut
    // last one is dropped below.
    if (!read_all(fd, text)) {
        loaded.damage.push_back(failure("cannot read all of", path, errno));
    }
    close(fd);
    if (text.empty()) {
        loaded.damage.push_back(path + " is empty: it had no header");
        return loaded;
    }

    std::string_view rest = text;
    std::string entry_path;
    for (int number = 1; !rest.empty(); ++number) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        const std::string where = "line " + std::to_string(number) + ": ";
        if (end == std::string_view::npos) {
            // Its time may have lost digits: not to be trusted.
            loaded.damage.push_back(where + "cut short (no line end); dropped");
            break;
        }
        if (number == 1) {
            if (line == header) {
                continue;
            }
            if (line.substr(0, header_family.size()) == header_family) {
                loaded.damage.push_back(where + "written in another version of the format (" +
                                        std::string(line) + "); reading what this one knows");
                continue;
            }
            // No continue here: the first line may itself be an entry, so it is still parsed
            // below.
            loaded.damage.push_back(where + "no copytrunc-rotate state header");
        }
        std::int64_t when = 0;
        if (!parse_entry(line, entry_path, when)) {
            loaded.damage.push_back(where + "not a quoted path and a time; dropped");
            continue;
        }
        const auto [it, added] = loaded.state.last_rotated.insert_or_assign(entry_path, when);
        if (!added) {
            loaded.damage.push_back(where + quote_path(it->first) +
                                    " listed again; this later line kept");
        }
    }
    return loaded;
}

// Returns an empty string on success. A message that says the new state is in place comes after
// the rename, so the old file has already been replaced by then.
std::string save_state(const std::string &path, const State &state) {
    std::string text(header);
    text += '\n';
    for (const auto &[log, when] : state.last_rotated) {
        text += quote_path(log) + ' ' + std::to_string(when) + '\n';
    }

    // The new file keeps the old one's permissions; a first one is readable
    // by all, as the log paths in it are no secret.
    mode_t mode = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;
    struct stat old {};
    // lstat looks at path itself, so a symbolic link there lends no permissions; the rename later
    // replaces the link, not its target.
    if (lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        mode = old.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO);
    }
    // One name per process: two runs at once cannot write into one file,
    // and a name left by a run that died with this pid is its own to reuse.
    const std::string temp = path + ".new." + std::to_string(getpid());
    constexpr int create_flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(temp.c_str(), create_flags, S_IRUSR | S_IWUSR);
    // O_EXCL refuses an existing name, so a leftover is removed and the creation tried once more.
    if (fd == -1 && errno == EEXIST && unlink(temp.c_str()) == 0) {
        fd = open(temp.c_str(), create_flags, S_IRUSR | S_IWUSR);
    }
    if (fd == -1) {
        return failure("cannot create", temp, errno);
    }
    const auto give_up = [&](const std::string &what, const std::string &subject) {
        // Saved first, since close and unlink may change errno.
        const int err = errno;
        if (fd != -1) {
            close(fd);
        }
        unlink(temp.c_str());
        return failure(what, subject, err);
    };
    // Unlike the mode given to open, this one is not cut by the umask.
    if (fchmod(fd, mode) == -1) {
        return give_up("cannot set the permissions of", temp);
    }
    if (!write_all(fd, text)) {
        return give_up("cannot write", temp);
    }
    // Has to come before the rename, or a crash could leave the real name on data that never
    // reached storage.
    if (fsync(fd) == -1) {
        return give_up("cannot flush", temp);
    }
    const int closed = close(fd);
    // Cleared even when close failed, so that give_up does not close the descriptor a second time.
    fd = -1;
    if (closed == -1) {
        return give_up("cannot close", temp);
    }
    if (rename(temp.c_str(), path.c_str()) == -1) {
        return give_up("cannot rename " + temp + " over", path);
    }

    // The rename is a change to the directory and may be lost in a crash until the directory is
    // flushed too.
    const std::string dir = directory_of(path);
    const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd == -1) {
        return failure("the new state is in place, but cannot open its directory", dir, errno);
    }
    const int synced = fsync(dir_fd);
    const int err = errno;
    close(dir_fd);
    if (synced == -1) {
        return failure("the new state is in place, but cannot flush its directory", dir, err);
    }
    return {};
}

} // namespace rotate
