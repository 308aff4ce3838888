// copytrunc-rotate LOG [KEEP]: rotates a log whose writer keeps it open,
// keeping KEEP compressed generations (default 7), LOG.1.gz the newest;
// with no LOG, every log the configuration names that is due.

#include "rotate/configured.h"
#include "rotate/report.h"
#include "rotate/rotation.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int usage_status = 2;
constexpr int held_status = 75; // EX_TEMPFAIL: another rotation holds the log

constexpr const char *usage_text =
    "usage: copytrunc-rotate [--dry-run] [--verbose] LOG [KEEP]\n"
    "       copytrunc-rotate [--dry-run] [--verbose] [--force] [--state FILE] [--config "
    "FILE|DIR]...\n"
    "LOG is rotated keeping KEEP gzip generations (a positive integer, default 7); with no LOG,\n"
    "every log the configuration names that is due (/etc/copytrunc/rotate.conf and\n"
    "/etc/copytrunc/rotate.d/ unless --config is given).\n";

// Ends the process with status 2, so callers need no return after it. A null `why` prints the
// usage text alone.
[[noreturn]] void usage(const char *why) {
    if (why != nullptr) {
        std::fprintf(stderr, "copytrunc-rotate: %s\n", why);
    }
    std::fputs(usage_text, stderr);
    std::exit(usage_status);
}

// The command line as typed. Whether `positional` is empty picks the mode in main, which also
// checks what may go together.
struct Arguments {
    bool dry_run = false;
    bool verbose = false;
    bool force = false;
    std::string state;
    std::vector<std::string> configs;
    std::vector<std::string> positional;
};

// Options and positionals may mix: `LOG -v 3` gives the positionals LOG and 3. Short options do
// not combine, so `-dv` is refused as unknown.
Arguments parse(int argc, const char *const argv[]) {
    Arguments a;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Advances `i` past the value so that the loop does not read it again as an argument. The
        // value is taken even when it starts with a dash: `--state -v` sets the state to `-v`.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage((arg + " needs a value").c_str());
            }
            return argv[++i];
        };
        // An empty argument counts as positional, which lets main refuse an empty LOG by name.
        if (!options || arg.empty() || arg[0] != '-') {
            a.positional.push_back(arg);
        } else if (arg == "--") {
            options = false;
        } else if (arg == "-d" || arg == "--dry-run") {
            a.dry_run = true;
        } else if (arg == "-v" || arg == "--verbose") {
            a.verbose = true;
        } else if (arg == "-f" || arg == "--force") {
            a.force = true;
        } else if (arg == "-s" || arg == "--state") {
            a.state = value();
        } else if (arg == "-c" || arg == "--config") {
            a.configs.push_back(value());
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(usage_text, stdout);
            std::exit(0);
        } else if (arg == "--version") {
            std::printf("copytrunc-rotate %s\n", COPYTRUNC_VERSION);
            std::exit(0);
        } else {
            std::string why = "no option ";
            why += arg;
            why += "; write a LOG that starts with - as ./";
            why += arg;
            usage(why.c_str());
        }
    }
    return a;
}

// KEEP: digits only, leading zeros dropped, at least 1; ten digits or more
// would be no count anyone means.
int keep_of(const std::string &text) {
    constexpr std::size_t most_digits = 9;
    std::size_t first = text.find_first_not_of('0');
    // `first` is npos for "000", so that test must come before the subtraction. "007" gives first
    // = 2 and one digit left, hence 7. Nine digits reach 999999999 at most, which fits a 32-bit
    // int, so stoi below cannot throw.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        first == std::string::npos || text.size() - first > most_digits) {
        usage(("KEEP is a positive integer, not '" + text + "'").c_str());
    }
    return std::stoi(text.substr(first));
}

// ROTATE_EMPTY=1 rotates an empty log too; 0 or unset leaves it alone.
bool rotate_empty() {
    const char *value = std::getenv("ROTATE_EMPTY");
    // Set but empty counts as unset.
    if (value == nullptr || std::strcmp(value, "0") == 0 || *value == '\0') {
        return false;
    }
    if (std::strcmp(value, "1") == 0) {
        return true;
    }
    usage((std::string("ROTATE_EMPTY is 0 or 1, not ") + value).c_str());
}

// A log left alone is a success. A held one gets its own status, so that a caller can tell "try
// again later" from a failure, which is 1.
int status_of(rotate::Outcome outcome) {
    switch (outcome) {
    case rotate::Outcome::rotated:
    case rotate::Outcome::left_alone:
        return 0;
    case rotate::Outcome::held:
        return held_status;
    case rotate::Outcome::failed:
        break;
    }
    return 1;
}

} // namespace

int main(int argc, const char *const argv[]) {
    // A file size limit shows as a failed write, and a reader that has gone
    // away as a failed one, never as a death halfway.
    std::signal(SIGXFSZ, SIG_IGN);
    // Ignored signals stay ignored across fork and exec, so children start with both ignored as
    // well.
    std::signal(SIGPIPE, SIG_IGN);
    const Arguments a = parse(argc, argv);
    // A dry run implies verbose: its "would run" lines are steps, which say drops otherwise.
    const rotate::Reporter reporter = rotate::reporter_for_this_process(a.verbose || a.dry_run);
    // This result is the exit status as it stands, without status_of. A lone number is a LOG, not
    // a KEEP: `copytrunc-rotate 7` rotates the file named 7.
    if (a.positional.empty()) {
        return rotate::rotate_configured(
            {.configs = a.configs, .state = a.state, .force = a.force, .dry_run = a.dry_run},
            reporter);
    }
    // --dry-run and --verbose are missing here because they work in both modes.
    if (a.positional.size() > 2 || a.force || !a.state.empty() || !a.configs.empty()) {
        usage(a.positional.size() > 2 ? "too many arguments"
                                      : "--force, --state and --config go with no LOG");
    }
    if (a.positional[0].empty()) {
        usage("LOG is empty");
    }
    rotate::Settings settings;
    // Without KEEP the default in Settings stands. A bad KEEP or ROTATE_EMPTY exits with status 2
    // before rotate_log is called.
    settings.keep = a.positional.size() == 2 ? keep_of(a.positional[1]) : settings.keep;
    settings.rotate_empty = rotate_empty();
    settings.dry_run = a.dry_run;
    return status_of(rotate::rotate_log(a.positional[0], settings, reporter));
}
