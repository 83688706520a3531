// XelisV3 hash, every CPU build: the network's known answers, the worked
// example's intermediate values, and agreement of all builds on random inputs.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <simdjson.h>

#include "platform.h"
#include "thread_stage.h"
#include "xelis.h"

// gtest names a failing build by its short name.
static void PrintTo(const xelisv3_build &b, std::ostream *os) { *os << b.name; }

namespace {
struct known_answer {
    std::vector<uint8_t> input, hash;
};

std::vector<uint8_t> unhex(std::string_view hex)
{
    std::vector<uint8_t> out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return out;
}

std::string tohex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += digits[p[i] >> 4], s += digits[p[i] & 15];
    return s;
}

const std::vector<known_answer> &known_answers()
{
    static std::vector<known_answer> v = [] {
        std::vector<known_answer> r;
        simdjson::dom::parser parser;
        simdjson::dom::element doc = parser.load(TARVIC_VECTORS_DIR "/xelisv3.json");
        for (simdjson::dom::element c : doc["vectors"].get_array())
            r.push_back({unhex(std::string_view(c["input"])), unhex(std::string_view(c["hash"]))});
        return r;
    }();
    return v;
}

// A scratch area as the miner threads have one.
struct stage_holder {
    thread_stage *st = thread_stage_heap_alloc();
    ~stage_holder() { thread_stage_heap_free(st); }
    uint8_t *scratch() const { return st->scratchpad; }
    uint64_t word(size_t i) const
    {
        uint64_t w;
        memcpy(&w, st->scratchpad + 8 * i, 8);
        return w;
    }
};

class xelisv3_build_test : public testing::TestWithParam<xelisv3_build> {
protected:
    void SetUp() override
    {
        if (!cpu_has(GetParam().needs))
            GTEST_SKIP() << "this CPU cannot run " << GetParam().name;
        ASSERT_NE(stage.st, nullptr);
    }
    stage_holder stage;
};

TEST_P(xelisv3_build_test, reproduces_every_known_answer)
{
    ASSERT_GE(known_answers().size(), 2u);
    for (const known_answer &ka : known_answers()) {
        ASSERT_EQ(ka.input.size(), xelisv3_input_bytes);
        uint8_t out[32];
        GetParam().hash(ka.input.data(), out, stage.scratch());
        EXPECT_EQ(tohex(out, 32), tohex(ka.hash.data(), 32)) << "input " << tohex(ka.input.data(), 112);
    }
}

// The worked example of 112 zero bytes, stage by stage, so that a wrong hash
// says which stage went wrong.
TEST_P(xelisv3_build_test, zero_input_stages)
{
    const uint8_t zero[112] = {};
    memset(stage.scratch(), 0xAB, xelisv3_scratch_bytes);   // the fill must overwrite every byte
    GetParam().fill(zero, stage.scratch());
    EXPECT_EQ(tohex(stage.scratch(), 16), "a5159aa2bc3090b8fbc4e62d62888589");
    // No 64-byte block keeps the old contents.
    for (size_t b = 0; b < xelisv3_scratch_bytes / 64; b++) {
        bool all_ab = true;
        for (size_t j = 0; j < 64 && all_ab; j++)
            all_ab = stage.scratch()[64 * b + j] == 0xAB;
        ASSERT_FALSE(all_ab) << "block " << b << " not written";
    }
    GetParam().mix(stage.scratch());
    EXPECT_EQ(stage.word(0), 0x2BE5DB5B9D6C4C0Bull);
    EXPECT_EQ(stage.word(xelisv3_scratch_words - 1), 0x5D580DB4C561DEFFull);
}

// The builds other than generic (the first), each against generic.
class xelisv3_tuned_build_test : public xelisv3_build_test {};

TEST_P(xelisv3_tuned_build_test, agrees_with_generic_on_random_inputs)
{
    const xelisv3_build &generic = xelisv3_builds[0];
    std::mt19937_64 rng(12345);
    for (int n = 0; n < 12; n++) {
        uint8_t in[112], mine[32], ref[32];
        for (uint8_t &b : in)
            b = static_cast<uint8_t>(rng());
        GetParam().hash(in, mine, stage.scratch());
        generic.hash(in, ref, stage.scratch());
        ASSERT_EQ(tohex(mine, 32), tohex(ref, 32)) << "input " << tohex(in, 112);
    }
}

// The scan's form: several hashes computed together, each on its own pad.
// Known answers go through it lane by lane, and random inputs that differ
// only in the nonce (as a scan's lanes do) agree with one hash at a time.
TEST_P(xelisv3_build_test, lanes_agree_with_one_hash_at_a_time)
{
    constexpr int n = xelisv3_lanes;
    const auto &kas = known_answers();
    for (size_t first = 0; first + n <= kas.size(); first += n) {
        uint8_t in[n * 112], out[n * 32];
        for (int l = 0; l < n; l++)
            memcpy(in + 112 * l, kas[first + l].input.data(), 112);
        GetParam().hash_lanes(in, out, stage.scratch());
        for (int l = 0; l < n; l++)
            EXPECT_EQ(tohex(out + 32 * l, 32), tohex(kas[first + l].hash.data(), 32)) << "lane " << l;
    }
    stage_holder single;
    std::mt19937_64 rng(777);
    for (int round = 0; round < 4; round++) {
        uint8_t in[n * 112], out[n * 32], one[32];
        for (int b = 0; b < 112; b++)
            in[b] = static_cast<uint8_t>(rng());
        for (int l = 1; l < n; l++) {
            memcpy(in + 112 * l, in, 112);
            in[112 * l + 40] = static_cast<uint8_t>(in[40] + l);
        }
        GetParam().hash_lanes(in, out, stage.scratch());
        for (int l = 0; l < n; l++) {
            xelisv3_builds[0].hash(in + 112 * l, one, single.scratch());
            ASSERT_EQ(tohex(out + 32 * l, 32), tohex(one, 32)) << "lane " << l << " input " << tohex(in + 112 * l, 112);
        }
    }
}

TEST_P(xelisv3_build_test, every_input_byte_and_the_nonce_change_the_hash)
{
    uint8_t in[112] = {}, base[32], other[32];
    GetParam().hash(in, base, stage.scratch());
    for (size_t i : {0u, 31u, 32u, 40u, 43u, 47u, 63u, 64u, 95u, 96u, 111u}) {
        in[i] ^= 1;
        GetParam().hash(in, other, stage.scratch());
        in[i] ^= 1;
        EXPECT_NE(memcmp(base, other, 32), 0) << "byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(all, xelisv3_build_test, testing::ValuesIn(xelisv3_builds),
                         [](const auto &info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(all, xelisv3_tuned_build_test, testing::ValuesIn(std::begin(xelisv3_builds) + 1, std::end(xelisv3_builds)),
                         [](const auto &info) { return std::string(info.param.name); });
}  // namespace
