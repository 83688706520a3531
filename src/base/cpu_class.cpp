// The CPU classifier (see cpu_class.h): model lists by vendor, read once per
// call through cpu_identify and the CPUID seam.
#include "cpu_class.h"

#include <cstring>
#include <initializer_list>
#include <string>

#include "platform.h"

namespace {
bool model_in(unsigned model, std::initializer_list<unsigned> list)
{
    for (unsigned m : list)
        if (m == model)
            return true;
    return false;
}

// Family 0x1A is zen5 whatever the model. In family 0x19 only the listed high_model values are
// zen4, so any other (0x21, say) is zen3. Family 0x17 needs high_model at least 0x60 for zen2.
cpu_class amd_class(const cpu_signature &sig)
{
    switch (sig.family) {
    case 0x1A:
        return cpu_class::amd_zen5;
    case 0x19:
        return model_in(sig.high_model, {0x10, 0x60, 0x70, 0xA0}) ? cpu_class::amd_zen4 : cpu_class::amd_zen3;
    case 0x17:
        return sig.high_model >= 0x60 ? cpu_class::amd_zen2 : cpu_class::amd_other;
    default:
        return cpu_class::amd_other;
    }
}

// The Intel lists go by the full model number alone, whatever the family.
cpu_class intel_class(const cpu_signature &sig)
{
    // Order matters: any high_model above 0xBF is taken as alderlake before the haswell and
    // skylake lists are consulted.
    if (sig.high_model > 0xBF || model_in(sig.model, {0x97, 0x9A, 0xAA, 0xAC, 0xB7, 0xBA, 0xBD, 0xBF}))
        return cpu_class::intel_alderlake;
    if (model_in(sig.model, {0x3C, 0x3D, 0x3F, 0x45, 0x46, 0x47, 0x4F, 0x56}))
        return cpu_class::intel_haswell;
    if (model_in(sig.model, {0x4E, 0x5E, 0x66, 0x7D, 0x7E, 0x8C, 0x8D, 0x8E, 0x9E, 0xA7})) {
        // The bits as the CPU reports them, without the OS-state check of cpu_features.
        constexpr uint32_t avx512f_vl = (1u << 16) | (1u << 31);
        // Both AVX512F (bit 16) and AVX512VL (bit 31) must be set; a CPU with only one of them is
        // classed as plain skylake.
        bool avx512 = (platform_cpuid(7, 0).ebx & avx512f_vl) == avx512f_vl;
        return avx512 ? cpu_class::intel_skylake_avx512 : cpu_class::intel_skylake;
    }
    return cpu_class::other;
}
}  // namespace

const char *xelisv3_build_name;

// Returns the missing features' names in table order, joined by ", ", for example "BMI2, FMA"; an
// empty string means nothing is missing.
std::string cpu_generic_build_lacks()
{
    cpuid_regs l0 = platform_cpuid(0);
    cpuid_regs l1 = platform_cpuid(1);
    // When a leaf is above the reported maximum its registers stay zero, so every feature read
    // from it counts as missing rather than being read from another leaf's bits.
    cpuid_regs l7 = l0.eax >= 7 ? platform_cpuid(7, 0) : cpuid_regs{};
    cpuid_regs e0 = platform_cpuid(0x80000000u);
    cpuid_regs e1 = e0.eax >= 0x80000001u ? platform_cpuid(0x80000001u) : cpuid_regs{};
    auto bit = [](uint32_t reg, int n) { return ((reg >> n) & 1u) != 0; };
    // -march=x86-64-v3 -maes (cmake/cpu_builds.cmake): x86-64-v2, then v3, then AES.
    const struct {
        const char *name;
        bool has;
    } needs[] = {
        {"SSE3", bit(l1.ecx, 0)},       {"SSSE3", bit(l1.ecx, 9)},   {"SSE4.1", bit(l1.ecx, 19)},
        {"SSE4.2", bit(l1.ecx, 20)},    {"POPCNT", bit(l1.ecx, 23)}, {"CX16", bit(l1.ecx, 13)},
        {"LAHF-SAHF", bit(e1.ecx, 0)},  {"AVX", cpu_has(CPU_AVX)},   {"AVX2", cpu_has(CPU_AVX2)},
        {"BMI1", bit(l7.ebx, 3)},       {"BMI2", bit(l7.ebx, 8)},    {"F16C", bit(l1.ecx, 29)},
        {"FMA", bit(l1.ecx, 12)},       {"LZCNT", bit(e1.ecx, 5)},   {"MOVBE", bit(l1.ecx, 22)},
        {"AES", bit(l1.ecx, 25)},
    };
    std::string lacks;
    for (const auto &n : needs)
        if (!n.has)
            lacks += (lacks.empty() ? "" : ", ") + std::string(n.name);
    return lacks;
}

cpu_class cpu_classify()
{
    cpu_signature sig = cpu_identify();
    // Only these two exact vendor strings are classified further; any other vendor is other.
    if (strcmp(sig.vendor, "AuthenticAMD") == 0)
        return amd_class(sig);
    if (strcmp(sig.vendor, "GenuineIntel") == 0)
        return intel_class(sig);
    return cpu_class::other;
}

namespace {
// amd_other and other both fall through to the generic build.
cpu_build class_build(cpu_class c)
{
    switch (c) {
    case cpu_class::intel_haswell: return cpu_build_haswell;
    case cpu_class::intel_skylake: return cpu_build_skylake;
    case cpu_class::intel_skylake_avx512: return cpu_build_skylake_avx512;
    case cpu_class::intel_alderlake: return cpu_build_alderlake;
    case cpu_class::amd_zen2: return cpu_build_zen2;
    case cpu_class::amd_zen3: return cpu_build_zen3;
    case cpu_class::amd_zen4: return cpu_build_zen4;
    case cpu_class::amd_zen5: return cpu_build_zen5;
    case cpu_class::other:
    case cpu_class::amd_other: break;
    }
    return cpu_build_generic;
}

// The chains are zen5, zen4, zen3, zen2 and then generic, and skylake_avx512, skylake and then
// generic; every other build drops straight to generic.
cpu_build step_down(cpu_build b)
{
    switch (b) {
    case cpu_build_zen5: return cpu_build_zen4;
    case cpu_build_zen4: return cpu_build_zen3;
    case cpu_build_zen3: return cpu_build_zen2;
    case cpu_build_skylake_avx512: return cpu_build_skylake;
    default: return cpu_build_generic;
    }
}
}  // namespace

const char *cpu_class_build_name(cpu_class c) { return cpu_builds[class_build(c)].name; }

// Walks down step_down until every needs bit is in have. For example, zen5 on a CPU lacking one of
// its bits is tried as zen4, then zen3. Generic is returned without any check, so the loop always
// ends.
cpu_build cpu_build_runnable(cpu_build b, uint32_t have)
{
    while (b != cpu_build_generic && (cpu_builds[b].needs & have) != cpu_builds[b].needs)
        b = step_down(b);
    return b;
}

cpu_build cpu_class_runnable_build(cpu_class c) { return cpu_build_runnable(class_build(c), cpu_features()); }
