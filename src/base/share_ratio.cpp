// How far below its target a found XelisV3 hash lies: the ratio target / hash
// and the share difficulty that follows, stored in the work record that goes
// to the work I/O thread with the share.
#include <cstdio>

#include "log.h"
#include "options.h"
#include "share_ratio.h"
#include "work.h"

namespace {
// A 256-bit value as a double, added in this fixed order (each product is
// exact; only the additions round), so the ratio is the same everywhere.
double value_256(const uint32_t *w)
{
    double v = w[0] + w[1] * 4294967296.0;
    double scale = 4294967296.0;
    for (int i = 2; i < 8; i++) {
        scale *= 4294967296.0;
        v += w[i] * scale;
    }
    return v;
}

void hex_32(const uint32_t *words, char *out)   // out: 65 bytes, bytes in memory order
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(words);
    for (int i = 0; i < 32; i++)
        snprintf(out + 2 * i, 3, "%02x", bytes[i]);
}
}  // namespace

double hash_target_ratio(const uint32_t *hash, const uint32_t *target)
{
    if (!opt_show_diff)
        return 0.0;
    double h = value_256(hash), t = value_256(target);
    if (opt_debug) {
        char hex[65];
        hex_32(hash, hex);
        log_message(LOG_DEBUG, "hash_target_ratio: hash=%s", hex);
        hex_32(target, hex);
        log_message(LOG_DEBUG, "hash_target_ratio: target=%s", hex);
        log_message(LOG_DEBUG, "hash_target_ratio: dhash=%.8f t.getdouble=%.8f", h, t);
    }
    return h > 0 ? t / h : 0.0;
}

void work_set_target_ratio(work *w, const uint32_t *hash)
{
    if (!w || !hash)
        return;
    if (opt_show_diff) {
        w->shareratio = hash_target_ratio(hash, w->target);
        w->sharediff = w->shareratio * w->targetdiff;
    }
    if (opt_debug)
        log_message(LOG_DEBUG, "work_set_target_ratio: final targetdiff=%.8f shareratio=%.8f sharediff=%.8f",
                    w->targetdiff, w->shareratio, w->sharediff);
}
