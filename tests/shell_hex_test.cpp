// Hex decoding, target comparison and conversion, address scripts, SHA-256, work records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <openssl/sha.h>
#include <random>
#include <string>

#include "hex.h"
#include "options.h"
#include "sha256.h"
#include "work.h"

TEST(hex2bin, decodes_exactly_len_bytes)
{
    // Each case gives the text, the byte count to decode, the expected result, the expected log
    // text and out[0]. They show that a failed decode can still have written its first byte (for
    // "0a" with len 2), and that len 0 succeeds without reading the text.
    struct {
        const char *text;
        size_t len;
        bool ok;
        const char *log;   // expected error line text, or "" for silence
        unsigned char first;
    } cases[] = {
        {"0a0b", 2, true, "", 0x0a},
        {"0a0b0c", 2, true, "", 0x0a},   // text beyond 2*len is not read
        {"0a", 2, false, "", 0x0a},      // ends on a pair boundary: silent false
        {"0a0", 2, false, "hex2bin str truncated", 0x0a},
        {"zz", 1, false, "hex2bin failed on 'zz'", 0},
        {"-1", 1, true, "", 0xff},       // converted the way strtol does
        {" 5", 1, true, "", 0x05},
        {"", 1, false, "", 0},
        {"zz", 0, true, "", 0},
    };
    // Color is turned off so the captured lines can be matched as plain text.
    opt_no_color = true;
    for (auto &c : cases) {
        // The buffer is zero-filled, so bytes a failed decode never wrote compare as 0.
        unsigned char out[4] = {};
        testing::internal::CaptureStdout();
        bool ok = hex2bin(out, c.text, c.len);
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ok, c.ok) << c.text;
        if (*c.log) {
            EXPECT_NE(log.find(c.log), std::string::npos) << c.text << ": " << log;
        } else {
            EXPECT_EQ(log, "") << c.text;
        }
        // A case with len 0 writes nothing, so out[0] is not checked.
        if (c.len) {
            EXPECT_EQ(out[0], c.first) << c.text;
        }
    }
}

TEST(hex, bin2hex_round_trip)
{
    unsigned char in[5] = {0x00, 0x7f, 0x80, 0xab, 0xff}, back[5];
    // Ten hex digits plus the terminator that EXPECT_STREQ relies on.
    char text[11];
    bin2hex(text, in, 5);
    EXPECT_STREQ(text, "007f80abff");
    ASSERT_TRUE(hex2bin(back, text, 5));
    EXPECT_EQ(memcmp(in, back, 5), 0);
}

// Words are compared from index 7, the most significant, downwards.
TEST(hash_meets_target, most_significant_word_decides)
{
    uint32_t target[8] = {5, 5, 5, 5, 5, 5, 5, 5};
    uint32_t hash[8];
    memcpy(hash, target, sizeof hash);
    // A hash equal to the target passes, so the test is hash <= target.
    EXPECT_TRUE(hash_meets_target(hash, target));       // equal counts
    hash[0] = 6;
    EXPECT_FALSE(hash_meets_target(hash, target));
    hash[7] = 4;                                         // word 7 smaller wins whatever else
    for (int i = 0; i < 7; i++)
        hash[i] = 0xffffffff;
    EXPECT_TRUE(hash_meets_target(hash, target));
}

