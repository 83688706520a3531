// The pool's method calls: jobs, difficulty, extranonce, pings, redirects and
// the pool's questions about the client, in both dialects. A line that is
// not a method call is a reply; the caller hands it to handle_stratum_reply.
//
// The Hoosat "mining.notify" is read with simdjson: its header words are
// unsigned 64-bit values above 2^63 and 2^53, which jansson (signed 64-bit)
// and doubles cannot hold. jansson serves every other line.
//
// A pool's values are checked before anything is stored: a hostile line gets
// a log line and is dropped whole, the previous job and target stay.
#include <cmath>
#include <cstring>
#include <gmp.h>
#include <jansson.h>
#include <memory>
#include <simdjson.h>
#include <strings.h>

#include "cpuinfo.h"
#include "handles.h"
#include "hex.h"
#include "log.h"
#include "net_hooks.h"
#include "network_ops.h"
#include "options.h"
#include "platform.h"
#include "pool_dialect.h"
#include "shell.h"
#include "stratum.h"
#include "url.h"

// Handles the method calls a pool sends over stratum in two dialects, picked through net_ops: the
// hoohash dialect, whose notify comes as a separate simdjson fast path, and the xelis dialect,
// which goes through jansson. dispatch_stratum_method first offers the raw line to
// net_ops->fast_line, then parses it with jansson and looks the method up in a table of handlers,
// each of which validates the params, stores under ctx->job_lock or sends an answer. Difficulty
// and job arrive separately: set_difficulty stores pool_diff (and, for hoohash, the target), and a
// xelis notify turns the current pool_diff into its job's target. stratum_stats_allowed decides
// whether client.get_stats gets real data or an error.
bool stratum_stats_allowed;

