// Every BLAKE3 plug-in against the official test vectors, through each slot
// the miner calls: the incremental hasher and the two single-block compressions.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

#include <simdjson.h>

#include "blake3_plugin.h"

namespace {
// generic must stay first: the tuned instantiation skips exactly the first entry.
const char *const plugin_builds[] = {"generic", "haswell", "skylake", "skylake_avx512", "alderlake",
                                     "zen2",    "zen3",    "zen4",    "zen5"};

// The expected outputs, as long as the vector file gives them. The tests read bytes up to 116
// (seek at 100) and up to 64 (one_chunk_by_compression), so hash must be at least that long.
struct b3_case {
    size_t input_len;
    std::vector<uint8_t> hash, keyed_hash, derive_key;
};
struct b3_vectors {
    std::string key, context;
    std::vector<b3_case> cases;
};

// Two hex digits per byte; an odd trailing digit is dropped by size / 2, and a non-hex pair makes
// stoi throw.
std::vector<uint8_t> unhex(std::string_view hex)
{
    std::vector<uint8_t> out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return out;
}

const b3_vectors &vectors()
{
    // Parsed once, on first use; a function-local static is initialised only once even with
    // concurrent callers. A simdjson failure throws here.
    static b3_vectors v = [] {
        b3_vectors r;
        simdjson::dom::parser parser;
        simdjson::dom::element doc = parser.load(TARVIC_VECTORS_DIR "/blake3_test_vectors.json");
        // The key string's bytes are used directly as the key at hasher_init_keyed.
        r.key = std::string(std::string_view(doc["key"]));
        r.context = std::string(std::string_view(doc["context_string"]));
        for (simdjson::dom::element c : doc["cases"].get_array()) {
            r.cases.push_back({static_cast<size_t>(uint64_t(c["input_len"])), unhex(std::string_view(c["hash"])),
                               unhex(std::string_view(c["keyed_hash"])), unhex(std::string_view(c["derive_key"]))});
        }
        return r;
    }();
    return v;
}

// Bytes i mod 251, the input the official vectors are made from.
std::vector<uint8_t> test_input(size_t len)
{
    std::vector<uint8_t> in(len);
    for (size_t i = 0; i < len; i++)
        in[i] = static_cast<uint8_t>(i % 251);
    return in;
}

// Hashes in pieces of odd sizes, so buffering across block and chunk edges is used.
std::vector<uint8_t> hash_in_pieces(const blake3_plugin_api *api, blake3_hasher_state *h,
                                    const std::vector<uint8_t> &in, size_t out_len)
{
    // Piece sizes run 1, 4, 13, 40, 121, 364, 1093 and so on. A 1024-byte input splits into 1, 4,
    // 13, 40, 121, 364 and a last piece capped at 481, which crosses several 64-byte block edges.
    // An empty input does no update at all.
    size_t step = 1;
    for (size_t pos = 0; pos < in.size(); step = step * 3 + 1) {
        size_t n = std::min(step, in.size() - pos);
        api->hasher_update(h, in.data() + pos, n);
        pos += n;
    }
    std::vector<uint8_t> out(out_len);
    api->hasher_finalize(h, out.data(), out.size());
    return out;
}

// BLAKE3's IV, the chaining value an unkeyed chunk starts from.
constexpr uint32_t blake3_iv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                   0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// The hash of an input of one chunk (up to 1,024 bytes) by hand: compress the
// blocks in place, the last one as the root with compress_xof.
std::vector<uint8_t> one_chunk_by_compression(const blake3_plugin_api *api, const std::vector<uint8_t> &in)
{
    uint32_t cv[8];
    memcpy(cv, blake3_iv, sizeof cv);
    // An empty input still takes one block, of length 0, as the empty hash requires. 65 bytes
    // gives 2 blocks, the last with length 1.
    size_t blocks = in.empty() ? 1 : (in.size() + 63) / 64;
    for (size_t b = 0; b < blocks; b++) {
        uint8_t block[64] = {};
        size_t len = std::min<size_t>(64, in.size() - b * 64);
        // Skipped when len is 0, so an empty input's data pointer is never read.
        if (len)
            memcpy(block, in.data() + b * 64, len);
        // Counter 0 throughout because the input is a single chunk, and only the first block
        // carries CHUNK_START.
        uint8_t flags = b == 0 ? BLAKE3_FLAG_CHUNK_START : 0;
        if (b + 1 < blocks) {
            api->compress_in_place(cv, block, 64, 0, flags);
            continue;
        }
        // The last block carries its true length, not 64, along with CHUNK_END and ROOT.
        flags |= BLAKE3_FLAG_CHUNK_END | BLAKE3_FLAG_ROOT;
        std::vector<uint8_t> out(64);
        uint32_t before[8];
        memcpy(before, cv, sizeof cv);
        // compress_xof must leave cv untouched and give 64 output bytes. Running compress_in_place
        // on the same input must then reproduce the first 32 of them, which cross-checks the two
        // slots.
        api->compress_xof(cv, block, static_cast<uint8_t>(len), 0, flags, out.data());
        EXPECT_EQ(memcmp(before, cv, sizeof cv), 0) << "compress_xof changed cv";
        api->compress_in_place(cv, block, static_cast<uint8_t>(len), 0, flags);
        EXPECT_EQ(memcmp(cv, out.data(), 32), 0) << "compress_in_place differs from compress_xof";
        return out;
    }
    // Not reached, since blocks is at least 1; it only gives the function a return on every path.
    return {};
}

class blake3_plugin_vectors : public testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        std::string path = std::string(TARVIC_BUILD_DIR) + "/lib/ulmo_b3_" + GetParam() + ".so";
        // RTLD_NOW makes a plug-in with unresolved symbols fail here rather than at its first
        // call.
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        auto entry = reinterpret_cast<blake3_plugin_entry_fn>(dlsym(handle, BLAKE3_PLUGIN_ENTRY));
        ASSERT_NE(entry, nullptr) << path << " does not export " BLAKE3_PLUGIN_ENTRY;
        api = entry();
        // A null api from the entry means this CPU cannot run the build, so the test is skipped,
        // not failed.
        if (!api)
            GTEST_SKIP() << "this CPU cannot run the " << GetParam() << " plug-in";
    }
    void *handle = nullptr;   // left open: a plug-in is never unloaded
    const blake3_plugin_api *api = nullptr;
};

