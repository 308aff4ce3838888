#include "rotate/generations.h"

#include "rotate/schedule.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <iterator>
#include <numeric>
#include <string>

namespace rotate {

namespace {

// The widest index taken for a numbered generation: more digits than that
// are some other file's name.
constexpr std::size_t index_digits = 9;

// The date text's fields, in the order of how finely they count time.
enum class Field { year, month, week, day, hour, minute, second, epoch };

struct Piece {
    bool is_field = false;
    Field field = Field::year;
    std::string literal;
};

bool field_of(char c, Field &field) {
    switch (c) {
    case 'Y':
        field = Field::year;
        return true;
    case 'm':
        field = Field::month;
        return true;
    case 'V':
        field = Field::week;
        return true;
    case 'd':
        field = Field::day;
        return true;
    case 'H':
        field = Field::hour;
        return true;
    case 'M':
        field = Field::minute;
        return true;
    case 'S':
        field = Field::second;
        return true;
    case 's':
        field = Field::epoch;
        return true;
    default:
        return false;
    }
}

// A checked format as literals and fields; check_date_format has vouched
// for it.
std::vector<Piece> pieces_of(std::string_view format) {
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < format.size(); ++i) {
        Field field{};
        if (format[i] == '%' && i + 1 < format.size() && field_of(format[i + 1], field)) {
            pieces.push_back({true, field, {}});
            ++i;
            continue;
        }
        if (pieces.empty() || pieces.back().is_field) {
            pieces.push_back({});
        }
        pieces.back().literal += format[i];
    }
    return pieces;
}

struct Range {
    int digits; // 0: one or more, as many as there are
    int low;
    int high;
};

Range range_of(Field field) {
    constexpr int last_month = 12;
    constexpr int last_week = 53;
    constexpr int last_day = 31;
    constexpr int last_hour = 23;
    constexpr int last_minute = 59;
    constexpr int last_second = 60; // a leap second
    constexpr int max_year = 9999;
    switch (field) {
    case Field::year:
        return {4, 0, max_year};
    case Field::month:
        return {2, 1, last_month};
    case Field::week:
        return {2, 1, last_week};
    case Field::day:
        return {2, 1, last_day};
    case Field::hour:
        return {2, 0, last_hour};
    case Field::minute:
        return {2, 0, last_minute};
    case Field::second:
        return {2, 0, last_second};
    case Field::epoch:
        break;
    }
    return {0, 0, 0};
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

// The value of a run of digits short enough not to overflow.
long value_of(std::string_view digits) {
    constexpr long decimal = 10;
    return std::accumulate(digits.begin(), digits.end(), 0L,
                           [](long value, char c) { return value * decimal + (c - '0'); });
}

// Whether `text` is exactly what the pieces can produce. Seconds since 1970
// have no fixed width and take every digit there is: check_date_format lets
// no digit follow a %s.
bool matches(const std::vector<Piece> &pieces, std::string_view text) {
    for (const Piece &piece : pieces) {
        if (!piece.is_field) {
            if (text.substr(0, piece.literal.size()) != piece.literal) {
                return false;
            }
            text.remove_prefix(piece.literal.size());
            continue;
        }
        const Range range = range_of(piece.field);
        auto width = static_cast<std::size_t>(range.digits);
        if (width == 0) {
            while (width < text.size() && is_digit(text[width])) {
                ++width;
            }
            if (width == 0) {
                return false;
            }
        } else {
            const std::string_view digits = text.substr(0, width);
            if (digits.size() != width || !all_digits(digits)) {
                return false;
            }
            const long value = value_of(digits);
            if (value < range.low || value > range.high) {
                return false;
            }
        }
        text.remove_prefix(width);
    }
    return text.empty();
}

// The log's name split where a generation's mark goes: app.log with
// extension .log gives "app" and ".log"; without it, "app.log" and "".
struct Parts {
    std::string stem;
    std::string extension;
};

Parts parts_of(std::string_view log_name, const Policy &policy) {
    const std::string_view ext = policy.extension;
    if (!ext.empty() && log_name.size() > ext.size() &&
        log_name.substr(log_name.size() - ext.size()) == ext) {
        return {std::string(log_name.substr(0, log_name.size() - ext.size())), std::string(ext)};
    }
    return {std::string(log_name), {}};
}

// The endings a generation may have after its mark: the kept extension,
// plainly or followed by one of the compression extensions.
struct Ending {
    std::string text;
    bool compressed;
};

std::vector<Ending> endings_of(const Parts &parts, const Policy &policy) {
    std::vector<Ending> endings{{parts.extension, false}};
    for (const std::string &ext : {compressed_extension(policy), std::string(".gz"),
                                   std::string(".zst"), std::string(".xz")}) {
        const std::string text = parts.extension + ext;
        const bool known = std::any_of(endings.begin(), endings.end(),
                                       [&](const Ending &e) { return e.text == text; });
        if (!ext.empty() && !known) {
            endings.push_back({text, true});
        }
    }
    return endings;
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

std::string numbered_name(const Parts &parts, long index, bool compressed, const Policy &policy) {
    std::string name = parts.stem + "." + std::to_string(index) + parts.extension;
    if (compressed) {
        name += compressed_extension(policy);
    }
    return name;
}

// The same generation's name with another index, keeping whatever
// compression extension it has.
std::string renumbered(const Generation &gen, const Parts &parts, long index) {
    const std::string old_mark = parts.stem + "." + std::to_string(gen.index) + parts.extension;
    return parts.stem + "." + std::to_string(index) + parts.extension +
           gen.name.substr(old_mark.size());
}

// Newest first: lower index, or later date text; the uncompressed form of
// one generation before its compressed one.
bool newer(const Generation &a, const Generation &b) {
    if (a.index != b.index) {
        return a.index < b.index;
    }
    if (a.stamp != b.stamp) {
        return a.stamp > b.stamp;
    }
    if (a.compressed != b.compressed) {
        return !a.compressed;
    }
    return a.name < b.name;
}

bool wants_compressed(const Policy &policy, bool newest) {
    return policy.compress && !(newest && policy.delaycompress);
}

std::time_t named_time(const Policy &policy, std::time_t now) {
    constexpr std::time_t hour = 3600;
    if (policy.datehourago) {
        return now - hour;
    }
    if (policy.dateyesterday) {
        // A calendar day back, not 24 hours: across a change to summer time
        // 24 hours back can still be today.
        struct tm local {};
        if (localtime_r(&now, &local) == nullptr) {
            return now;
        }
        local.tm_mday -= 1;
        local.tm_isdst = -1;
        return mktime(&local);
    }
    return now;
}

} // namespace

std::string generation_dir(std::string_view log_path, const Policy &policy) {
    const auto slash = log_path.find_last_of('/');
    std::string dir = slash == std::string_view::npos ? std::string(".")
                      : slash == 0                    ? std::string("/")
                                                      : std::string(log_path.substr(0, slash));
    if (policy.olddir.empty()) {
        return dir;
    }
    if (policy.olddir.front() == '/') {
        return policy.olddir;
    }
    if (dir.back() != '/') {
        dir += '/';
    }
    return dir + policy.olddir;
}

std::string check_date_format(std::string_view format) {
    if (format.find('/') != std::string_view::npos) {
        return "a date text with / in it would name a file in another directory";
    }
    // Each field may follow only the one just coarser than it, so that the
    // names sort by time; -1 once %V has been seen, after which only %s may
    // come.
    int next = 0;
    bool any = false;
    bool sorted = false; // a %s came: whatever follows it sorts within it
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            continue;
        }
        Field field{};
        if (i + 1 >= format.size() || !field_of(format[i + 1], field)) {
            const std::string conversion(format.substr(i, 2));
            return conversion + " is not one of %Y %m %d %H %M %S %V %s";
        }
        ++i;
        any = true;
        if (field == Field::epoch && i + 1 < format.size() &&
            (format[i + 1] == '%' || is_digit(format[i + 1]))) {
            return "%s runs into the digits after it: end the format there, or put a "
                   "separator after it";
        }
        if (sorted || field == Field::epoch) {
            sorted = true;
            continue;
        }
        constexpr std::array<int, 7> rank{0, 1, 1, 2, 3, 4, 5}; // year .. second
        const int r = rank[static_cast<std::size_t>(field)];
        if (next == -1 || r != next) {
            return std::string("%") + format[i] +
                   " out of order: the names would not sort by time (use %Y, then %m, %d, "
                   "%H, %M, %S, as far as needed, or %s)";
        }
        next = field == Field::week ? -1 : r + 1;
    }
    if (!any) {
        return "no date in it: every generation would get the same name";
    }
    return {};
}

