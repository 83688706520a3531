// Hex, target and address helpers. 256-bit numbers are eight 32-bit words,
// word 0 least significant (as 32 bytes: byte 0 least significant).
#pragma once
#include <cstddef>
#include <cstdint>

struct work;

[[nodiscard]] bool hex2bin(unsigned char *out, const char *hex, size_t len);
void bin2hex(char *out, const unsigned char *in, size_t len);   // out: 2*len+1
bool hash_meets_target(const uint32_t *hash, const uint32_t *target);
void xelis_diff_to_target(uint8_t target[32], double diff);
void work_set_target(work *w, double diff);

extern unsigned char payout_script[25];
extern size_t payout_script_len;
size_t address_to_script(const char *address);