// -D shows the comparison of candidates only: a hash whose top word already
// exceeds the target's is rejected without a line (XELIS tests every nonce).
TEST(hash_meets_target, debug_lines_only_for_candidates)
{
    // Only the top word of the target is set, to 0x1000.
    uint32_t target[8] = {0, 0, 0, 0, 0, 0, 0, 0x00001000};
    // A top word above the target's is rejected with no line. A tie on the top word prints one
    // line whose verdict the lower words decide, and a smaller top word also prints one.
    struct { uint32_t low, top; int lines; const char *verdict; } cases[] = {
        {0, 0x00001001, 0, nullptr},
        {0, 0xffffffff, 0, nullptr},
        {1, 0x00001000, 1, "hash > target (false positive)"},   // top word ties: a candidate
        {0, 0x00001000, 1, "hash <= target"},
        {5, 0x00000fff, 1, "hash <= target"},
    };
    opt_no_color = true;
    opt_debug = true;
    for (auto &c : cases) {
        uint32_t hash[8] = {c.low, 0, 0, 0, 0, 0, 0, c.top};
        testing::internal::CaptureStdout();
        hash_meets_target(hash, target);
        std::string log = testing::internal::GetCapturedStdout();
        int lines = 0;
        // Counts every occurrence of the DEBUG prefix in the captured output.
        for (size_t at = log.find("DEBUG: "); at != std::string::npos; at = log.find("DEBUG: ", at + 1))
            lines++;
        EXPECT_EQ(lines, c.lines) << std::hex << c.top << ":" << c.low << "\n" << log;
        if (c.verdict) {
            EXPECT_NE(log.find(std::string("DEBUG: ") + c.verdict + "\n"), std::string::npos) << log;
        }
    }
    // Debug output is switched off again for the tests that follow.
    opt_debug = false;
}

// The target is 2 to the 256th divided by diff, stored with byte 31 as the most significant. Diff
// 2 gives 0x80 in byte 31, 2^255 gives 2 in byte 0, and 2^257 gives a quotient below one, so every
// byte is 0. Diffs of 1 or less and NaN give all 0xff.
TEST(xelis_diff_to_target, quotient_of_two_to_256)
{
    uint8_t t[32];
    // True when byte idx holds v and every other byte is 0; idx -1 therefore means all bytes are
    // 0.
    auto only = [&](int idx, uint8_t v) {
        for (int i = 0; i < 32; i++)
            if (t[i] != (i == idx ? v : 0))
                return false;
        return true;
    };
    for (double d : {-5.0, 0.0, 0.5, 1.0, double(NAN)}) {
        xelis_diff_to_target(t, d);
        for (int i = 0; i < 32; i++)
            ASSERT_EQ(t[i], 0xff) << "diff " << d;
    }
    xelis_diff_to_target(t, 2);
    EXPECT_TRUE(only(31, 0x80));
    xelis_diff_to_target(t, std::ldexp(1.0, 255));
    EXPECT_TRUE(only(0, 2));
    xelis_diff_to_target(t, std::ldexp(1.0, 257));
    EXPECT_TRUE(only(-1, 0));
}

TEST(work_set_target, classic_difficulty_words)
{
    // Diff 1 sets word 6 to 0xffff0000, diff 2 halves it to 0x7fff8000, and diff 2^32 moves the
    // same value one word down, to word 5.
    struct { double diff; int word; uint32_t value; } cases[] = {
        {1, 6, 0xffff0000}, {2, 6, 0x7fff8000}, {4294967296.0, 5, 0xffff0000},
    };
    // Turning off opt_xel selects the 32-bit word target used below.
    opt_xel = false;
    for (auto &c : cases) {
        work w{};
        work_set_target(&w, c.diff);
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(w.target[i], i == c.word ? c.value : 0u) << "diff " << c.diff << " word " << i;
        EXPECT_EQ(w.targetdiff, c.diff);
    }
    work w{};
    // A quotient that does not fit in 64 bits is clamped to every word at 0xffffffff.
    work_set_target(&w, 1e-30);   // quotient beyond 64 bits: bounded to the easiest target
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(w.target[i], 0xffffffffu);
}

