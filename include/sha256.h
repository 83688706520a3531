/*
 * SHA-256 digests of a byte buffer, each written into a caller's 32-byte array.
 */
#pragma once
#include <cstddef>
#include <cstdint>

void sha256(const void *data, size_t len, uint8_t out[32]);
void sha256_double(const void *data, size_t len, uint8_t out[32]);
