// Hex, target and address helpers.
#include "hex.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "options.h"
#include "sha256.h"
#include "work.h"

// Filled by address_to_script for each accepted address and left as it was when an address is
// refused; payout_script_len tells how many of the 25 bytes are in use (23 or 25).
unsigned char payout_script[25];
size_t payout_script_len;

// Decodes two hex digits per output byte; out must hold len bytes. A string that ends before len
// bytes are read fails, and digits beyond 2*len are never read. On failure the bytes decoded so
// far stay in out.
bool hex2bin(unsigned char *out, const char *hex, size_t len)
{
    // A zero length succeeds without touching hex, even when it is null.
    if (len == 0)
        return true;
    if (!hex || !*hex)
        return false;
    for (size_t i = 0; i < len; i++) {
        const char *pair = hex + 2 * i;
        if (pair[1] == '\0') {
            log_message(LOG_ERR, "hex2bin str truncated");
            return false;
        }
        // Copying the pair into its own terminated buffer keeps strtol from reading past the two
        // digits; a non-hex second digit leaves end short of the terminator, so "4g" fails.
        char text[3] = {pair[0], pair[1], '\0'};
        char *end = nullptr;
        long v = strtol(text, &end, 16);
        if (end == text || *end != '\0') {
            log_message(LOG_ERR, "hex2bin failed on '%s'", text);
            return false;
        }
        out[i] = static_cast<unsigned char>(v & 0xff);
        // The text may end right after the last byte: with len 2, "abcd" ends at i = 1 and
        // succeeds, while "ab" ends at i = 0 and fails.
        if (pair[2] == '\0')
            return i == len - 1;
    }
    return true;
}

// out needs 2*len+1 chars: two lowercase digits per byte, then a terminator, so {0x0f, 0xa0}
// becomes "0fa0".
void bin2hex(char *out, const unsigned char *in, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < len; i++) {
        out[2 * i] = digits[in[i] >> 4];
        out[2 * i + 1] = digits[in[i] & 0xf];
    }
    out[2 * len] = '\0';
}

namespace {
// 64 hex digits, most significant word first, each word's high byte first.
void words_to_hex(char out[65], const uint32_t *w)
{
    // Word 7 fills columns 0-7 and word 0 columns 56-63; each snprintf writes eight digits plus a
    // terminator that the next word overwrites, leaving the final one at out[64].
    for (int i = 7, pos = 0; i >= 0; i--, pos += 8)
        snprintf(out + pos, 9, "%08x", w[i]);
}
}  // namespace

// The eight words form one 256-bit number with word 7 most significant; a hash equal to the target
// passes, because ok stays true when no word differs.
bool hash_meets_target(const uint32_t *hash, const uint32_t *target)
{
    // The quick test: a top word above the target's decides at once. Nearly
    // every hash ends here, and -D shows only the candidates that pass it.
    if (hash[7] > target[7])
        return false;
    bool ok = true;
    for (int i = 7; i >= 0; i--) {
        if (hash[i] != target[i]) {
            ok = hash[i] < target[i];
            break;
        }
    }
    if (opt_debug) {
        char hash_hex[65], target_hex[65];
        words_to_hex(hash_hex, hash);
        words_to_hex(target_hex, target);
        log_message(LOG_DEBUG, "DEBUG: %s\nHash:   %s\nTarget: %s", ok ? "hash <= target" : "hash > target (false positive)",
                    hash_hex, target_hex);
    }
    return ok;
}

// A difficulty of 1 or below gives the all-ones target: the quotient does not
// fit in 256 bits, and truncating it to zero would make every share impossible.
void xelis_diff_to_target(uint8_t target[32], double diff)
{
    if (!(diff > 1.0)) {
        memset(target, 0xff, 32);
        return;
    }
    // The target is floor(2^256 / diff), stored little-endian below (byte 0 least significant).
    // For diff 2 the quotient is 2^255, so byte 31 is 0x80 and every other byte is 0.
    long double t = floorl(ldexpl(1.0L, 256) / static_cast<long double>(diff));
    // A difficulty above 2^256 leaves a quotient below one, which gives an all-zero target.
    if (t < 1.0L) {
        memset(target, 0, 32);
        return;
    }
    for (int i = 0; i < 32; i++) {
        long double q = floorl(t / 256.0L);
        target[i] = static_cast<uint8_t>(t - q * 256.0L);
        t = q;
    }
}