namespace {

// 2^224 - 1: the Hoosat target of difficulty 1.
constexpr const char *hoo_base_target_hex = "00000000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
constexpr double hoo_share_numerator = 4294901760.0;   // 0xFFFF0000
constexpr int error_unknown_method = 38;
constexpr int error_stats_disabled = 1;

// Context name for log lines; an empty name shows as "unknown".
const char *ctx_name(const stratum_ctx *ctx)
{
    return ctx->name[0] ? ctx->name : "unknown";
}

// Copies peer text through log_sanitize into a buffer one byte longer than the input, then cuts
// the result at its first NUL so that the unused tail of the buffer never reaches the log.
std::string shown(const char *peer_text)
{
    std::string out(strlen(peer_text) + 1, '\0');
    log_sanitize(out.data(), out.size(), peer_text);
    out.resize(strlen(out.c_str()));
    return out;
}

// True when the first len characters are all hex digits, and also when len is 0. The cast to
// unsigned char keeps isxdigit defined for bytes above 127.
bool all_hex(const char *s, size_t len)
{
    for (size_t i = 0; i < len; i++)
        if (!isxdigit(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}

// ---- Hoosat notify, simdjson ----

bool read_u64(simdjson::dom::element e, uint64_t *out)
{
    // Accepts only a JSON integer in the uint64 range. Negatives and floats fail, and values above
    // 2^63 keep their exact bits.
    return e.get_uint64().get(*out) == simdjson::SUCCESS;
}

// Takes the timestamp as uint64 when it fits and otherwise as int64, so -1 becomes
// 0xFFFFFFFFFFFFFFFF. Any non-integer gives 0 and is not refused.
uint64_t read_timestamp(simdjson::dom::element e)
{
    uint64_t u = 0;
    int64_t s = 0;
    if (e.get_uint64().get(u) == simdjson::SUCCESS)
        return u;
    if (e.get_int64().get(s) == simdjson::SUCCESS)
        return static_cast<uint64_t>(s);   // two's complement, as the pool wrote it
    return 0;
}

// Writes v little-endian: 0x0102 becomes 02 01 00 00 00 00 00 00.
void put_le64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

// params: [job id, [header words], timestamp, ...]. Nothing is stored unless
// the whole job is sound.
bool parse_hoo_notify(stratum_ctx *ctx, const simdjson::dom::element *params)
{
    // The size check of at least 3 is what makes the later at(2).value_unsafe() call valid.
    simdjson::dom::array arr;
    if (!params || params->get_array().get(arr) != simdjson::SUCCESS || arr.size() < 3) {
        log_message(LOG_ERR, "Hoo notify: params is not an array or too short!");
        return false;
    }
    std::string_view job_id;
    simdjson::dom::array fields;
    if (arr.at(0).get_string().get(job_id) != simdjson::SUCCESS ||
        arr.at(1).get_array().get(fields) != simdjson::SUCCESS) {
        log_message(LOG_ERR, "Hoo notify: missing required fields in params!");
        return false;
    }
    std::string id(job_id);
    // A length that differs from strlen means the JSON string held an embedded NUL, which would
    // cut the id short when it is copied as a C string.
    if (id.size() != strlen(id.c_str()) || !stratum_id_acceptable(id.c_str(), hoo_job_id_max)) {
        log_message(LOG_ERR, "Hoo notify: job id refused (%zu characters; at most %zu printable)", id.size(),
                    hoo_job_id_max);
        return false;
    }
    uint64_t timestamp = read_timestamp(arr.at(2).value_unsafe());
    size_t n = fields.size();
    // Checked before the loop below fills words, so the loop index can never pass
    // hoo_header_fields_max.
    if (n > hoo_header_fields_max) {
        log_message(LOG_ERR, "Hoo notify: header buffer too small for %zu fields!", n);
        return false;
    }
    uint64_t words[hoo_header_fields_max];
    size_t i = 0;
    for (simdjson::dom::element f : fields) {
        if (!read_u64(f, &words[i])) {
            log_message(LOG_ERR, "Hoo notify: header field %zu is not a JSON uint!", i);
            return false;
        }
        i++;
    }
    // One 8-byte slot per header word plus one for the timestamp: 4 words give 8 * 5 = 40 bytes,
    // the length the warning below expects.
    size_t header_len = 8 * (n + 1);
    {
        // Every check has passed by this point, and the whole job is written under job_lock, so a
        // reader holding the lock sees either the old job or the new one complete.
        std::lock_guard<std::mutex> g(ctx->job_lock);
        snprintf(ctx->hoo_job_id, sizeof ctx->hoo_job_id, "%s", id.c_str());
        // Clearing first removes bytes left over from a longer previous header.
        memset(ctx->hoo_header, 0, sizeof ctx->hoo_header);
        for (size_t k = 0; k < n; k++)
            put_le64(ctx->hoo_header + 8 * k, words[k]);
        put_le64(ctx->hoo_header + 8 * n, timestamp);
        ctx->hoo_header_len = header_len;
        ctx->hoo_job_ready = true;
    }
    if (header_len != 40)
        log_message(LOG_WARNING, "HOO header length is not 40 (got %zu), protocol mismatch?", header_len);
    if (opt_debug)
        log_message(LOG_DEBUG, "Hoo notify: job_id=%s header_len=%zu timestamp=%lu", id.c_str(), header_len,
                    static_cast<unsigned long>(timestamp));
    return true;
}

namespace {
// -1: not a Hoosat notify (the general path reads it); else its result.
int hoo_notify_fast_path(stratum_ctx *ctx, const char *line)
{
    // One parser per thread, reused for each line so its buffers are not allocated again.
    thread_local simdjson::dom::parser parser;
    simdjson::dom::object obj;
    if (parser.parse(line, strlen(line)).get_object().get(obj) != simdjson::SUCCESS || obj.size() == 0)
        return -1;
    const simdjson::dom::element *method = nullptr, *params = nullptr;
    simdjson::dom::element method_value, params_value;
    // Takes the first "method" and "params" keys and ignores later duplicates. The elements are
    // copied into locals so the pointers stay valid after the loop.
    for (simdjson::dom::key_value_pair kv : obj) {
        if (!method && kv.key == "method") {
            method_value = kv.value;
            method = &method_value;
        } else if (!params && kv.key == "params") {
            params_value = kv.value;
            params = &params_value;
        }
    }
    std::string_view name;
    // Only a string that is exactly 13 characters and matches "mining.notify" in any case is taken
    // here. Anything else, including replies, returns -1 and is parsed again with jansson.
    if (!method || method->get_string().get(name) != simdjson::SUCCESS || name.size() != 13 ||
        strncasecmp(name.data(), "mining.notify", 13) != 0)
        return -1;
    return parse_hoo_notify(ctx, params) ? 1 : 0;
}

// ---- answers ----

bool send_json(stratum_ctx *ctx, json_t *obj)
{
    // Flags 0 give compact output on one line. The text is freed whether or not the send succeeds.
    char *text = json_dumps(obj, 0);
    if (!text)
        return false;
    bool ok = stratum_send_line(ctx, text);
    free(text);
    return ok;
}

json_t *answer_with_id(json_t *id)
{
    json_t *obj = json_object();
    // json_object_set, not json_object_set_new, takes its own reference, so the parsed document
    // keeps ownership of id.
    json_object_set(obj, "id", id);
    return obj;
}

json_t *error_object(int code, const char *message)
{
    json_t *err = json_object();
    json_object_set_new(err, "code", json_integer(code));
    json_object_set_new(err, "message", json_string(message));
    return err;
}

bool has_id(json_t *id)
{
    // A call without an id, or with a null id, is a notification and gets no answer.
    return id && !json_is_null(id);
}

const char *algo_name()
{
    // An out-of-range opt_algo, or a missing name, answers with an empty string.
    return opt_algo >= 0 && opt_algo < ALGO_COUNT && algorithm_names[opt_algo] ? algorithm_names[opt_algo] : "";
}

bool reply_get_algo(stratum_ctx *ctx, json_t *id)
{
    if (!has_id(id))
        return false;
    json_ptr obj(answer_with_id(id));
    json_object_set_new(obj.get(), "error", json_null());
    json_object_set_new(obj.get(), "result", json_string(algo_name()));
    return send_json(ctx, obj.get());
}

bool reply_get_version(stratum_ctx *ctx, json_t *id)
{
    if (!has_id(id))
        return false;
    json_ptr obj(answer_with_id(id));
    json_object_set_new(obj.get(), "error", json_null());
    json_object_set_new(obj.get(), "result", json_string(stratum_client_version));
    return send_json(ctx, obj.get());
}

bool reply_show_message(stratum_ctx *ctx, json_t *id, json_t *params)
{
    json_t *msg = json_array_get(params, 0);
    if (msg) {
        // A string message is logged as it is; any other JSON value is dumped (JSON_ENCODE_ANY
        // allows non-containers) and the dump is freed after logging.
        char *dumped = json_is_string(msg) ? nullptr : json_dumps(msg, JSON_ENCODE_ANY);
        log_message(LOG_NOTICE, "MESSAGE FROM SERVER: %s",
                    shown(dumped ? dumped : json_string_value(msg)).c_str());
        free(dumped);
    }
    // Unlike the other answers, a message without an id still counts as handled and returns true.
    if (!has_id(id))
        return true;
    json_ptr obj(answer_with_id(id));
    json_object_set_new(obj.get(), "error", json_null());
    json_object_set_new(obj.get(), "result", json_true());
    return send_json(ctx, obj.get());
}

bool reply_unknown_method(stratum_ctx *ctx, json_t *id)
{
    if (!has_id(id))
        return false;
    // Answers the unknown method with result false plus an error object carrying code
    // error_unknown_method.
    json_ptr obj(answer_with_id(id));
    json_object_set_new(obj.get(), "result", json_false());
    json_object_set_new(obj.get(), "error", error_object(error_unknown_method, "unknown method"));
    return send_json(ctx, obj.get());
}
}  // namespace

namespace {
// ---- client.get_stats: what the pool may learn about this machine ----

struct cpuinfo_fields {
    std::string model;       // "model name", cut before " @ "
    std::string freq_text;   // after " @ ", when present
    long family = 0, model_no = 0, stepping = 0;
};

// The first "model name", "cpu family", "model" and "stepping" entries.
cpuinfo_fields read_cpuinfo()
{
    cpuinfo_fields out;
    bool have_model = false, have_family = false, have_model_no = false, have_stepping = false;
    // Reads every line but keeps only the first match for each key; later processors' entries are
    // ignored. Trailing carriage returns are removed before the values are used.
    cpuinfo_each([&](const cpuinfo_line &l) {
        if (!l.has_value)
            return true;
        std::string v(l.value);
        while (!v.empty() && v.back() == '\r')
            v.pop_back();
        if (!have_model && l.key == "model name") {
            have_model = true;
            // The model is cut to 79 characters before it is split. "X CPU @ 3.60GHz" gives model
            // "X CPU" and freq_text "3.60GHz", the latter at most 31 characters.
            v = v.substr(0, 79);
            size_t at = v.find(" @ ");
            if (at != std::string::npos) {
                out.freq_text = v.substr(at + 3, 31);
                v.resize(at);
            }
            out.model = v;
        } else if (!have_family && l.key == "cpu family") {
            have_family = true;
            // strtol with base 10 gives 0 for a value that is not numeric, and that zero later
            // leaves vendorid empty.
            out.family = strtol(v.c_str(), nullptr, 10);
        } else if (!have_model_no && l.key == "model") {
            have_model_no = true;
            out.model_no = strtol(v.c_str(), nullptr, 10);
        } else if (!have_stepping && l.key == "stepping") {
            have_stepping = true;
            out.stepping = strtol(v.c_str(), nullptr, 10);
        }
        return true;
    });
    return out;
}

// SIMD level from CPUID, " NI" appended with AES-NI.
std::string simd_level()
{
    cpuid_regs l1 = platform_cpuid(1);
    std::string arch;
    // Tests run from the highest level down and the first match wins. When none match, arch stays
    // empty, and it can then read just " NI".
    if (l1.ecx & (3u << 27))
        arch = (platform_cpuid(7, 0).ebx & (1u << 5)) ? "AVX2" : "AVX";
    else if (l1.ecx & (1u << 12))
        arch = "FMA3";
    else if (l1.ecx & (1u << 11))
        arch = "XOP";
    else if (l1.ecx & (1u << 20))
        arch = "SSE42";
    else if (l1.edx & (1u << 26))
        arch = "SSE2";
    else if (l1.edx & (1u << 25))
        arch = "SSE";
    if (l1.ecx & (1u << 25))
        arch += " NI";
    return arch;
}

std::string driver_text()
{
#if defined(__clang__)
    // The compiler text, including its newline, is cut to 31 characters, and " AVX2" is then
    // appended in every case.
    std::string text = "clang " __clang_version__ "\n";
#else
    std::string text = "gcc " __VERSION__ "\n";
#endif
    return text.substr(0, 31) + " AVX2";
}

json_t *stratum_stats_object(const char *algo)
{
    cpuinfo_fields info = read_cpuinfo();
    char vendorid[32] = "";
    // Filled only when family, model and stepping are all nonzero. Family 6, model 158, stepping
    // 10 and 8 CPUs give "6:9e0a:8".
    if (info.family && info.model_no && info.stepping)
        snprintf(vendorid, sizeof vendorid, "%lx:%02lx%02lx:%d", info.family, info.model_no, info.stepping, cpu_count);
    long freq = 0;
    if (!info.freq_text.empty()) {
        log_message(LOG_NOTICE, "sharing CPU stats with freq %s", info.freq_text.c_str());
        double f = strtod(info.freq_text.c_str(), nullptr);
        // "3.60GHz" parses to 3.6, is scaled to 3600 and stored as 3600. A text without "GHz"
        // keeps its parsed number, truncated to a long.
        freq = static_cast<long>(info.freq_text.find("GHz") != std::string::npos ? f * 1000 : f);
    }
    json_t *r = json_object();
    json_object_set_new(r, "algo", json_string(algo));
    json_object_set_new(r, "type", json_string("cpu"));
    json_object_set_new(r, "device", json_string(info.model.c_str()));
    json_object_set_new(r, "vendorid", json_string(vendorid));
    json_object_set_new(r, "arch", json_string(simd_level().c_str()));
    json_object_set_new(r, "freq", json_integer(freq));
    json_object_set_new(r, "memf", json_integer(0));
    json_object_set_new(r, "power", json_integer(0));
    // The hashrate counter is divided by 1000 for the "khashes" field.
    json_object_set_new(r, "khashes", json_real(static_cast<double>(global_hashrate.load()) / 1000.0));
    json_object_set_new(r, "intensity", json_real(opt_cpu_priority));
    json_object_set_new(r, "throughput", json_integer(opt_cpu_threads));
    json_object_set_new(r, "client", json_string(stratum_client_version));
    json_object_set_new(r, "os", json_string("linux"));
    json_object_set_new(r, "driver", json_string(driver_text().c_str()));
    return r;
}

bool reply_get_stats(stratum_ctx *ctx, json_t *id)
{
    if (!has_id(id))
        return false;
    json_ptr obj(answer_with_id(id));
    // When stats are disabled the answer carries only the error, with no "result" key.
    if (!stratum_stats_allowed) {
        json_object_set_new(obj.get(), "error", error_object(error_stats_disabled, "disabled"));
        return send_json(ctx, obj.get());
    }
    json_object_set_new(obj.get(), "result", stratum_stats_object(algo_name()));
    json_object_set_new(obj.get(), "error", json_null());
    return send_json(ctx, obj.get());
}

// ---- methods ----

void restart_mined_side(stratum_ctx *ctx)
{
    // Restarts the miners only when this connection is the side being mined: the "DevFee" context
    // while fee mining is on, or any other context while it is off.
    bool fee_side = strcmp(ctx->name, "DevFee") == 0;
    if (fee_side == net_hook.fee_mining())
        restart_all_miners();
}

// XELIS params: [job id, timestamp hex, header work hash hex, algorithm, clean].
bool xelis_notify_sound(json_t *params)
{
    const char *job_id = json_string_value(json_array_get(params, 0));
    // The job id is checked through stratum_id_acceptable, which is given xelis_job_id_max as the
    // length limit.
    if (!stratum_id_acceptable(job_id, xelis_job_id_max)) {
        log_message(LOG_ERR, "XELIS notify: job id refused (missing, over %zu characters or not printable)",
                    xelis_job_id_max);
        return false;
    }
    const char *hash = json_string_value(json_array_get(params, 2));
    if (!hash) {
        log_message(LOG_ERR, "XELIS missing header_work_hash");
        return false;
    }
    if (strlen(hash) != 64 || !all_hex(hash, 64)) {
        log_message(LOG_ERR, "XELIS header_work_hash incorrect length: %zu, value: %s", strlen(hash),
                    shown(hash).substr(0, 80).c_str());
        return false;
    }
    const char *ts = json_string_value(json_array_get(params, 1));
    // The timestamp may be missing or null. When present it must be at most 16 hex digits; an
    // empty string passes.
    if (ts && (strlen(ts) > 16 || !all_hex(ts, strlen(ts)))) {
        log_message(LOG_ERR, "XELIS notify: timestamp refused (%zu characters; at most 16 hex digits)", strlen(ts));
        return false;
    }
    return true;
}

bool method_notify(stratum_ctx *ctx, json_t *params, json_t *)
{
    // The restart happens before the dialect parses the params, so it happens whether or not the
    // job is then accepted.
    restart_mined_side(ctx);
    return net_ops->notify(ctx, params);
}

// hoo_target = floor((2^224 - 1) / d), big-endian in 32 bytes. d is at least
// 2^-32, so the quotient fits.
void hoo_target_for(double d, uint8_t target[32])
{
    mpz_t base, q;
    mpf_t fbase, fd, fq;
    // mpf values with 256 bits of precision hold the 224-bit base exactly. mpz_set_f truncates,
    // which gives the floor of the quotient.
    mpz_init_set_str(base, hoo_base_target_hex, 16);
    mpf_init2(fbase, 256);
    mpf_init2(fd, 256);
    mpf_init2(fq, 256);
    mpf_set_z(fbase, base);
    mpf_set_d(fd, d);
    mpf_div(fq, fbase, fd);
    mpz_init(q);
    mpz_set_f(q, fq);
    memset(target, 0, 32);
    // mpz_export writes big-endian into the low end of the 32 bytes. A quotient longer than 32
    // bytes saturates to all 0xFF, and a zero quotient leaves the target all zero.
    size_t bytes = (mpz_sizeinbase(q, 2) + 7) / 8;
    if (mpz_sgn(q) > 0 && bytes <= 32)
        mpz_export(target + 32 - bytes, nullptr, 1, 1, 1, 0, q);
    else if (mpz_sgn(q) > 0)
        memset(target, 0xff, 32);
    mpz_clears(base, q, nullptr);
    mpf_clear(fbase);
    mpf_clear(fd);
    mpf_clear(fq);
}

bool method_set_difficulty(stratum_ctx *ctx, json_t *params, json_t *)
{
    json_t *v = json_array_get(params, 0);
    // A missing or non-numeric value is read as 0 and refused with the zero message.
    // stratum_difficulty_valid then refuses NaN, infinities and values below
    // stratum_min_difficulty.
    double d = json_is_number(v) ? json_number_value(v) : 0;
    if (d == 0) {
        log_message(LOG_ERR, "DIFFICULTY OF ZERO????");
        return false;
    }
    if (!stratum_difficulty_valid(d)) {
        log_message(LOG_ERR, "[%s] Pool difficulty %g refused; keeping the previous target", ctx_name(ctx), d);
        return false;
    }
    // The dialect decides what a difficulty changes: hoohash stores a target right away, while
    // xelis only stores pool_diff for the next notify.
    net_ops->set_difficulty(ctx, d);
    return true;
}

bool method_set_extranonce(stratum_ctx *ctx, json_t *params, json_t *)
{
    return parse_extranonce(ctx, params, 0);
}

bool method_ping(stratum_ctx *ctx, json_t *, json_t *id)
{
    if (opt_debug)
        log_message(LOG_DEBUG, "Pool ping");
    if (!has_id(id))
        return false;
    char pong[96];
    // An integer id is echoed back; any other non-null id is answered with id 0.
    snprintf(pong, sizeof pong, "{\"id\":%lld,\"result\":\"pong\",\"error\":null}",
             json_is_integer(id) ? static_cast<long long>(json_integer_value(id)) : 0LL);
    return stratum_send_line(ctx, pong);
}

// A host a redirect may name: a DNS name or IPv4 literal, nothing that could
// change what the URL means.
bool redirect_host_acceptable(const char *host)
{
    size_t len = strlen(host);
    // Only letters, digits, '.', '-' and '_' are allowed, so no ':', '/', '@' or spaces can reach
    // the URL being built.
    if (len == 0 || len > 255)
        return false;
    for (size_t i = 0; i < len; i++)
        if (!isalnum(static_cast<unsigned char>(host[i])) && !strchr(".-_", host[i]))
            return false;
    return true;
}

bool method_reconnect(stratum_ctx *ctx, json_t *params, json_t *)
{
    const char *host = json_string_value(json_array_get(params, 0));
    json_t *p = json_array_get(params, 1);
    // The port may be a JSON string or an integer. strtoll stops at the first non-digit, so
    // "3333x" gives 3333, and anything else gives 0.
    long long port = json_is_string(p) ? strtoll(json_string_value(p), nullptr, 10)
                                       : json_is_integer(p) ? json_integer_value(p) : 0;
    // A missing host or a zero port is dropped without a log line; other bad values are logged
    // below.
    if (!host || port == 0)
        return false;
    if (!redirect_host_acceptable(host) || port < 1 || port > 65535) {
        log_message(LOG_ERR, "[%s] Ignoring request to reconnect to an unusable address", ctx_name(ctx));
        return false;
    }
    // The redirect keeps the current scheme: a TLS pool never moves us to plain TCP.
    bool tls = url_split(stratum_get_url(ctx)).scheme == "stratum+tcps";
    // Fits the longest result: 15 characters of scheme, a host of up to 255 characters, ':' and 5
    // port digits make 276 characters.
    char url[300];
    snprintf(url, sizeof url, "%s%s:%lld", tls ? "stratum+tcps://" : "stratum+tcp://", host, port);
    if (opt_no_redirect) {
        log_message(LOG_INFO, "Ignoring request to reconnect to %s", url);
        // Returns true so the call still counts as handled, even though the URL stays unchanged.
        return true;
    }
    log_message(LOG_NOTICE, "Server requested reconnection to %s", url);
    stratum_set_url(ctx, url);
    stratum_close_connection(ctx);   // the context's thread connects to the new URL
    return true;
}

bool method_get_algo(stratum_ctx *ctx, json_t *, json_t *id)
{
    if (!opt_quiet)
        log_message(LOG_NOTICE, "Pool asked your algo parameter");
    return reply_get_algo(ctx, id);
}

bool method_get_stats(stratum_ctx *ctx, json_t *, json_t *id)
{
    return reply_get_stats(ctx, id);
}

bool method_get_version(stratum_ctx *ctx, json_t *, json_t *id)
{
    return reply_get_version(ctx, id);
}

bool method_show_message(stratum_ctx *ctx, json_t *params, json_t *id)
{
    return reply_show_message(ctx, id, params);
}

bool method_unknown(stratum_ctx *ctx, const char *method, json_t *id)
{
    if (opt_debug)
        log_message(LOG_WARNING, "unknown stratum method %s!", shown(method).c_str());
    return reply_unknown_method(ctx, id);
}

// Hoosat "set_extranonce" (exact case). -1: treat as an unknown method.
int method_hoo_set_extranonce(stratum_ctx *ctx, json_t *params)
{
    // Returning -1 sends the call on to method_unknown, which answers with an error when there is
    // an id.
    if (!json_is_array(params)) {
        log_message(LOG_ERR, "set_extranonce params is not an array!");
        return -1;
    }
    const char *text = json_string_value(json_array_get(params, 0));
    // A missing or non-string first param gives -1. Dialects without this call also give -1,
    // through no_set_extranonce_text.
    return text ? net_ops->set_extranonce_text(ctx, text) : -1;
}
}  // namespace

int hoohash_set_extranonce_text(stratum_ctx *ctx, const char *text)
{
    // The limit leaves one byte of hoo_extranonce for the NUL. A refusal returns 0, so the call
    // counts as handled but failed rather than unknown.
    if (!stratum_id_acceptable(text, sizeof ctx->hoo_extranonce - 1)) {
        log_message(LOG_ERR, "set_extranonce refused (%zu characters; at most %zu printable)", strlen(text),
                    sizeof ctx->hoo_extranonce - 1);
        return 0;
    }
    {
        std::lock_guard<std::mutex> g(ctx->job_lock);
        snprintf(ctx->hoo_extranonce, sizeof ctx->hoo_extranonce, "%s", text);
    }
    log_message(LOG_INFO, "Set Hoo extranonce (%s): %s", ctx->name[0] ? ctx->name : "user", text);
    return 1;
}

// Dialect hook for pools without the bare "set_extranonce" call: it always reports the call as
// unknown.
int no_set_extranonce_text(stratum_ctx *, const char *)
{
    return -1;
}

namespace {

using method_fn = bool (*)(stratum_ctx *, json_t *params, json_t *id);
// A dispatch table of method names and handlers. The first row whose name matches without regard
// to case is called, and its bool becomes the result of the dispatch.
struct method_row { const char *name; method_fn fn; };
// Compared without regard to case, in this order.
const method_row methods[] = {
    {"mining.notify", method_notify},
    {"mining.ping", method_ping},
    {"mining.set_difficulty", method_set_difficulty},
    {"mining.set_extranonce", method_set_extranonce},
    {"client.reconnect", method_reconnect},
    {"client.get_algo", method_get_algo},
    {"client.get_stats", method_get_stats},
    {"client.get_version", method_get_version},
    {"client.show_message", method_show_message},
};
}  // namespace

bool stratum_difficulty_valid(double d)
{
    // NaN fails isfinite as well as the comparison, so it cannot pass as a difficulty.
    return std::isfinite(d) && d >= stratum_min_difficulty;
}

bool dispatch_stratum_method(stratum_ctx *ctx, const char *line)
{
    // A result of 0 or 1 is final. Only -1 lets the line go on to be parsed with jansson.
    int fast = net_ops->fast_line(ctx, line);
    if (fast >= 0)
        return fast == 1;
    json_error_t err;
    json_ptr doc(json_loads(line, 0, &err));
    if (!doc) {
        log_message(LOG_ERR, "JSON decode failed(%d): %s", err.line, err.text);
        return false;
    }
    const char *method = json_string_value(json_object_get(doc.get(), "method"));
    // A line with no string "method" is taken for a reply, and the caller handles it.
    if (!method)
        return false;   // a reply
    json_t *params = json_object_get(doc.get(), "params");
    json_t *id = json_object_get(doc.get(), "id");
    for (const method_row &m : methods)
        if (strcasecmp(method, m.name) == 0)
            return m.fn(ctx, params, id);
    // Checked only after the table, and in exact lowercase, so "mining.set_extranonce" never
    // arrives here and "Set_Extranonce" is treated as unknown.
    if (strcmp(method, "set_extranonce") == 0) {
        int r = method_hoo_set_extranonce(ctx, params);
        if (r >= 0)
            return r == 1;
    }
    return method_unknown(ctx, method, id);
}

int hoohash_fast_line(stratum_ctx *ctx, const char *line)
{
    // The hoohash dialect's fast_line hook.
    return hoo_notify_fast_path(ctx, line);
}

int no_fast_line(stratum_ctx *, const char *)
{
    // Dialects without a fast path send every line to the jansson parser.
    return -1;
}

bool hoohash_notify(stratum_ctx *, json_t *)
{
    // The hoohash dialect normally handles mining.notify in its fast line, so a notify that
    // reaches this hook is logged and refused.
    log_message(LOG_ERR, "BUG STRATUM NOTIFY CALL with opt_hoo");
    return false;
}

bool xelis_notify(stratum_ctx *ctx, json_t *params)
{
    // Needs all five params, and every check passes before anything is changed.
    if (!json_is_array(params) || json_array_size(params) < 5 || !xelis_notify_sound(params))
        return false;
    const char *job_id = json_string_value(json_array_get(params, 0));
    const char *hash = json_string_value(json_array_get(params, 2));
    const char *ts = json_string_value(json_array_get(params, 1));
    {
        std::lock_guard<std::mutex> g(ctx->job_lock);
        // Clears the old job first so no field from the previous job carries over.
        ctx->pool_job = xelis_pool_job{};
        ctx->pool_job.job_id = job_id;
        memcpy(ctx->miner_work_text, hash, 64);
        memset(ctx->miner_work_text + 64, '0', 16);
        // The timestamp is right-aligned over the 16 zeros: "18c2a" fills characters 75 to 79 and
        // leaves characters 64 to 74 as '0'. With no timestamp all 16 stay '0'.
        if (ts)   // right-aligned: its last digit is character 79
            memcpy(ctx->miner_work_text + 80 - strlen(ts), ts, strlen(ts));
        // The target comes from whatever pool_diff was last stored, so a set_difficulty only
        // affects the following notify.
        xelis_diff_to_target(ctx->pool_job.target, ctx->pool_diff);
        ctx->pool_job.diff = ctx->pool_diff;
    }
    if (opt_debug)
        log_message(LOG_DEBUG, "notify: job_id='%s'", job_id);
    return true;
}

void hoohash_set_difficulty(stratum_ctx *ctx, double d)
{
    uint8_t target[32];
    // The target is computed without holding the lock, and target, pool_diff and sharediff are
    // then stored together under it.
    hoo_target_for(d, target);
    uint64_t t = 0;
    // Reads the top 8 target bytes as a big-endian number. At d = 1 that is 0x00000000FFFFFFFF,
    // giving sharediff = 4294901760 / 4294967295 ≈ 0.99998. At d = 2 it is 0x7FFFFFFF, giving
    // about 2.0000.
    for (int i = 0; i < 8; i++)
        t = t << 8 | target[i];
    // A target whose top 8 bytes are all zero gives sharediff 0, which avoids a division by zero.
    double sharediff = t ? hoo_share_numerator / static_cast<double>(t) : 0;
    std::lock_guard<std::mutex> g(ctx->job_lock);
    ctx->pool_diff = d;
    memcpy(ctx->hoo_target, target, 32);
    ctx->sharediff = sharediff;
}

// The next notify turns pool_diff into the job's target.
void xelis_set_difficulty(stratum_ctx *ctx, double d)
{
    std::lock_guard<std::mutex> g(ctx->job_lock);
    ctx->pool_diff = d;
}