std::string date_stamp(std::string_view format, std::time_t when) {
    struct tm local {};
    if (localtime_r(&when, &local) == nullptr) {
        return {};
    }
    std::string out;
    constexpr std::size_t room = 32; // the widest field, with room to spare
    constexpr int tm_year_base = 1900;
    std::array<char, room> buf{};
    for (const Piece &piece : pieces_of(format)) {
        if (!piece.is_field) {
            out += piece.literal;
            continue;
        }
        int value = 0;
        switch (piece.field) {
        case Field::year:
            value = local.tm_year + tm_year_base;
            break;
        case Field::month:
            value = local.tm_mon + 1;
            break;
        case Field::week:
            // The ISO 8601 week number is what strftime computes best.
            strftime(buf.data(), buf.size(), "%V", &local);
            out += buf.data();
            continue;
        case Field::day:
            value = local.tm_mday;
            break;
        case Field::hour:
            value = local.tm_hour;
            break;
        case Field::minute:
            value = local.tm_min;
            break;
        case Field::second:
            value = local.tm_sec;
            break;
        case Field::epoch:
            out += std::to_string(static_cast<long long>(when));
            continue;
        }
        std::snprintf(buf.data(), buf.size(), "%0*d", range_of(piece.field).digits, value);
        out += buf.data();
    }
    return out;
}

