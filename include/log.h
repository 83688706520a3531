// Run-time messages: one time-stamped, coloured line per call on standard
// output (under log_lock), or syslog with -S. The logger never filters by
// level; callers test opt_debug / opt_protocol / opt_quiet themselves.
#pragma once
#include <cstddef>
#include <string>

enum : int {
    LOG_ERR_LEVEL = 3,
    LOG_WARNING_LEVEL = 4,
    LOG_NOTICE_LEVEL = 5,
    LOG_INFO_LEVEL = 6,
    LOG_DEBUG_LEVEL = 7,
    LOG_HIGHLIGHT = 16,
};
// <syslog.h> defines LOG_ERR ... LOG_DEBUG with the same values; code that does
// not include it gets them here.
#ifndef LOG_ERR
#define LOG_ERR 3
#define LOG_WARNING 4
#define LOG_NOTICE 5
#define LOG_INFO 6
#define LOG_DEBUG 7
#endif

void log_message(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Colour inside a message. A message text never carries terminal escape codes:
// it carries these marks (in its format or in a %s argument), and the logger
// writes the colour each mark names when colour is on and nothing when it is
// off (--no-color, -S, -B, or standard output that is not a terminal).
// Suffixes: _B bold, _N normal intensity, _0 all attributes reset first,
// _REV reverse video.
#define COL_RESET     "\x01" "A"   // the terminal's default colour
#define COL_RED       "\x01" "B"
#define COL_RED_N     "\x01" "C"
#define COL_RED_B     "\x01" "D"
#define COL_GREEN     "\x01" "E"
#define COL_GREEN_N   "\x01" "F"
#define COL_GREEN_B   "\x01" "G"
#define COL_YELLOW    "\x01" "H"
#define COL_YELLOW_0  "\x01" "I"
#define COL_YELLOW_B  "\x01" "J"
#define COL_YELLOW_REV "\x01" "K"
#define COL_BLUE_B    "\x01" "L"
#define COL_MAGENTA   "\x01" "M"
#define COL_MAGENTA_N "\x01" "N"
#define COL_MAGENTA_B "\x01" "O"
#define COL_CYAN      "\x01" "P"
#define COL_CYAN_N    "\x01" "Q"
#define COL_CYAN_B    "\x01" "R"
#define COL_WHITE_N   "\x01" "S"
#define COL_WHITE_B   "\x01" "T"
#define COL_ORANGE    "\x01" "U"   // 256-colour palette entry 214
#define COL_AZURE     "\x01" "V"   // 256-colour palette entry 33

// A text with colour marks as it should be shown now: marks become escape
// codes when colour is on and vanish when it is off (banners printed without
// the logger use it).
std::string log_colour_text(const char *text);

// "%.2f H/s" below 10,000, else scaled with k/M/G/T; buf needs 16 bytes.
void format_hashrate(double rate, char *buf);

// Copy of text with control characters (and DEL) replaced by '?': for text that
// comes from a peer before it reaches the log.
void log_sanitize(char *dst, size_t dst_size, const char *src);
