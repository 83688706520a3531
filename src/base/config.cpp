// Configuration documents: a JSON object whose member names are the long
// option names, from a file or an http(s) URL (-c, --config), applied through
// apply_option in option-table order, not document order.
//
// A configuration file can carry a pool password and decides where the miner
// sends its work, so one that another user could have written is refused: it
// must be owned by the running user or root and writable by nobody else.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <jansson.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "handles.h"
#include "log.h"
#include "options.h"
#include "url.h"

namespace {

// A document naming itself (directly or through others) would nest without
// end; deeper than this is refused.
constexpr int max_config_depth = 8;
int config_depth;

// A configuration document (file or reply) larger than this is not one.
constexpr size_t max_config_bytes = 1 << 20;

long fetch_connect_s = 10, fetch_total_s = 30;

// When http_proxy is set, all_proxy (or ALL_PROXY) names the proxy and an
// empty value switches proxying off; otherwise the library's own rules apply.
void set_config_proxy(CURL *curl)
{
    if (!getenv("http_proxy"))
        return;
    const char *proxy = getenv("all_proxy");
    if (!proxy)
        proxy = getenv("ALL_PROXY");
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy ? proxy : "");
}

// NULL with fetched=false when the fetch itself failed (already logged).
json_t *load_remote_config(const char *url, json_error_t *error, bool *fetched)
{
    *fetched = false;
    curl_ptr curl(curl_easy_init());
    if (!curl) {
        log_message(LOG_ERR, "Remote config init failed!");
        return nullptr;
    }
    char curl_error[CURL_ERROR_SIZE] = "";
    bounded_body buf{{}, max_config_bytes};
    CURL *c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    // A server that accepts and never answers must not hold the start-up.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, fetch_connect_s);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, fetch_total_s);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curl_error);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, bounded_body_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &buf);
    set_config_proxy(c);
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        const char *why = curl_error[0] ? curl_error : curl_easy_strerror(rc);
        if (rc == CURLE_WRITE_ERROR && buf.over_limit)
            why = "larger than 1 MiB";   // as a configuration file says it
        log_message(LOG_ERR, "Remote config read failed: %s", why);
        return nullptr;
    }
    if (buf.data.empty()) {
        log_message(LOG_ERR, "Empty data received for config");
        return nullptr;
    }
    *fetched = true;
    return json_loads(buf.data.c_str(), 0, error);
}

// The whole file into text, in blocks; false when it is larger than the cap.
bool read_capped(int fd, std::string *text, const char **why)
{
    char block[65536];
    for (;;) {
        ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = strerror(errno);
            return false;
        }
        if (n == 0)
            return true;
        if (text->size() + static_cast<size_t>(n) > max_config_bytes) {
            *why = "larger than 1 MiB";
            return false;
        }
        text->append(block, static_cast<size_t>(n));
    }
}

// The file, opened once and checked on the open descriptor (no window in
// which another file could be swapped in). O_NONBLOCK: opening a FIFO or a
// device must not wait for a writer; such a file is refused right after.
json_t *load_config_file(const char *path, json_error_t *error, bool *refused)
{
    *refused = false;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error->line = -1;
        snprintf(error->text, sizeof error->text, "unable to open %s: %s", path, strerror(errno));
        return nullptr;
    }
    struct stat st;
    const char *why = nullptr;
    std::string text;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (st.st_uid != geteuid() && st.st_uid != 0)
        why = "owned by another user";
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        why = "writable by group or others";
    else
        read_capped(fd, &text, &why);
    close(fd);
    if (why) {
        fprintf(stderr, "%s: configuration file refused: %s\n", path, why);
        *refused = true;
        return nullptr;
    }
    return json_loadb(text.data(), text.size(), 0, error);
}

void apply_config_member(const option_row &row, const json_t *value)
{
    if (!row.takes_arg) {
        if (json_is_true(value))
            apply_option(row.key, "", nullptr);
        return;
    }
    if (json_is_string(value)) {
        std::string text = json_string_value(value);
        apply_option(row.key, text.c_str(), nullptr);
    } else if (json_is_integer(value)) {
        char text[32];
        snprintf(text, sizeof text, "%d", static_cast<int>(json_integer_value(value)));
        apply_option(row.key, text, nullptr);
    } else if (json_is_real(value)) {
        char text[512];   // "%f" of the largest double is 316 characters
        snprintf(text, sizeof text, "%f", json_real_value(value));
        apply_option(row.key, text, nullptr);
    } else {
        log_message(LOG_ERR, "JSON option %s invalid", row.name);
    }
}
}  // namespace

void config_set_fetch_limits(long connect_s, long total_s)
{
    fetch_connect_s = connect_s > 0 ? connect_s : 10;
    fetch_total_s = total_s > 0 ? total_s : 30;
}

void apply_config_object(const json_t *object)
{
    for (const option_row &row : option_table) {
        const json_t *value = json_object_get(object, row.name);
        if (value)
            apply_config_member(row, value);
    }
}

// Key c: a path, or a URL when the argument holds "://". Failures are reported
// and the run goes on with the options it has.
void apply_config_option(const char *arg)
{
    const char *source = arg ? arg : "";
    if (config_depth >= max_config_depth) {
        fprintf(stderr, "%s: configuration documents nested too deeply\n", source);
        return;
    }
    json_error_t error;
    error.line = -1;
    error.text[0] = '\0';
    json_ptr value;
    if (url_split(source).has_scheme) {
        bool fetched;
        value.reset(load_remote_config(source, &error, &fetched));
        if (!fetched)
            return;
    } else {
        bool refused;
        value.reset(load_config_file(source, &error, &refused));
        if (refused)
            return;
    }
    if (!value) {
        if (error.line < 0)
            fprintf(stderr, "%s\n", error.text);
        else
            fprintf(stderr, "%s:%d: %s\n", source, error.line, error.text);
        return;
    }
    if (!json_is_object(value.get())) {
        fprintf(stderr, "%s: configuration is not a JSON object\n", source);
        return;
    }
    config_depth++;
    apply_config_object(value.get());
    config_depth--;
}
