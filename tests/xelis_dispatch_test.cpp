// Choice of the XelisV3 build from a fake CPUID: the CPU-class rule, the
// fall-back when a CPU (or a VM) lacks the instructions of its class's build,
// and the once-only start-up choice with its "Detected" line.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "options.h"
#include "platform.h"
#include "xelis.h"

namespace {
// CPUID bits of the features the builds use.
constexpr uint32_t l1_ecx_base = 1u << 19 | 1u << 25 | 1u << 12 | 1u << 27 | 1u << 28;   // SSE4.1 AES FMA OSXSAVE AVX
constexpr uint32_t l7_ebx_base = 1u << 3 | 1u << 5 | 1u << 8;                           // BMI1 AVX2 BMI2
constexpr uint32_t l7_ebx_sha = 1u << 29;
constexpr uint32_t l7_ebx_avx512 = 1u << 16 | 1u << 17 | 1u << 28 | 1u << 30 | 1u << 31;  // F DQ CD BW VL
constexpr uint32_t l7_ebx_ifma = 1u << 21;
constexpr uint32_t l7_ecx_vaes = 1u << 9 | 1u << 10;                                    // VAES VPCLMULQDQ
constexpr uint32_t l7_ecx_gfni = 1u << 8;
constexpr uint32_t l7_ecx_vbmi = 1u << 1 | 1u << 6;                                     // VBMI VBMI2

std::map<std::pair<uint32_t, uint32_t>, cpuid_regs> fake;

cpuid_regs fake_cpuid(uint32_t leaf, uint32_t subleaf)
{
    auto it = fake.find({leaf, subleaf});
    return it == fake.end() ? cpuid_regs{} : it->second;
}

uint32_t signature(unsigned family, unsigned model)
{
    unsigned base = family >= 0xF ? 0xF : family;
    return (family >= 0xF ? (family - 0xF) << 20 : 0) | (model >> 4) << 16 | base << 8 | (model & 0xF) << 4;
}

void set_cpu(const char *vendor, unsigned family, unsigned model, uint32_t l7_ebx, uint32_t l7_ecx,
             uint32_t l71_eax = 0)
{
    fake.clear();
    cpuid_regs l0{0xD, 0, 0, 0};
    memcpy(&l0.ebx, vendor, 4);
    memcpy(&l0.edx, vendor + 4, 4);
    memcpy(&l0.ecx, vendor + 8, 4);
    fake[{0, 0}] = l0;
    fake[{1, 0}] = {signature(family, model), 0, l1_ecx_base, 0};
    fake[{7, 0}] = {1, l7_ebx_base | l7_ebx, l7_ecx, 0};
    fake[{7, 1}] = {l71_eax, 0, 0, 0};
    platform_set_cpuid(fake_cpuid);
}

class xelisv3_dispatch : public testing::Test {
protected:
    void TearDown() override { platform_set_cpuid(nullptr); }
};

TEST_F(xelisv3_dispatch, cpu_class_and_feature_fallback)
{
    const uint32_t zen4_ebx = l7_ebx_sha | l7_ebx_avx512 | l7_ebx_ifma;
    const uint32_t zen4_ecx = l7_ecx_vaes | l7_ecx_gfni | l7_ecx_vbmi;
    const uint32_t adl_ecx = l7_ecx_vaes | l7_ecx_gfni;
    const struct {
        const char *vendor;
        unsigned family, model;
        uint32_t l7_ebx, l7_ecx, l71_eax;
        const char *build;
    } cases[] = {
        {"AuthenticAMD", 0x19, 0x61, zen4_ebx, zen4_ecx, 0, "zen4"},
        {"AuthenticAMD", 0x19, 0x11, zen4_ebx, zen4_ecx, 0, "zen4"},
        {"AuthenticAMD", 0x19, 0xA2, zen4_ebx, zen4_ecx, 0, "zen4"},
        {"AuthenticAMD", 0x19, 0x21, l7_ebx_sha, l7_ecx_vaes, 0, "zen3"},
        {"AuthenticAMD", 0x19, 0x21, zen4_ebx, zen4_ecx, 0, "zen3"},   // the model decides, not the features
        {"AuthenticAMD", 0x1A, 0x44, zen4_ebx, zen4_ecx, 0, "zen5"},
        // AVX-512 masked (a VM): Zen 4/5 fall back to the Zen 3 build.
        {"AuthenticAMD", 0x19, 0x61, l7_ebx_sha, l7_ecx_vaes, 0, "zen3"},
        {"AuthenticAMD", 0x1A, 0x44, l7_ebx_sha, l7_ecx_vaes, 0, "zen3"},
        {"AuthenticAMD", 0x19, 0x61, zen4_ebx, l7_ecx_vaes | l7_ecx_gfni, 0, "zen3"},   // no VBMI
        {"AuthenticAMD", 0x19, 0x61, l7_ebx_sha, 0, 0, "zen2"},   // no VAES either
        {"AuthenticAMD", 0x19, 0x61, 0, 0, 0, "generic"},
        {"AuthenticAMD", 0x17, 0x31, l7_ebx_sha, 0, 0, "zen2"},
        {"AuthenticAMD", 0x17, 0x71, 0, 0, 0, "generic"},            // no SHA: the Zen 2 build would not run
        {"GenuineIntel", 6, 0x55, l7_ebx_avx512, 0, 0, "generic"},
        {"GenuineIntel", 6, 0x8C, l7_ebx_avx512 & ~(1u << 31), 0, 0, "skylake"},   // no AVX-512VL
        {"GenuineIntel", 6, 0x8C, l7_ebx_avx512, 0, 0, "skylake_avx512"},
        {"GenuineIntel", 6, 0x3C, 0, 0, 0, "haswell"},
        {"GenuineIntel", 6, 0x4F, 0, 0, 0, "haswell"},
        {"GenuineIntel", 6, 0x97, l7_ebx_sha, adl_ecx, 1u << 4, "alderlake"},
        {"GenuineIntel", 6, 0xCF, l7_ebx_sha, adl_ecx, 1u << 4, "alderlake"},
        {"GenuineIntel", 6, 0x97, 0, 0, 0, "generic"},
        {"HygonGenuine", 0x18, 0x01, zen4_ebx, zen4_ecx, 0, "generic"},
    };
    for (auto &c : cases) {
        set_cpu(c.vendor, c.family, c.model, c.l7_ebx, c.l7_ecx, c.l71_eax);
        EXPECT_STREQ(xelisv3_choose_build()->name, c.build)
            << c.vendor << " family " << std::hex << c.family << " model " << c.model;
    }
}

TEST_F(xelisv3_dispatch, start_up_choice_is_made_once_and_logged)
{
    ASSERT_EQ(xelisv3_build_name, nullptr);
    ASSERT_EQ(xelisv3_scan_fn.load(), nullptr);
    opt_no_color = true;
    set_cpu("AuthenticAMD", 0x19, 0x61, l7_ebx_sha, l7_ecx_vaes);   // Zen 4 with AVX-512 masked
    testing::internal::CaptureStdout();
    xelisv3_dispatch_init();
    set_cpu("GenuineIntel", 6, 0x3C, 0, 0);   // a later call changes nothing
    xelisv3_dispatch_init();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Xelis:  Detected AMD Zen 3 (Ryzen 5000)\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Detected", out.find("Detected") + 1), std::string::npos) << out;
    EXPECT_STREQ(xelisv3_build_name, "zen3");
    EXPECT_EQ(xelisv3_scan_fn.load(), xelisv3_builds[6].scan);
    EXPECT_TRUE(xelisv3_build_selected.load());
}
}  // namespace
