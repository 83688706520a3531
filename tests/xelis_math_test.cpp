// XelisV3 building blocks in every CPU build: the network's integer square
// root, the exact 128-bit division helpers and the division operations of the
// mix, and the ChaCha block in the IETF layout.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "platform.h"
#include "xelis.h"

// gtest names a failing build by its short name.
static void PrintTo(const xelisv3_build &b, std::ostream *os) { *os << b.name; }

namespace {
using u128 = unsigned __int128;

uint64_t exact_floor_sqrt(uint64_t n)   // bit by bit, the textbook way
{
    uint64_t r = 0;
    for (int b = 31; b >= 0; b--) {
        uint64_t c = r | (1ull << b);
        if (c * c <= n)
            r = c;
    }
    return r;
}

uint64_t rol(uint64_t x, unsigned n) { return n % 64 ? (x << n % 64) | (x >> (64 - n % 64)) : x; }

class xelisv3_math_test : public testing::TestWithParam<xelisv3_build> {
protected:
    void SetUp() override
    {
        if (!cpu_has(GetParam().needs))
            GTEST_SKIP() << "this CPU cannot run " << GetParam().name;
    }
};

TEST_P(xelisv3_math_test, isqrt_as_the_network_computes_it)
{
    // Above (2^32-1)^2 the network's correction step squares with wrap-around.
    const struct { uint64_t n, root; } cases[] = {
        {0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {15, 3}, {16, 4},
        {(1ull << 52) + (1ull << 27), (1ull << 26)},                      // (2^26+1)^2 - 1
        {(1ull << 52) + (1ull << 27) + 1, (1ull << 26) + 1},              // (2^26+1)^2
        {0x3FFFFFFF00000000ull, 0x7FFFFFFEull},                           // (2^31-1)^2 - 1
        {0x3FFFFFFF00000001ull, 0x7FFFFFFFull},                           // (2^31-1)^2
        {0xFFFFFFFDFFFFFFFFull, 0xFFFFFFFEull},                           // (2^32-1)^2 - 2
        {0xFFFFFFFE00000000ull, 0xFFFFFFFEull},                           // (2^32-1)^2 - 1
        {0xFFFFFFFE00000001ull, 0x100000000ull},                          // (2^32-1)^2
        {0xFFFFFFFFFFFFFFFFull, 0x100000001ull},
    };
    for (auto &c : cases)
        EXPECT_EQ(GetParam().isqrt(c.n), c.root) << std::hex << "n=0x" << c.n;
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; i++) {
        uint64_t n = rng() >> (rng() % 64);
        if (n >= 0xFFFFFFFE00000001ull)
            continue;
        ASSERT_EQ(GetParam().isqrt(n), exact_floor_sqrt(n)) << std::hex << "n=0x" << n;
        uint64_t r = n >> 32;   // perfect squares and their neighbours
        ASSERT_EQ(GetParam().isqrt(r * r), r);
        if (r) {
            ASSERT_EQ(GetParam().isqrt(r * r - 1), r - 1);
        }
    }
}

// 128-bit operands with a spread of high words: 0, small (the estimate's bad
// case), just around 2^32 and full width.
uint64_t high_word(std::mt19937_64 &rng)
{
    switch (rng() % 5) {
    case 0: return 0;
    case 1: return 1 + rng() % 1000;
    case 2: return (1ull << 32) - 1 + rng() % 3;
    case 3: return rng() >> (rng() % 64);
    default: return rng();
    }
}

TEST_P(xelisv3_math_test, division_helpers_are_exact)
{
    const xelisv3_build &b = GetParam();
    std::mt19937_64 rng(99);
    for (int i = 0; i < 20000; i++) {
        uint64_t hi = high_word(rng), lo = rng(), d = rng() >> (rng() % 64) | 1;
        u128 n = (u128(hi) << 64) | lo;
        ASSERT_EQ(b.umod128(lo, hi, d), uint64_t(n % d));
        ASSERT_EQ(b.udiv128(hi, lo, d), uint64_t(n / d));
        uint64_t dhi = high_word(rng), dlo = rng();
        u128 den = (u128(dhi) << 64) | dlo;
        uint64_t nn[2] = {lo, hi};
        uint64_t q = b.udivmod128(nn, dlo, dhi);
        if (den == 0) {
            ASSERT_EQ(q, 0u);
            ASSERT_TRUE(nn[0] == lo && nn[1] == hi);
            continue;
        }
        ASSERT_EQ(q, uint64_t(n / den)) << std::hex << hi << ":" << lo << " / " << dhi << ":" << dlo;
        ASSERT_EQ((u128(nn[1]) << 64) | nn[0], n % den);
    }
}

// Operations 11 and 13 give the exact remainder and quotient (the network's
// answers, where a once-corrected estimate is off).
TEST_P(xelisv3_math_test, wide_division_operations_are_exact)
{
    const xelisv3_build &b = GetParam();
    const uint64_t all = ~0ull;
    // op 11: A = 2^64-1, B = 10, M = 0, k = rol(E, m2) = 1.
    EXPECT_EQ(b.mix_op(11, all, 10, 0, 1, 0, 0, 0), 5u);
    EXPECT_EQ(b.mix_op(11, all, 10, 0, 2, 0, 0, 63), 5u);   // k = rol(2, 63) = 1
    // op 13: A = 1, B = 0, M = 2^64-1, k = 2^40.
    EXPECT_EQ(b.mix_op(13, 1, 0, all, 1ull << 40, 0, 0, 0), 549755813888ull);
    // Divisor larger than the dividend: op 11 gives M, op 13 gives A ^ B.
    EXPECT_EQ(b.mix_op(11, 5, 3, 77, 4, 0, 0, 0), 77u);
    EXPECT_EQ(b.mix_op(13, 9, 3, 77, 9, 0, 0, 0), 9u ^ 3u);

    std::mt19937_64 rng(2024);
    for (int i = 0; i < 20000; i++) {
        uint64_t A = rng(), B = rng(), M = rng(), k = high_word(rng), m2 = rng() % 67968;
        uint64_t E = rol(k, 64 - m2 % 64);   // so that rol(E, m2) = k
        u128 n11 = (u128(B) << 64) | M, d11 = (u128(k) << 64) | (A | 2);
        ASSERT_EQ(b.mix_op(11, A, B, M, E, i, 0, m2), d11 > n11 ? M : uint64_t(n11 % d11));
        uint64_t A13 = high_word(rng);
        u128 n13 = (u128(k) << 64) | B, d13 = (u128(A13) << 64) | (M | 8);
        ASSERT_EQ(b.mix_op(13, A13, B, M, E, i, 1, m2), n13 <= d13 ? A13 ^ B : uint64_t(n13 / d13))
            << std::hex << "k=" << k << " B=" << B << " A=" << A13 << " M=" << M;
    }
}

TEST_P(xelisv3_math_test, narrow_division_operations_are_exact)
{
    const xelisv3_build &b = GetParam();
    std::mt19937_64 rng(5);
    for (int i = 0; i < 20000; i++) {
        uint64_t A = high_word(rng), B = rng() >> (rng() % 64), M = rng() >> (rng() % 64);
        // op 10: (A:B) mod (M | 1); op 12: low word of (M:A) / (B | 4).
        ASSERT_EQ(b.mix_op(10, A, B, M, 0, i, 0, 1), uint64_t(((u128(A) << 64) | B) % (M | 1)));
        ASSERT_EQ(b.mix_op(12, A, B, M, 0, i, 0, 1), uint64_t(((u128(M) << 64) | A) / (B | 4)));
    }
}

// The scalar ChaCha block (row form, the three nonce blocks of the fill)
// against OpenSSL's ChaCha20, whose 16-byte IV is the IETF counter and nonce.
TEST_P(xelisv3_math_test, chacha_block_is_ietf_chacha)
{
    uint8_t key[32], nonce[12] = {0, 0, 0, 9, 0, 0, 0, 0x4a, 0, 0, 0, 0}, out[64];
    for (int i = 0; i < 32; i++)
        key[i] = static_cast<uint8_t>(i);
    GetParam().chacha_block(key, nonce, 1, 20, out);   // the published ChaCha20 block example
    const uint8_t expect_start[16] = {0x10, 0xf1, 0xe7, 0xe4, 0xd1, 0x3b, 0x59, 0x15,
                                      0x50, 0x0f, 0xdd, 0x1f, 0xa3, 0x20, 0x71, 0xc4};
    EXPECT_EQ(memcmp(out, expect_start, 16), 0);

    std::mt19937_64 rng(11);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    for (int n = 0; n < 50; n++) {
        uint8_t iv[16], zero[64] = {}, ref[64];
        for (uint8_t &x : key)
            x = static_cast<uint8_t>(rng());
        for (uint8_t &x : iv)
            x = static_cast<uint8_t>(rng());
        uint32_t counter;
        memcpy(&counter, iv, 4);
        int len = 0;
        ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, key, iv), 1);
        ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), ref, &len, zero, 64), 1);
        GetParam().chacha_block(key, iv + 4, counter, 20, out);
        ASSERT_EQ(memcmp(out, ref, 64), 0) << "case " << n;
    }
    GetParam().chacha_block(key, nonce, 0, 8, out);   // eight rounds is a different function
    uint8_t out20[64];
    GetParam().chacha_block(key, nonce, 0, 20, out20);
    EXPECT_NE(memcmp(out, out20, 64), 0);
}

INSTANTIATE_TEST_SUITE_P(all, xelisv3_math_test, testing::ValuesIn(xelisv3_builds),
                         [](const auto &info) { return std::string(info.param.name); });
}  // namespace