std::vector<Generation> find_generations(std::string_view log_name,
                                         const std::vector<std::string> &names,
                                         const Policy &policy) {
    const Parts parts = parts_of(log_name, policy);
    const std::vector<Ending> endings = endings_of(parts, policy);
    const std::vector<Piece> pieces = pieces_of(date_format(policy));
    std::vector<Generation> found;
    for (const std::string &name : names) {
        const std::string_view whole = name;
        if (whole.substr(0, parts.stem.size()) != parts.stem) {
            continue;
        }
        for (const Ending &ending : endings) {
            if (whole.size() < parts.stem.size() + ending.text.size() ||
                !ends_with(whole, ending.text)) {
                continue;
            }
            const std::string_view mark = whole.substr(
                parts.stem.size(), whole.size() - parts.stem.size() - ending.text.size());
            Generation gen{name, 0, {}, ending.compressed, std::nullopt};
            if (policy.dateext) {
                if (!matches(pieces, mark)) {
                    continue;
                }
                gen.stamp = std::string(mark);
            } else {
                // ".N", N from 1 with no leading zero: .0 and .01 are not
                // names this or logrotate gives.
                const std::string_view digits = mark.substr(std::min<std::size_t>(1, mark.size()));
                if (mark.empty() || mark.front() != '.' || !all_digits(digits) ||
                    digits.front() == '0' || digits.size() > index_digits) {
                    continue;
                }
                gen.index = value_of(digits);
            }
            found.push_back(gen);
            break;
        }
    }
    std::sort(found.begin(), found.end(), newer);
    return found;
}

Plan plan_rotation(std::string_view log_name, const std::vector<Generation> &existing,
                   const Policy &policy, std::time_t now) {
    const Parts parts = parts_of(log_name, policy);
    Plan plan;
    if (policy.dateext) {
        const std::string stamp = date_stamp(date_format(policy), named_time(policy, now));
        const auto taken = std::find_if(existing.begin(), existing.end(),
                                        [&](const Generation &gen) { return gen.stamp == stamp; });
        if (taken != existing.end()) {
            plan.error = taken->name +
                         " exists already: a rotation with this date text was made; the log is "
                         "rotated again when the date text moves on";
            return plan;
        }
        plan.copy_to = parts.stem + stamp + parts.extension;
    } else {
        plan.copy_to = numbered_name(parts, 1, false, policy);
    }
    plan.keep = policy.rotate != 0;

    // Which existing generations stay: with numbers, those whose index the
    // shift leaves within the count; with dates, the newest dates, the new
    // one counted. Both forms of one generation go or stay together.
    std::vector<const Generation *> kept;
    long dates_seen = 0;
    std::string last_stamp;
    for (const Generation &gen : existing) {
        bool stays = policy.rotate < 0;
        if (!stays && policy.dateext) {
            if (gen.stamp != last_stamp) {
                ++dates_seen;
                last_stamp = gen.stamp;
            }
            stays = dates_seen < policy.rotate;
        } else if (!stays) {
            stays = gen.index < policy.rotate;
        }
        if (stays && policy.maxage && gen.mtime &&
            older_than_maxage(*gen.mtime, *policy.maxage, now)) {
            stays = false;
        }
        if (stays) {
            kept.push_back(&gen);
        } else {
            plan.remove.push_back(gen.name);
        }
    }

    // Highest index first, so that each rename's target has already moved.
    std::vector<std::string> after;
    after.reserve(kept.size());
    std::transform(kept.begin(), kept.end(), std::back_inserter(after), [&](const Generation *gen) {
        return policy.dateext ? gen->name : renumbered(*gen, parts, gen->index + 1);
    });
    if (!policy.dateext) {
        for (std::size_t i = kept.size(); i-- > 0;) {
            plan.renames.push_back({kept[i]->name, after[i]});
        }
    }

    const std::string ext = compressed_extension(policy);
    if (plan.keep && wants_compressed(policy, true)) {
        plan.compress.push_back({plan.copy_to, plan.copy_to + ext, false});
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (kept[i]->compressed || !wants_compressed(policy, false)) {
            continue;
        }
        const std::string to = after[i] + ext;
        const bool taken = std::any_of(after.begin(), after.end(),
                                       [&](const std::string &name) { return name == to; });
        plan.compress.push_back({after[i], to, taken});
    }
    return plan;
}

} // namespace rotate
