// The logger: one whole line per call, written under log_lock, the innermost
// lock of the program (nothing else is locked while it is held).
#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/time.h>
#include <syslog.h>

#include "options.h"

namespace {
// Held only around writing and flushing a finished line, so lines from different threads do not
// interleave; all formatting happens before it is taken.
std::mutex log_lock;

// 3, 4, 5 and 7 are the syslog values of LOG_ERR, LOG_WARNING, LOG_NOTICE and LOG_DEBUG; a level
// without a case prints with no colour.
const char *level_colour(int level)
{
    switch (level) {
    case 3: return "\x1b[31m";
    case 4: return "\x1b[33m";
    case 5: return "\x1b[01;37m";
    case 7: return "\x1b[90m";
    case 16: return "\x1b[36m";
    default: return "";
    }
}

// The escape code of each colour mark of log.h ('A' + index).
constexpr const char *mark_codes[] = {
    "\x1b[0m", "\x1b[31m", "\x1b[22;31m", "\x1b[01;31m", "\x1b[32m", "\x1b[22;32m", "\x1b[01;32m",
    "\x1b[33m", "\x1b[00;33m", "\x1b[01;33m", "\x1b[07;33m", "\x1b[01;34m", "\x1b[35m", "\x1b[22;35m",
    "\x1b[01;35m", "\x1b[36m", "\x1b[22;36m", "\x1b[01;36m", "\x1b[22;37m", "\x1b[01;37m",
    "\x1b[38;5;214m", "\x1b[38;5;33m",
};
constexpr char mark = '\x01';

// The text with each colour mark replaced by its code (colour on) or removed.
std::string expand_marks(const char *text, bool colour)
{
    std::string out;
    for (const char *p = text; *p; p++) {
        if (*p != mark) {
            out += *p;
            continue;
        }
        // A mark followed by 'A' through 'V' is replaced as a pair; a mark before any other
        // character, or at the end of the text, is dropped and that character kept. For "\x01Bred"
        // the output is "\x1b[31m" followed by "red".
        unsigned index = static_cast<unsigned char>(p[1]) - 'A';
        if (p[1] && index < std::size(mark_codes)) {
            if (colour)
                out += mark_codes[index];
            p++;
        }
    }
    return out;
}

void log_to_syslog(int level, const char *fmt, va_list ap)
{
    va_list measure;
    // vsnprintf consumes the va_list it is given, so the length is measured on a copy and ap stays
    // usable for the real formatting.
    va_copy(measure, ap);
    int len = vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (len < 0)
        return;
    std::string text(static_cast<size_t>(len) + 1, '\0');
    vsnprintf(text.data(), text.size(), fmt, ap);
    // syslog takes only its own priorities, so LOG_HIGHLIGHT goes out as LOG_NOTICE, and colour
    // marks are stripped rather than expanded.
    syslog(level == LOG_HIGHLIGHT ? LOG_NOTICE : level, "%s", expand_marks(text.c_str(), false).c_str());
}
}  // namespace

void log_message(int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // With syslog on, the line gets no timestamp or colour of its own and log_lock is not taken.
    if (opt_syslog) {
        log_to_syslog(level, fmt, ap);
        va_end(ap);
        return;
    }

    struct timespec ts;
    long millis;
    // If clock_gettime fails, gettimeofday supplies the seconds and microseconds instead, so the
    // millisecond field is still filled.
    if (clock_gettime(CLOCK_REALTIME, &ts) == 0) {
        millis = ts.tv_nsec / 1000000;
    } else {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        ts.tv_sec = tv.tv_sec;
        millis = tv.tv_usec / 1000;
    }
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    const char *colour = opt_no_color ? "" : level_colour(level);
    const char *reset = opt_no_color ? "" : "\x1b[0m";

    // Format the message first, then splice it into the line: the caller's
    // text is never used as a format a second time.
    char small[1024];
    va_list measure;
    va_copy(measure, ap);
    // Most messages fit the 1024-byte stack buffer; a longer one is formatted again into a string
    // of exact size using ap, which the measuring pass left untouched. A formatting error prints
    // fmt itself, unformatted.
    int len = vsnprintf(small, sizeof small, fmt, measure);
    va_end(measure);
    std::string big;
    const char *msg = small;
    if (len < 0) {
        msg = fmt;
    } else if (static_cast<size_t>(len) >= sizeof small) {
        big.assign(static_cast<size_t>(len) + 1, '\0');
        vsnprintf(big.data(), big.size(), fmt, ap);
        msg = big.c_str();
    }
    va_end(ap);
    std::string shown = expand_marks(msg, !opt_no_color);

    std::lock_guard<std::mutex> guard(log_lock);
    // The colour code wraps the whole message and reset follows it; both are empty with
    // opt_no_color.
    fprintf(stdout, "%04d-%02d-%02d %02d:%02d:%02d.%03ld %s %s%s\n", tm.tm_year + 1900, tm.tm_mon + 1,
            tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, colour, shown.c_str(), reset);
    fflush(stdout);
}

std::string log_colour_text(const char *text)
{
    // A null text gives an empty string.
    return expand_marks(text ? text : "", !opt_no_color);
}

void format_hashrate(double rate, char *buf)
{
    if (rate < 10000) {
        snprintf(buf, 16, "%.2f H/s", rate);
        return;
    }
    char unit;
    if (rate < 1e7) {
        rate *= 1e-3;
        unit = 'k';
    } else if (rate < 1e10) {
        rate *= 1e-6;
        unit = 'M';
    } else if (rate < 1e13) {
        rate *= 1e-9;
        unit = 'G';
    } else {
        rate *= 1e-12;
        unit = 'T';
    }
    snprintf(buf, 16, "%.2f %cH/s", rate, unit);
}

// Copies src with each control character and DEL replaced by '?', cut to dst_size-1 chars and
// terminated whenever dst_size is nonzero; a null src gives an empty string.
void log_sanitize(char *dst, size_t dst_size, const char *src)
{
    if (!dst_size)
        return;
    size_t i = 0;
    for (; src && src[i] && i + 1 < dst_size; i++) {
        unsigned char c = static_cast<unsigned char>(src[i]);
        dst[i] = (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    }
    dst[i] = '\0';
}
