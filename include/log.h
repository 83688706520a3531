// Run-time messages: one time-stamped, coloured line per call on standard
// output (under log_lock), or syslog with -S. The logger never filters by
// level; callers test opt_debug / opt_protocol / opt_quiet themselves.
#pragma once
#include <cstddef>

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

// "%.2f H/s" below 10,000, else scaled with k/M/G/T; buf needs 16 bytes.
void format_hashrate(double rate, char *buf);

// Copy of text with control characters (and DEL) replaced by '?': for text that
// comes from a peer before it reaches the log.
void log_sanitize(char *dst, size_t dst_size, const char *src);