void work_set_target(work *w, double diff)
{
    if (opt_xel) {
        xelis_diff_to_target(reinterpret_cast<uint8_t *>(w->target), diff);
    } else {
        memset(w->target, 0, sizeof w->target);
        if (diff > 1) {
            // a is diff in units of 2^32; each division moves the 64-bit quotient one word lower,
            // starting at words 5-6. For diff 65536, q is 0x0000ffff00000000, so word 5 is 0 and
            // word 6 is 0x0000ffff, which is 65536 times below the word 6 value 0xffff0000 that
            // diff 1 gets.
            double a = diff / 4294967296.0;
            int k = 5;
            while (a > 1 && k > 0) {
                a /= 4294967296.0;
                k--;
            }
            uint64_t q = static_cast<uint64_t>(4294901760.0 / a);
            w->target[k] = static_cast<uint32_t>(q);
            w->target[k + 1] = static_cast<uint32_t>(q >> 32);
        } else {
            // For diff 0.5, qd is 8589803520, giving word 6 0xfffe0000 and word 7 1.
            double qd = 4294901760.0 / diff;
            // Below 2^-32 (or not a number) the quotient exceeds 64 bits: easiest target.
            if (!(diff > 0) || !(qd < 18446744073709551616.0)) {
                memset(w->target, 0xff, sizeof w->target);
            } else if (uint64_t q = static_cast<uint64_t>(qd); q != 0) {
                w->target[6] = static_cast<uint32_t>(q);
                w->target[7] = static_cast<uint32_t>(q >> 32);
            } else {
                memset(w->target, 0xff, sizeof w->target);
            }
        }
    }
    w->targetdiff = diff;
}

size_t address_to_script(const char *address)
{
    static const char alphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    // Base58 decoding: each character multiplies the 25-byte big-endian number by 58 and adds its
    // digit, carrying from the last byte upward.
    unsigned char num[25] = {};
    for (const char *p = address; *p; p++) {
        const char *pos = strchr(alphabet, *p);
        if (!pos)
            return 0;
        unsigned carry = static_cast<unsigned>(pos - alphabet);
        for (int i = 24; i >= 0; i--) {
            carry += 58u * num[i];
            num[i] = static_cast<unsigned char>(carry & 0xff);
            carry >>= 8;
        }
        if (carry)
            return 0;   // no longer fits in 25 bytes
    }
    uint8_t check[32];
    // The last four bytes must equal the first four of the double SHA-256 of the first 21 bytes.
    sha256_double(num, 21, check);
    if (memcmp(check, num + 21, 4) != 0)
        return 0;
    // Leading zero bytes are written as leading '1' characters, so the two counts must match; an
    // address with an extra '1' decodes to the same number but is refused.
    size_t zeros = 0;
    while (zeros < 25 && num[zeros] == 0)
        zeros++;
    size_t ones = 0;
    while (address[ones] == '1')
        ones++;
    if (ones != zeros)
        return 0;
    // A first byte of 5 or 196 gives the 23-byte script around the 20 hash bytes; any other first
    // byte gives the 25-byte form.
    if (num[0] == 5 || num[0] == 196) {
        payout_script[0] = 0xa9, payout_script[1] = 0x14;
        memcpy(payout_script + 2, num + 1, 20);
        payout_script[22] = 0x87;
        payout_script_len = 23;
    } else {
        payout_script[0] = 0x76, payout_script[1] = 0xa9, payout_script[2] = 0x14;
        memcpy(payout_script + 3, num + 1, 20);
        payout_script[23] = 0x88, payout_script[24] = 0xac;
        payout_script_len = 25;
    }
    return payout_script_len;
}
