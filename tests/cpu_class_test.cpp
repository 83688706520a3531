// The CPU classifier on fake CPUs: the model lists and their edges, which
// the Hoohash, XelisV3 and BLAKE3 build rules all start from.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <utility>

#include "cpu_class.h"
#include "platform.h"

namespace {
// Register values per (leaf, subleaf) that fake_cpuid returns instead of the processor's.
std::map<std::pair<uint32_t, uint32_t>, cpuid_regs> fake;

cpuid_regs fake_cpuid(uint32_t leaf, uint32_t subleaf)
{
    auto it = fake.find({leaf, subleaf});
    // A leaf not set up returns value-initialised registers.
    return it == fake.end() ? cpuid_regs{} : it->second;
}

void set_cpu(const char *vendor, unsigned family, unsigned model, uint32_t l7_ebx)
{
    fake.clear();
    // EAX of leaf 0 is the highest standard leaf, 0xD here, so leaves 1 and 7 lie in range; the
    // twelve vendor characters go in EBX, EDX, ECX order.
    cpuid_regs l0{0xD, 0, 0, 0};
    memcpy(&l0.ebx, vendor, 4);
    memcpy(&l0.edx, vendor + 4, 4);
    memcpy(&l0.ecx, vendor + 8, 4);
    unsigned base = family >= 0xF ? 0xF : family;
    // Leaf 1 EAX layout: low model nibble in bits 4-7, base family in 8-11, high model nibble in
    // 16-19, family above 0xF in 20-27. For family 0x19, model 0x21: 0xA<<20 | 2<<16 | 0xF<<8 |
    // 1<<4 = 0x00A20F10.
    uint32_t sig = (family >= 0xF ? (family - 0xF) << 20 : 0) | (model >> 4) << 16 | base << 8 | (model & 0xF) << 4;
    fake[{0, 0}] = l0;
    fake[{1, 0}] = {sig, 0, 0, 0};
    fake[{7, 0}] = {0, l7_ebx, 0, 0};
    // From here cpu_classify reads the fake table instead of executing CPUID.
    platform_set_cpuid(fake_cpuid);
}
}  // namespace

TEST(cpu_classify, vendor_family_and_model_name_the_class)
{
    constexpr uint32_t f_vl = 1u << 16 | 1u << 31;   // AVX-512 F and VL
    const struct {
        const char *vendor;
        unsigned family, model;
        uint32_t l7_ebx;
        cpu_class want;
        const char *build;
    } cases[] = {
        {"AuthenticAMD", 0x1A, 0x44, 0, cpu_class::amd_zen5, "zen5"},
        {"AuthenticAMD", 0x19, 0x10, 0, cpu_class::amd_zen4, "zen4"},
        {"AuthenticAMD", 0x19, 0x7F, 0, cpu_class::amd_zen4, "zen4"},
        {"AuthenticAMD", 0x19, 0xA2, 0, cpu_class::amd_zen4, "zen4"},
        {"AuthenticAMD", 0x19, 0x21, f_vl, cpu_class::amd_zen3, "zen3"},    // the model decides, not the features
        {"AuthenticAMD", 0x19, 0x50, 0, cpu_class::amd_zen3, "zen3"},
        {"AuthenticAMD", 0x17, 0x60, 0, cpu_class::amd_zen2, "zen2"},
        {"AuthenticAMD", 0x17, 0x5F, 0, cpu_class::amd_other, "generic"},
        {"AuthenticAMD", 0x17, 0x31, 0, cpu_class::amd_other, "generic"},
        {"AuthenticAMD", 0x15, 0x02, 0, cpu_class::amd_other, "generic"},
        {"AuthenticAMD", 0x1B, 0x00, 0, cpu_class::amd_other, "generic"},   // a family not known here
        {"GenuineIntel", 6, 0x97, 0, cpu_class::intel_alderlake, "alderlake"},
        {"GenuineIntel", 6, 0xC6, 0, cpu_class::intel_alderlake, "alderlake"},   // any model from C0h on
        {"GenuineIntel", 6, 0xBE, 0, cpu_class::other, "generic"},
        {"GenuineIntel", 6, 0x3C, 0, cpu_class::intel_haswell, "haswell"},
        {"GenuineIntel", 6, 0x8C, f_vl, cpu_class::intel_skylake_avx512, "skylake_avx512"},
        {"GenuineIntel", 6, 0x8C, 1u << 16, cpu_class::intel_skylake, "skylake"},   // F without VL
        {"GenuineIntel", 6, 0x55, f_vl, cpu_class::other, "generic"},
        {"HygonGenuine", 0x18, 0x01, f_vl, cpu_class::other, "generic"},
    };
    for (auto &c : cases) {
        set_cpu(c.vendor, c.family, c.model, c.l7_ebx);
        cpu_class got = cpu_classify();
        EXPECT_EQ(got, c.want) << c.vendor << " family " << std::hex << c.family << " model " << c.model;
        EXPECT_STREQ(cpu_class_build_name(got), c.build) << c.vendor << " family " << std::hex << c.family;
    }
    // A null hook restores the real instruction for later tests.
    platform_set_cpuid(nullptr);
}
