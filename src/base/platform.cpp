// The seam between the program and the machine (see platform.h).
#include "platform.h"

#include <cpuid.h>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>

namespace {
// Prefix that platform_path puts in front of every system path; when it is empty, paths are used
// exactly as given.
std::string platform_root;

cpuid_regs real_cpuid(uint32_t leaf, uint32_t subleaf)
{
    cpuid_regs r{};
    // Runs the CPUID instruction with leaf in EAX and subleaf in ECX, and copies all four result
    // registers out.
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

// Function that platform_cpuid forwards to. It starts as the real instruction and is replaced by
// platform_set_cpuid or platform_load_cpuid_file; cpu_features compares it against real_cpuid.
cpuid_fn cpuid_source = real_cpuid;
std::map<std::pair<uint32_t, uint32_t>, cpuid_regs> cpuid_table;

cpuid_regs table_cpuid(uint32_t leaf, uint32_t subleaf)
{
    auto it = cpuid_table.find({leaf, subleaf});
    // A leaf/subleaf pair missing from the table reads as all-zero registers, so every feature bit
    // tested on it is clear.
    return it == cpuid_table.end() ? cpuid_regs{} : it->second;
}
}  // namespace

std::string platform_path(const char *system_path)
{
    if (platform_root.empty())
        return system_path;
    // Plain concatenation with no separator added: root "/tmp/r" and "/proc/cpuinfo" give
    // "/tmp/r/proc/cpuinfo".
    return platform_root + system_path;
}

void platform_set_root(const char *root)
{
    // A null root clears the prefix, which restores plain system paths.
    platform_root = root ? root : "";
}

cpuid_regs platform_cpuid(uint32_t leaf, uint32_t subleaf)
{
    return cpuid_source(leaf, subleaf);
}

void platform_set_cpuid(cpuid_fn fn)
{
    // A null function goes back to the real instruction; a table loaded earlier stays in memory
    // but is no longer read.
    cpuid_source = fn ? fn : real_cpuid;
}

bool platform_load_cpuid_file(const char *path)
{
    FILE *f = fopen(path, "r");
    if (!f)
        return false;
    // The table is cleared only after the open succeeds, so a missing file leaves the current
    // source and table untouched.
    cpuid_table.clear();
    char line[256];
    while (fgets(line, sizeof line, f)) {
        unsigned leaf, sub, a, b, c, d;
        // Lines without six hex fields are skipped; if a leaf/subleaf pair appears twice, the
        // later line wins.
        if (sscanf(line, "%x %x %x %x %x %x", &leaf, &sub, &a, &b, &c, &d) == 6)
            cpuid_table[{leaf, sub}] = {a, b, c, d};
    }
    fclose(f);
    // Even an empty or unparsable file switches the source to the table, after which every query
    // returns zeros.
    cpuid_source = table_cpuid;
    return true;
}

uint32_t cpu_features()
{
    uint32_t f = 0;
    cpuid_regs l0 = platform_cpuid(0);
    cpuid_regs l1 = platform_cpuid(1);
    // Leaf 7 is queried only when leaf 0 reports a highest leaf of at least 7; otherwise its
    // registers count as zero.
    cpuid_regs l7 = l0.eax >= 7 ? platform_cpuid(7, 0) : cpuid_regs{};
    if (l1.ecx & (1u << 19)) f |= CPU_SSE41;
    if (l1.ecx & (1u << 25)) f |= CPU_AES;
    if (l1.ecx & (1u << 12)) f |= CPU_FMA;
    // AVX needs the OS to save YMM state (OSXSAVE and XCR0 bits 1-2); with a
    // fake CPUID the XGETBV of the real machine is not consulted.
    bool os_avx = true, os_avx512 = true;
    // Any source other than real_cpuid, including table_cpuid, leaves both OS flags true.
    if (cpuid_source == real_cpuid) {
        if (l1.ecx & (1u << 27)) {
            uint32_t lo, hi;
            __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
            os_avx = (lo & 0x6) == 0x6;
            // The 0xe6 mask adds XCR0 bits 5, 6 and 7 to the 0x6 that AVX needs.
            os_avx512 = (lo & 0xe6) == 0xe6;
        } else {
            os_avx = os_avx512 = false;
        }
    }
    if (os_avx && (l1.ecx & (1u << 28))) f |= CPU_AVX;
    if (os_avx && (l7.ebx & (1u << 5))) f |= CPU_AVX2;
    if (l7.ebx & (1u << 8)) f |= CPU_BMI2;
    if (l7.ebx & (1u << 29)) f |= CPU_SHA;
    if (os_avx && (l7.ecx & (1u << 9))) f |= CPU_VAES;
    if (os_avx && (l7.ecx & (1u << 10))) f |= CPU_VPCLMUL;
    if (l7.ecx & (1u << 8)) f |= CPU_GFNI;
    cpuid_regs l71 = l0.eax >= 7 ? platform_cpuid(7, 1) : cpuid_regs{};
    if (os_avx && (l71.eax & (1u << 4))) f |= CPU_AVXVNNI;
    if (os_avx512) {
        if (l7.ebx & (1u << 16)) f |= CPU_AVX512F;
        if (l7.ebx & (1u << 17)) f |= CPU_AVX512DQ;
        if (l7.ebx & (1u << 21)) f |= CPU_AVX512IFMA;
        if (l7.ebx & (1u << 28)) f |= CPU_AVX512CD;
        if (l7.ebx & (1u << 30)) f |= CPU_AVX512BW;
        if (l7.ebx & (1u << 31)) f |= CPU_AVX512VL;
        if (l7.ecx & (1u << 1)) f |= CPU_AVX512VBMI;
        if (l7.ecx & (1u << 6)) f |= CPU_AVX512VBMI2;
    }
    return f;
}

cpu_signature cpu_identify()
{
    cpu_signature s{};
    cpuid_regs l0 = platform_cpuid(0);
    memcpy(s.vendor, &l0.ebx, 4);
    memcpy(s.vendor + 4, &l0.edx, 4);
    memcpy(s.vendor + 8, &l0.ecx, 4);
    s.vendor[12] = '\0';
    cpuid_regs l1 = platform_cpuid(1);
    unsigned base_family = (l1.eax >> 8) & 0xf;
    // Worked example, eax 0x00A20F10: the base family is 0xF, so family is 0x0A + 0xF = 0x19;
    // high_model is 0x2 << 4 = 0x20, and model is 0x20 | 0x1 = 0x21.
    s.family = base_family == 0xf ? ((l1.eax >> 20) & 0xff) + 0xf : base_family;
    s.high_model = (base_family == 6 || base_family == 0xf) ? ((l1.eax >> 16) & 0xf) << 4 : 0;
    s.model = s.high_model | ((l1.eax >> 4) & 0xf);
    return s;
}