TEST_P(blake3_plugin_vectors, hasher_modes_match_the_official_vectors)
{
    const b3_vectors &v = vectors();
    ASSERT_FALSE(v.cases.empty());
    for (const b3_case &c : v.cases) {
        std::vector<uint8_t> in = test_input(c.input_len);
        blake3_hasher_state h;
        api->hasher_init(&h);
        // Four views of one hash: in pieces, in a single update after reset, as a 32-byte prefix,
        // and as 16 bytes sought at offset 100. The seek comes after a finalize on the same state,
        // so finalize must leave the state usable.
        EXPECT_EQ(hash_in_pieces(api, &h, in, c.hash.size()), c.hash) << "hash, input_len " << c.input_len;
        api->hasher_reset(&h);
        api->hasher_update(&h, in.data(), in.size());
        std::vector<uint8_t> first32(32);
        api->hasher_finalize(&h, first32.data(), 32);
        EXPECT_TRUE(std::equal(first32.begin(), first32.end(), c.hash.begin())) << "32-byte hash " << c.input_len;
        std::vector<uint8_t> tail(16);
        api->hasher_finalize_seek(&h, 100, tail.data(), tail.size());
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), c.hash.begin() + 100)) << "seek " << c.input_len;

        // The init calls overwrite h, so the same state serves all three modes.
        api->hasher_init_keyed(&h, reinterpret_cast<const uint8_t *>(v.key.data()));
        EXPECT_EQ(hash_in_pieces(api, &h, in, c.keyed_hash.size()), c.keyed_hash) << "keyed " << c.input_len;
        api->hasher_init_derive_key(&h, v.context.c_str());
        EXPECT_EQ(hash_in_pieces(api, &h, in, c.derive_key.size()), c.derive_key) << "derive " << c.input_len;
    }
}

TEST_P(blake3_plugin_vectors, single_block_compressions_match_the_vectors)
{
    int checked = 0;
    for (const b3_case &c : vectors().cases) {
        // one_chunk_by_compression handles one chunk only, so longer inputs are skipped. The count
        // check makes sure enough short cases were present.
        if (c.input_len > 1024)
            continue;
        std::vector<uint8_t> out = one_chunk_by_compression(api, test_input(c.input_len));
        EXPECT_TRUE(std::equal(out.begin(), out.end(), c.hash.begin())) << "input_len " << c.input_len;
        checked++;
    }
    EXPECT_GT(checked, 5);
}

// The tuned plug-ins against the generic one (generic itself has nothing to agree with).
class blake3_tuned_plugin : public blake3_plugin_vectors {};

