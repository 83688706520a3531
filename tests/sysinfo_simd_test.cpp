// The SIMD requirement of the whole program: the built executable runs on a
// fake CPU (a CPUID table) and an empty fixture tree, so the check happens
// before any option is read, exactly as at a real start.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "run_process.h"

namespace {
// Leaf 0 (highest leaf 0xd, AuthenticAMD), leaf 1 ECX, leaf 7 EBX and the
// extended leaf 0x80000001 ECX (LAHF-SAHF, LZCNT).
std::string cpuid_table(uint32_t leaf1_ecx, uint32_t leaf7_ebx, uint32_t ext1_ecx = 0)
{
    char text[512];
    snprintf(text, sizeof text,
             "0 0 d 68747541 444d4163 69746e65\n"
             "1 0 a00f11 800 %x 178bfbff\n"
             "7 0 0 %x 0 0\n"
             "80000000 0 80000008 0 0 0\n"
             "80000001 0 0 0 %x 0\n",
             leaf1_ecx, leaf7_ebx, ext1_ecx);
    return text;
}

constexpr uint32_t sse41 = 1u << 19, sse42 = 1u << 20, avx = 1u << 28, avx2 = 1u << 5;
// What the generic builds need (x86-64-v3 with AES), word by word.
constexpr uint32_t sse3 = 1u << 0, ssse3 = 1u << 9, fma = 1u << 12, cx16 = 1u << 13, movbe = 1u << 22,
                   popcnt = 1u << 23, aes = 1u << 25, osxsave = 1u << 27, f16c = 1u << 29;
constexpr uint32_t bmi1 = 1u << 3, bmi2 = 1u << 8;
constexpr uint32_t lahf = 1u << 0, lzcnt = 1u << 5;
constexpr uint32_t v3_leaf1 = sse3 | ssse3 | sse41 | sse42 | popcnt | cx16 | movbe | aes | fma | f16c | osxsave | avx;
constexpr uint32_t v3_leaf7 = avx2 | bmi1 | bmi2;
constexpr uint32_t v3_ext1 = lahf | lzcnt;

struct simd_case {
    const char *what;
    uint32_t leaf1_ecx, leaf7_ebx;
    bool gpu_build;
    int exit_code;
    const char *line;
    uint32_t ext1_ecx = 0;
};

void PrintTo(const simd_case &c, std::ostream *os) { *os << c.what; }

class simd_requirement : public testing::TestWithParam<simd_case> {};
}  // namespace

TEST_P(simd_requirement, exit_code_and_line)
{
    const simd_case &c = GetParam();
    std::string root = make_temp_dir("simd");
    write_file(root + "/cpuid.txt", cpuid_table(c.leaf1_ecx, c.leaf7_ebx, c.ext1_ecx));
    std::string exe = TARVIC_TESTBIN;
    if (c.gpu_build) {
        // The GPU sibling is the same program under a name that begins with "mervane".
        exe = root + "/mervane-x";
        ASSERT_EQ(symlink(TARVIC_TESTBIN, exe.c_str()), 0);
    }
    // A user name of no network: a run that passes the check ends with code 2.
    process_result r = run_process(exe, {"--benchmark", "-u", "none:x"},
                                   {{"TARVIC_PLATFORM_ROOT", root}, {"TARVIC_PLATFORM_CPUID", root + "/cpuid.txt"}});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    if (c.exit_code == 1) {
        EXPECT_EQ(r.out.find("UNSUPPORTED ALGO"), std::string::npos) << "nothing runs after the fatal line";
        size_t first = r.out.find("Fatal:");
        EXPECT_EQ(r.out.find("Fatal:", first + 1), std::string::npos) << "one fatal line\n" << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    cpus, simd_requirement,
    testing::Values(
        simd_case{"no_sse41", 0, 0, false, 1, "Fatal: Sorry, SSE41 support is currently mandatory. Exiting."},
        simd_case{"avx_without_avx2", sse41 | sse42 | avx, 0, false, 1,
                  "Fatal: Sorry, AVX2 support is currently mandatory for CPU mining. Exiting."},
        simd_case{"gpu_build_without_avx2", sse41 | sse42 | avx, 0, true, 2,
                  "We are GPU mining, so skipping minimum SIMD checks."},
        simd_case{"all_the_generic_builds_need_goes_on", v3_leaf1, v3_leaf7, false, 2, "UNSUPPORTED ALGO", v3_ext1},
        // AVX2 alone is not enough: every hash falls back to a build that
        // uses the rest of x86-64-v3 and AES (a VM may hide single features).
        simd_case{"avx2_without_aes", v3_leaf1 & ~aes, v3_leaf7, false, 1,
                  "Fatal: Sorry, CPU mining needs x86-64-v3 with AES; this CPU lacks AES. Exiting.", v3_ext1},
        simd_case{"avx2_without_bmi2", v3_leaf1, v3_leaf7 & ~bmi2, false, 1,
                  "Fatal: Sorry, CPU mining needs x86-64-v3 with AES; this CPU lacks BMI2. Exiting.", v3_ext1},
        simd_case{"avx2_without_fma", v3_leaf1 & ~fma, v3_leaf7, false, 1,
                  "Fatal: Sorry, CPU mining needs x86-64-v3 with AES; this CPU lacks FMA. Exiting.", v3_ext1},
        simd_case{"avx2_without_lzcnt", v3_leaf1, v3_leaf7, false, 1,
                  "Fatal: Sorry, CPU mining needs x86-64-v3 with AES; this CPU lacks LZCNT. Exiting.", lahf},
        simd_case{"avx2_with_nothing_else_named_in_full", sse41 | sse42 | avx, avx2, false, 1,
                  "Fatal: Sorry, CPU mining needs x86-64-v3 with AES; this CPU lacks SSE3, SSSE3, POPCNT, CX16, "
                  "LAHF-SAHF, BMI1, BMI2, F16C, FMA, LZCNT, MOVBE, AES. Exiting."},
        simd_case{"gpu_build_without_aes", v3_leaf1 & ~aes, v3_leaf7, true, 2,
                  "We are GPU mining, so skipping minimum SIMD checks.", v3_ext1}),
    [](const auto &info) { return std::string(info.param.what); });

// The platform seams belong to the test build: build/tarvic keeps the real CPU
// and the real /proc whatever its environment says.
TEST(test_seams, only_the_test_build_reads_them)
{
    std::string root = make_temp_dir("seams");
    mkdir((root + "/proc").c_str(), 0700);
    write_file(root + "/proc/cpuinfo", "processor\t: 0\nmodel name\t: Fixture CPU 9000\n\n");
    write_file(root + "/cpuid.txt", cpuid_table(sse41 | sse42 | avx, 0));   // no AVX2
    std::map<std::string, std::string> env{{"TARVIC_PLATFORM_ROOT", root},
                                           {"TARVIC_PLATFORM_CPUID", root + "/cpuid.txt"}};
    struct { const char *exe; bool seams; } cases[] = {{TARVIC_TESTBIN, true}, {TARVIC_EXE, false}};
    for (auto &c : cases) {
        process_result r = run_process(c.exe, {"--benchmark", "-u", "none:x"}, env);
        EXPECT_EQ(r.exit_code, c.seams ? 1 : 2) << c.exe << "\n" << r.out;   // 1: the fake CPU lacks AVX2
        EXPECT_EQ(r.out.find("Fixture CPU 9000") != std::string::npos, c.seams) << c.exe << "\n" << r.out;
    }
}