// The call returns the script length and fills payout_script: 25 bytes for the first address and
// 23 for the second.
TEST(address_to_script, base58check_addresses)
{
    EXPECT_EQ(address_to_script("1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa"), 25u);
    EXPECT_EQ(payout_script[0], 0x76);
    EXPECT_EQ(payout_script[1], 0xa9);
    EXPECT_EQ(payout_script[2], 0x14);
    EXPECT_EQ(payout_script[24], 0xac);
    EXPECT_EQ(address_to_script("3J98t1WpEZ73CNmQviecrnyiWrnqRhWNLy"), 23u);
    EXPECT_EQ(payout_script[0], 0xa9);
    EXPECT_EQ(payout_script[22], 0x87);
    // The refused inputs: a changed last character breaks the check, '0' is outside the base58
    // alphabet, an empty string, an extra leading character, and text that is too long.
    for (const char *bad : {"1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNb", "1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfN0", "",
                            "11A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa", "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"})
        EXPECT_EQ(address_to_script(bad), 0u) << bad;
}

TEST(sha256, matches_fips_vectors_and_openssl)
{
    uint8_t out[32], ref[32];
    sha256("abc", 3, out);
    const uint8_t abc[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
                             0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    // The digest of "abc" has to match a fixed 32-byte reference.
    EXPECT_EQ(memcmp(out, abc, 32), 0);
    // Every padding case (55, 56, 63, 64 bytes and beyond), double hash against OpenSSL twice.
    std::mt19937 rng(7);
    for (size_t len = 0; len <= 200; len++) {
        std::string msg(len, '\0');
        for (auto &c : msg)
            c = static_cast<char>(rng());
        sha256_double(msg.data(), len, out);
        SHA256(reinterpret_cast<const unsigned char *>(msg.data()), len, ref);
        // Hashes the first digest in place, giving the double hash that sha256_double is compared
        // with.
        SHA256(ref, 32, ref);
        ASSERT_EQ(memcmp(out, ref, 32), 0) << "length " << len;
    }
}

TEST(work_record, copy_owns_its_text_and_clear_empties_it)
{
    work src{};
    // Copying a zero-initialized record leaves the copy with an empty job_id.
    work dst = src;
    EXPECT_TRUE(dst.job_id.empty());

    // Forty characters are more than a small-string buffer holds, so comparing the data pointers
    // shows whether the copy owns separate storage.
    src.job_id = std::string(40, 'j');   // longer than any small-string buffer: a heap copy
    // hoo_job_id is a fixed char array that holds 32 characters plus the terminator.
    strcpy(src.hoo_job_id, std::string(32, 'j').c_str());   // a 32-character id fits
    dst = src;
    EXPECT_NE(dst.job_id.data(), src.job_id.data());
    EXPECT_EQ(dst.job_id, std::string(40, 'j'));
    EXPECT_EQ(strlen(dst.hoo_job_id), 32u);
    // work_clear empties only dst, so src keeps its own text.
    work_clear(&dst);
    EXPECT_EQ(src.job_id, std::string(40, 'j'));   // the source keeps its own text
    EXPECT_TRUE(dst.job_id.empty());
    EXPECT_EQ(dst.hoo_job_id[0], '\0');
}

TEST(work_record, miner_work_layout)
{
    work w{};
    memset(w.xelis_header_hash, 1, 32);
    memset(w.xelis_timestamp, 2, 8);
    memset(w.xelis_extranonce, 3, 32);
    memset(w.xelis_pubkey, 4, 32);
    // Bytes 40 to 47 are preset to 9 so the test can check that the build zeroes the nonce field.
    memset(w.miner_work + 40, 9, 8);
    // Layout: header hash in bytes 0 to 31, timestamp from 32 to 39, a zeroed nonce from 40 to 47,
    // extranonce from 48 to 79 and pubkey from 80 to 111, so the length is 112 and the nonce
    // offset is 40.
    work_build_miner_work(&w);
    EXPECT_EQ(w.miner_work[31], 1);
    EXPECT_EQ(w.miner_work[32], 2);
    for (int i = 40; i < 48; i++)
        EXPECT_EQ(w.miner_work[i], 0);
    EXPECT_EQ(w.miner_work[48], 3);
    EXPECT_EQ(w.miner_work[111], 4);
    EXPECT_EQ(w.miner_work_len, 112u);
    EXPECT_EQ(w.nonce_offset, 40u);
}
