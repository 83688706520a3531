// Hoohash v110 in every build: the known answers (those at the edge of the cap
// on non-linear steps among them), agreement with the generic build on random
// inputs, and the algorithm's fixed points.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <simdjson.h>

#include "blake3_plugin.h"
#include "hoohash.h"
#include "platform.h"

// gtest names a failing build by its short name.
static void PrintTo(const hoohash_build &b, std::ostream *os) { *os << b.name; }

namespace {
struct known_answer {
    uint8_t header_hash[32];
    uint64_t timestamp, nonce;
    uint8_t hash[32];
    bool capped;
    int nonlinear_steps;   // -1 where the file does not say
};

void unhex(std::string_view hex, uint8_t *out, size_t n)
{
    ASSERT_EQ(hex.size(), 2 * n);
    for (size_t i = 0; i < n; i++)
        out[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
}

std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    char buf[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(buf, sizeof buf, "%02x", p[i]);
        s += buf;
    }
    return s;
}

// The network's known answers, then those at the edge of the cap: three each
// at 174, 175, 176 and 177 non-linear steps, capped from 176 on. Nonces reach
// 2^64-1: simdjson reads them as unsigned 64-bit integers.
std::vector<known_answer> load_known_answers()
{
    std::vector<known_answer> out;
    simdjson::dom::parser parser;
    for (const char *file : {TARVIC_VECTORS_DIR "/hoohash-v110.json", TARVIC_VECTORS_DIR "/hoohash-v110-cap-edge.json"}) {
        simdjson::dom::element doc = parser.load(file);
        for (simdjson::dom::element v : doc["vectors"].get_array()) {
            known_answer k{};
            unhex(std::string_view(v["header_hash"]), k.header_hash, 32);
            unhex(std::string_view(v["hash"]), k.hash, 32);
            k.timestamp = uint64_t(v["timestamp"]);
            k.nonce = uint64_t(v["nonce"]);
            k.capped = bool(v["capped"]);
            int64_t steps = -1;
            k.nonlinear_steps = v["nonlinear_steps"].get(steps) == simdjson::SUCCESS ? int(steps) : -1;
            out.push_back(k);
        }
    }
    return out;
}

std::string describe(const known_answer &k)
{
    return "header " + hex(k.header_hash, 32) + " timestamp " + std::to_string(k.timestamp) + " nonce " +
           std::to_string(k.nonce) + " non-linear steps " + std::to_string(k.nonlinear_steps);
}

std::unique_ptr<hoohash_ctx> new_ctx() { return std::make_unique<hoohash_ctx>(); }

void fill(std::mt19937_64 &rng, uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        p[i] = static_cast<uint8_t>(rng());
}

class hoohash_builds_test : public testing::TestWithParam<hoohash_build> {
protected:
    void SetUp() override
    {
        if (!cpu_has(GetParam().needs))
            GTEST_SKIP() << "this CPU cannot run the " << GetParam().name << " build";
    }
};

TEST_P(hoohash_builds_test, reproduces_every_known_answer)
{
    const hoohash_build &b = GetParam();
    std::vector<known_answer> answers = load_known_answers();
    ASSERT_GE(answers.size(), 52u);
    int capped = 0, at_cap_edge = 0;
    auto ctx = new_ctx();
    for (const known_answer &k : answers) {
        memcpy(ctx->header_hash, k.header_hash, 32);
        ctx->timestamp = k.timestamp;
        ctx->nonce = k.nonce;
        b.generate_matrix(ctx->header_hash, ctx->matrix);
        uint8_t out[32];
        b.pow_hash(ctx.get(), out);
        EXPECT_EQ(hex(out, 32), hex(k.hash, 32)) << describe(k);
        if (k.capped) {
            capped++;
            EXPECT_EQ(hex(out, 32), std::string(64, 'f'));
        }
        at_cap_edge += k.nonlinear_steps >= 174 && k.nonlinear_steps <= 177;
    }
    EXPECT_GT(capped, 0) << "the vectors should include capped hashes";
    EXPECT_EQ(at_cap_edge, 12) << "three vectors each at 174, 175, 176 and 177 non-linear steps";
}

// The builds other than generic (the first), each against generic.
class hoohash_tuned_builds_test : public hoohash_builds_test {};

TEST_P(hoohash_tuned_builds_test, agrees_with_generic_on_random_inputs)
{
    const hoohash_build &b = GetParam(), &generic = hoohash_builds[0];
    std::mt19937_64 rng(20240611);   // fixed seed: a failure reproduces
    auto mine = new_ctx(), ref = new_ctx();
    for (int job = 0; job < 12; job++) {
        fill(rng, mine->header_hash, 32);
        memcpy(ref->header_hash, mine->header_hash, 32);
        mine->timestamp = ref->timestamp = rng();
        b.generate_matrix(mine->header_hash, mine->matrix);
        generic.generate_matrix(ref->header_hash, ref->matrix);
        ASSERT_EQ(memcmp(mine->matrix, ref->matrix, sizeof mine->matrix), 0) << "matrix, seed " << hex(mine->header_hash, 32);
        b.precompute_matrix(mine->header_hash, mine->matrix);
        ASSERT_EQ(memcmp(mine->matrix, ref->matrix, sizeof mine->matrix), 0) << "precompute, seed " << hex(mine->header_hash, 32);
        for (int i = 0; i < 64; i++) {
            mine->nonce = ref->nonce = rng();
            uint8_t a[32], g[32], h[32];
            b.pow_hash(mine.get(), a);
            generic.pow_hash(ref.get(), g);
            ASSERT_EQ(hex(a, 32), hex(g, 32)) << "seed " << hex(mine->header_hash, 32) << " nonce " << mine->nonce;
            fill(rng, h, 32);   // heavy hash on its own, with any pre-hash
            b.heavy_hash(mine->matrix, h, a, mine->nonce);
            generic.heavy_hash(ref->matrix, h, g, ref->nonce);
            ASSERT_EQ(hex(a, 32), hex(g, 32)) << "heavy hash of " << hex(h, 32) << " nonce " << mine->nonce;
        }
    }
}

TEST_P(hoohash_builds_test, zero_inputs_give_the_fixed_points)
{
    const hoohash_build &b = GetParam();
    auto ctx = new_ctx();
    uint8_t zero[32] = {};
    memset(ctx->matrix, 0x55, sizeof ctx->matrix);
    b.generate_matrix(zero, ctx->matrix);   // an all-zero xoshiro state only ever outputs 0
    for (auto &row : ctx->matrix)
        for (double e : row)
            ASSERT_EQ(e, 0.0);

    // A zero pre-hash has only zero nibbles: every row sum is 0, the packed
    // bytes are 0, and the result is BLAKE3 of 32 zero bytes.
    b.generate_matrix(reinterpret_cast<const uint8_t *>("any seed gives the same result.."), ctx->matrix);
    uint8_t want[32], out[32];
    blake3_hasher_state hs;
    blake3_plugin_hasher_init(&hs);
    blake3_plugin_hasher_update(&hs, zero, 32);
    blake3_plugin_hasher_finalize(&hs, want, 32);
    for (uint64_t nonce : {0ull, 0xffull, ~0ull}) {
        b.heavy_hash(ctx->matrix, zero, out, nonce);
        EXPECT_EQ(hex(out, 32), hex(want, 32)) << "nonce " << nonce;
    }
}

// The share rule of the miners: the result from byte 31 down against the
// target from byte 0 up, strictly below.
bool below(const uint8_t out[32], const uint8_t target[32])
{
    for (int k = 0; k < 32; k++)
        if (out[31 - k] != target[k])
            return out[31 - k] < target[k];
    return false;
}

// The many-nonce scan reports exactly the shares that hashing the same
// nonces one at a time with the generic build reports: an all-0xFF target
// (every uncapped nonce, so every result is compared) and easy targets,
// counts that leave lanes unused or take more than one walk, counts small
// enough to be hashed one by one, strides of both miner loops, and the known
// answers' nonces among others, capped ones included; those nonces must also
// give the known hash, alone and in a lane of a walk.
TEST_P(hoohash_builds_test, scan_reports_the_shares_of_a_one_at_a_time_scan)
{
    const hoohash_build &b = GetParam(), &generic = hoohash_builds[0];
    std::mt19937_64 rng(777);
    auto ctx = new_ctx();
    struct scan_case {
        uint8_t target_top;   // target byte 0; the rest 0xFF
        uint64_t step;
        unsigned count;
    };
    const scan_case cases[] = {{0xff, 1, 67}, {0x40, 1, 64}, {0x10, 3, 29}, {0xff, 8, 1}, {0x80, 1, 150}, {0x40, 2, 600}};
    int capped = 0;
    auto check = [&](const scan_case &sc, uint64_t first) {
        memset(ctx->target, 0xff, 32);
        ctx->target[0] = sc.target_top;
        std::vector<hoohash_share> got(sc.count), want;
        unsigned n = b.scan_nonces(ctx.get(), first, sc.step, sc.count, got.data());
        got.resize(n);
        for (unsigned i = 0; i < sc.count; i++) {
            ctx->nonce = first + i * sc.step;
            hoohash_share s{ctx->nonce, {}};
            generic.pow_hash(ctx.get(), s.hash);
            capped += hex(s.hash, 32) == std::string(64, 'f');
            if (below(s.hash, ctx->target))
                want.push_back(s);
        }
        ASSERT_EQ(got.size(), want.size()) << "seed " << hex(ctx->header_hash, 32) << " first " << first;
        for (size_t i = 0; i < got.size(); i++) {
            ASSERT_EQ(got[i].nonce, want[i].nonce) << "seed " << hex(ctx->header_hash, 32);
            ASSERT_EQ(hex(got[i].hash, 32), hex(want[i].hash, 32)) << "nonce " << got[i].nonce;
        }
    };
    for (int job = 0; job < 8; job++) {
        fill(rng, ctx->header_hash, 32);
        ctx->timestamp = rng();
        b.generate_matrix(ctx->header_hash, ctx->matrix);
        for (const scan_case &sc : cases)
            check(sc, rng() | (job == 0 ? ~0ull - 40 : 0));   // job 0: nonces wrap past 2^64-1
    }
    EXPECT_GT(capped, 20) << "random nonces should reach the cap now and then";
    for (const known_answer &k : load_known_answers()) {
        memcpy(ctx->header_hash, k.header_hash, 32);
        ctx->timestamp = k.timestamp;
        b.generate_matrix(ctx->header_hash, ctx->matrix);
        check({0xff, 1, 1}, k.nonce);
        check({0xff, 5, 40}, k.nonce - 5 * 17);
        for (unsigned before : {0u, 17u}) {   // no other nonce hashed, and lane 17 of 40
            memset(ctx->target, 0xff, 32);    // every uncapped result is a share
            hoohash_share got[40];
            unsigned n = b.scan_nonces(ctx.get(), k.nonce - 5 * before, 5, before ? 40 : 1, got);
            const hoohash_share *mine = nullptr;
            for (unsigned i = 0; i < n; i++)
                if (got[i].nonce == k.nonce)
                    mine = &got[i];
            if (k.capped)
                EXPECT_EQ(mine, nullptr) << "a capped result is no share: " << describe(k);
            else if (mine == nullptr)
                ADD_FAILURE() << "no share for the known answer " << describe(k);
            else
                EXPECT_EQ(hex(mine->hash, 32), hex(k.hash, 32)) << describe(k);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(all, hoohash_builds_test, testing::ValuesIn(hoohash_builds),
                         [](const auto &info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(all, hoohash_tuned_builds_test, testing::ValuesIn(std::begin(hoohash_builds) + 1, std::end(hoohash_builds)),
                         [](const auto &info) { return std::string(info.param.name); });
}  // namespace
