// Fuzz target: a configuration document (apply_config_object on what
// jansson parsed). Some options end the process by design (help, version,
// a value out of range) or reach outside it (config loads a file or a URL,
// syslog writes to the system log); those members are taken out first, or
// kept only with a value their handler accepts, judged from the text the
// configuration walk will hand it. Options accumulate from one input to the
// next, as they would across nested documents.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jansson.h>
#include <string>
#include <strings.h>

#include "handles.h"
#include "options.h"
#include "shell.h"
#include "fuzz_startup.h"

namespace {
// Never applied: exit for every value, read files or the network, or move the log.
const char *const never_applied[] = {"config", "cputest", "help", "list-gpu", "version", "syslog",
                                     "coinbase-addr", "gpu-id", "backup-stratum", "rpc-url"};

struct int_range {
    const char *name;
    long lo, hi;
};
// Handlers that end the process outside these ranges.
const int_range ranged_options[] = {
    {"cpu-priority", 0, 5},  {"retries", -1, 9999},         {"stale-limit", -1, 64},
    {"retry-pause", 1, 9999}, {"scantime", 1, 9999},        {"cpu-threads", 0, 9999},
    {"rejects-to-flip", 1, 9999}, {"starvation-seconds", 5, 9999}, {"timeout", 1, 99999},
};

// The argument text the configuration walk gives a handler; false when it
// calls none (a wrong type is only logged).
bool handler_text(const json_t *value, std::string *text)
{
    char buf[512];
    if (json_is_string(value))
        *text = json_string_value(value);
    else if (json_is_integer(value))
        snprintf(buf, sizeof buf, "%d", static_cast<int>(json_integer_value(value)));
    else if (json_is_real(value))
        snprintf(buf, sizeof buf, "%f", json_real_value(value));
    else
        return false;
    if (!json_is_string(value))
        *text = buf;
    return true;
}

// As the option handlers read an integer: strtol, then its low 32 bits.
int as_int(const std::string &text)
{
    return static_cast<int>(static_cast<unsigned long>(strtol(text.c_str(), nullptr, 10)));
}

bool member_allowed(const char *name, const json_t *value)
{
    for (const char *never : never_applied)
        if (strcmp(name, never) == 0)
            return false;
    std::string text;
    if (!handler_text(value, &text))
        return true;   // flags, and arguments of a type that is only logged
    for (const int_range &r : ranged_options)
        if (strcmp(name, r.name) == 0)
            return as_int(text) >= r.lo && as_int(text) <= r.hi;
    if (strcmp(name, "cpu-threads-ignore") == 0)
        return as_int(text) >= 0 && as_int(text) < cpu_count;
    if (!strcmp(name, "diff-factor") || !strcmp(name, "diff") || !strcmp(name, "diff-multiplier"))
        return strtod(text.c_str(), nullptr) != 0;
    if (strcmp(name, "devfee_mode") == 0)
        return !strcasecmp(text.c_str(), "switch") || !strcasecmp(text.c_str(), "nonce");
    if (strcmp(name, "coinbase-sig") == 0)
        return text.size() <= 100;
    if (strcmp(name, "stratum") == 0)
        return stratum_option_acceptable(text.c_str());
    return true;
}

bool asks(const json_t *doc, const char *flag)
{
    return json_is_true(json_object_get(doc, flag));
}

// A run mines one network: --xel with --mrr (in one document, or with what
// earlier inputs left) ends the process, and so does a node URL once --mrr
// has made it a Hoosat run ("mrr" applies before "stratum").
void keep_one_network(json_t *kept)
{
    if (asks(kept, "xel") && (opt_hoo || asks(kept, "mrr")))
        json_object_del(kept, "xel");
    if (asks(kept, "mrr") && opt_xel)
        json_object_del(kept, "mrr");
    const char *url = json_string_value(json_object_get(kept, "stratum"));
    if (asks(kept, "mrr") && url && strstr(url, "://") && strncasecmp(url + strspn(url, " ,"), "stratum", 7) != 0)
        json_object_del(kept, "stratum");
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The hooks make --xel and --mrr act; the network is left to the documents,
    // as a -c document applies before the network choice.
    fuzz_startup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    json_error_t err;
    json_ptr doc(json_loadb(reinterpret_cast<const char *>(data), size, 0, &err));
    if (!doc || !json_is_object(doc.get()))
        return 0;
    json_ptr kept(json_object());
    const char *name;
    json_t *value;
    json_object_foreach(doc.get(), name, value)
        if (member_allowed(name, value))
            json_object_set(kept.get(), name, value);
    keep_one_network(kept.get());
    apply_config_object(kept.get());
    return 0;
}
