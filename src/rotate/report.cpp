#include "rotate/report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#if !defined(COPYTRUNC_PORTABLE) && defined(HAVE_LIBSYSTEMD) &&                                    \
    __has_include(<systemd/sd-daemon.h>)
#include <systemd/sd-daemon.h>
#define HAVE_SD_NOTIFY 1
#endif

namespace rotate {

namespace {

constexpr const char *identifier = "copytrunc-rotate";

// JOURNAL_STREAM is "DEVICE:INODE" of the stream systemd gave the service;
// standard error is that stream unless the service redirected it.
bool stderr_is_the_journal() {
    const char *stream = std::getenv("JOURNAL_STREAM");
    struct stat st {};
    if (stream == nullptr || fstat(STDERR_FILENO, &st) == -1) {
        return false;
    }
    // "DEVICE:INODE", in decimal.
    constexpr int decimal = 10;
    char *end = nullptr;
    errno = 0;
    const unsigned long long dev = std::strtoull(stream, &end, decimal);
    if (errno != 0 || end == stream || *end != ':') {
        return false;
    }
    const char *const ino_text = end + 1;
    const unsigned long long ino = std::strtoull(ino_text, &end, decimal);
    return errno == 0 && end != ino_text && *end == '\0' &&
           dev == static_cast<unsigned long long>(st.st_dev) &&
           ino == static_cast<unsigned long long>(st.st_ino);
}

// The syslog priority a line is filed with: err, notice, info, debug.
int priority_of(Level level) {
    constexpr int err = 3;
    constexpr int notice = 5;
    constexpr int info = 6;
    constexpr int debug = 7;
    switch (level) {
    case Level::error:
        return err;
    case Level::note:
        return notice;
    case Level::done:
        return info;
    case Level::step:
        return debug;
    }
    return info;
}

} // namespace

Reporter reporter_for_this_process(bool verbose) {
    Reporter r;
    r.verbose = verbose;
    r.journal = stderr_is_the_journal();
#ifdef HAVE_SD_NOTIFY
    r.notify = std::getenv("NOTIFY_SOCKET") != nullptr;
#endif
    r.terminal = isatty(STDERR_FILENO) == 1;
    return r;
}

void say(const Reporter &r, Level level, const std::string &log, const std::string &text) {
    if (level == Level::step && !r.verbose) {
        return;
    }
    // Into the journal's stream, not as entries of their own: journald
    // files a stream's lines under the unit that systemd opened it for,
    // while an entry sent by a process that exits at once (each configured
    // log's child, the last line of any run) reaches it too late to learn
    // the sender's unit, and "journalctl -u" and "systemctl status" would
    // miss it. The stream carries the identifier; "<N>" is the priority.
    const char *const sep = log.empty() ? "" : ": ";
    if (r.journal) {
        std::fprintf(stderr, "<%d>%s%s%s\n", priority_of(level), log.c_str(), sep, text.c_str());
    } else {
        std::fprintf(stderr, "%s: %s%s%s\n", identifier, log.c_str(), sep, text.c_str());
    }
    std::fflush(stderr);
}

double now_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    constexpr double ns = 1e-9;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * ns;
}

void show_progress(ProgressLine &p, off_t done, off_t total) {
    if (p.reporter == nullptr || total <= 0 || now_seconds() - p.started < 1.0) {
        return;
    }
    constexpr off_t hundred = 100;
    const int percent = static_cast<int>(done * hundred / total);
    if (percent == p.shown) {
        return;
    }
    p.shown = percent;
#ifdef HAVE_SD_NOTIFY
    if (p.reporter->notify) {
        sd_notifyf(0, "STATUS=%s: %s %d%% (%s of %s)", p.log.c_str(), p.step.c_str(), percent,
                   size_text(done).c_str(), size_text(total).c_str());
    }
#endif
    if (p.reporter->terminal) {
        std::fprintf(stderr, "\r%s: %s: %s %d%%", identifier, p.log.c_str(), p.step.c_str(),
                     percent);
        std::fflush(stderr);
    }
}

void end_progress(ProgressLine &p) {
    if (p.shown >= 0 && p.reporter != nullptr && p.reporter->terminal) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
#ifdef HAVE_SD_NOTIFY
    if (p.shown >= 0 && p.reporter != nullptr && p.reporter->notify) {
        sd_notify(0, "STATUS=");
    }
#endif
    p.shown = -1;
}

std::string size_text(off_t bytes) {
    constexpr double kib = 1024;
    const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    while (value >= kib && unit + 1 < std::size(units)) {
        value /= kib;
        ++unit;
    }
    constexpr std::size_t room = 32; // "%lld B" of any off_t, or "%.1f PiB"
    char text[room];
    if (unit == 0) {
        std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes));
    } else {
        std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    }
    return text;
}

} // namespace rotate