TEST_P(blake3_tuned_plugin, large_update_matches_generic_plugin)
{
    // XelisV3 absorbs its whole 543,744-byte scratchpad in one update.
    void *g = dlopen((std::string(TARVIC_BUILD_DIR) + "/lib/ulmo_b3_generic.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(g, nullptr);
    // The generic entry must return an api on any CPU that runs this test, or the comparison
    // cannot be made.
    auto generic = reinterpret_cast<blake3_plugin_entry_fn>(dlsym(g, BLAKE3_PLUGIN_ENTRY))();
    ASSERT_NE(generic, nullptr);
    std::vector<uint8_t> in(543744);
    // A xorshift with a fixed seed gives the same pseudo-random input on every run.
    uint64_t x = 88172645463325252ull;
    for (auto &b : in) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        b = static_cast<uint8_t>(x);
    }
    uint8_t a[32], b[32];
    // Both plug-ins use the same shared blake3_hasher_state layout, so one h is re-initialised for
    // each.
    blake3_hasher_state h;
    api->hasher_init(&h);
    api->hasher_update(&h, in.data(), in.size());
    api->hasher_finalize(&h, a, 32);
    generic->hasher_init(&h);
    generic->hasher_update(&h, in.data(), in.size());
    generic->hasher_finalize(&h, b, 32);
    EXPECT_EQ(memcmp(a, b, 32), 0);
}

// A plug-in refuses a CPU that lacks any instruction set its build's flags
// allow (a VM can hide single AVX-512 parts), asked through its check on
// made-up CPUID words, whatever the CPU running the test has.
TEST(blake3_plugin_cpu_check, refuses_a_cpu_without_what_its_build_may_use)
{
    // CPUID bit positions of each feature within its word (leaf 1 ECX; leaf 7 EBX, ECX; leaf 7
    // sub-leaf 1 EAX), cleared one or two at a time by the cases.
    constexpr uint32_t l1_sse41 = 1u << 19, l1_fma = 1u << 12;
    constexpr uint32_t avx2 = 1u << 5, sha = 1u << 29, avx512dq = 1u << 17, avx512bw = 1u << 30;
    constexpr uint32_t vbmi = 1u << 1, gfni = 1u << 8, vaes = 1u << 9, avxvnni = 1u << 4;
    using change = void (*)(blake3_plugin_cpu &);
    const struct {
        const char *build;
        change cpu;
        bool fits;
    } cases[] = {
        {"zen4", [](blake3_plugin_cpu &c) { c.leaf7_ebx &= ~avx512bw; }, false},
        {"zen5", [](blake3_plugin_cpu &c) { c.leaf7_ebx &= ~avx512bw; }, false},
        {"skylake_avx512", [](blake3_plugin_cpu &c) { c.leaf7_ebx &= ~avx512bw; }, false},
        {"skylake_avx512", [](blake3_plugin_cpu &c) { c.leaf7_ebx &= ~avx512dq; }, false},
        {"skylake_avx512", [](blake3_plugin_cpu &c) { c.xcr0 = 0x7; }, false},   // no AVX-512 state saved
        {"zen4", [](blake3_plugin_cpu &c) { c.leaf7_ecx &= ~vbmi; }, false},
        {"zen4", [](blake3_plugin_cpu &c) { c.leaf7_ecx &= ~gfni; }, false},
        {"zen3", [](blake3_plugin_cpu &c) { c.leaf7_ecx &= ~vaes; }, false},
        {"zen2", [](blake3_plugin_cpu &c) { c.leaf7_ebx &= ~sha; }, false},
        {"alderlake", [](blake3_plugin_cpu &c) { c.leaf7_1_eax &= ~avxvnni; }, false},
        {"generic", [](blake3_plugin_cpu &c) { c.leaf7_ebx &= ~avx2; }, false},
        {"generic", [](blake3_plugin_cpu &c) { c.leaf1_ecx &= ~l1_fma; }, false},
        {"generic", [](blake3_plugin_cpu &c) { c.leaf1_ecx &= ~l1_sse41; }, false},
        {"generic", [](blake3_plugin_cpu &c) { c.xcr0 = 0x3; }, false},   // no YMM state saved
        // What a build was not compiled for is not asked for.
        {"zen3", [](blake3_plugin_cpu &c) { c.leaf7_ebx &= ~avx512bw; }, true},
        {"skylake", [](blake3_plugin_cpu &c) { c.leaf7_ebx &= ~(avx512bw | sha); }, true},
        {"generic", [](blake3_plugin_cpu &c) { c.leaf7_ecx = 0, c.leaf7_1_eax = 0, c.xcr0 = 0x7; }, true},
    };
    for (auto &c : cases) {
        std::string path = std::string(TARVIC_BUILD_DIR) + "/lib/ulmo_b3_" + c.build + ".so";
        void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        auto fits = reinterpret_cast<blake3_plugin_fits_fn>(dlsym(handle, BLAKE3_PLUGIN_FITS));
        ASSERT_NE(fits, nullptr) << path << " does not export " BLAKE3_PLUGIN_FITS;
        // Every CPUID word fully set. 0xe7 sets XCR0 bits 0-2 and 5-7, that is x87, SSE and AVX
        // state plus the three AVX-512 state parts. The cases' 0x7 keeps only the first three, and
        // 0x3 has no YMM state.
        blake3_plugin_cpu all = {0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xe7};
        EXPECT_TRUE(fits(&all)) << c.build << " on a CPU that has everything";
        blake3_plugin_cpu cpu = all;
        // Each case changes a copy of the full CPU, so exactly one change is tested against a
        // baseline that already fits.
        c.cpu(cpu);
        // The case's index, from pointer arithmetic, tells apart cases that share a build name.
        EXPECT_EQ(fits(&cpu) != 0, c.fits) << c.build << " case " << (&c - cases);
    }
}

// Test names take the build name as their suffix.
INSTANTIATE_TEST_SUITE_P(all, blake3_plugin_vectors, testing::ValuesIn(plugin_builds),
                         [](const auto &info) { return std::string(info.param); });
// Starting at plugin_builds + 1 leaves generic out, since it is the reference the tuned builds are
// compared against.
INSTANTIATE_TEST_SUITE_P(tuned, blake3_tuned_plugin, testing::ValuesIn(plugin_builds + 1, std::end(plugin_builds)),
                         [](const auto &info) { return std::string(info.param); });
}  // namespace
