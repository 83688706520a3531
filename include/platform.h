// The one seam between the program and the machine: every /proc, /sys, /dev
// and /tmp path and every CPUID query goes through here, so tests can point
// them at fixture trees and a fake CPU. Only tests set them: in process, or
// through the environment of the test build of the program (tarvic-testbin);
// the shipped program reads no such variable.
#pragma once
#include <cstdint>
#include <string>

// Real path for a system path such as "/proc/cpuinfo". With a root set (tests)
// the path is placed under it. Set before any other thread starts.
std::string platform_path(const char *system_path);
void platform_set_root(const char *root);   // nullptr: the real machine

struct cpuid_regs { uint32_t eax, ebx, ecx, edx; };
cpuid_regs platform_cpuid(uint32_t leaf, uint32_t subleaf = 0);

// A fake CPUID for tests: unknown leaves read as zero. nullptr: the real CPU.
// The table file holds lines "leaf subleaf eax ebx ecx edx" in hexadecimal.
using cpuid_fn = cpuid_regs (*)(uint32_t leaf, uint32_t subleaf);
void platform_set_cpuid(cpuid_fn fn);
bool platform_load_cpuid_file(const char *path);

// Feature bits the hash dispatchers need (from the CPUID seam, plus XGETBV so
// that a VM that masks AVX-512 state is believed).
enum : uint32_t {
    CPU_SSE41 = 1u << 0, CPU_AVX = 1u << 1, CPU_AVX2 = 1u << 2, CPU_FMA = 1u << 3,
    CPU_BMI2 = 1u << 4, CPU_AES = 1u << 5, CPU_AVX512F = 1u << 6, CPU_AVX512VL = 1u << 7,
    CPU_AVX512BW = 1u << 8, CPU_AVX512DQ = 1u << 9, CPU_AVX512VBMI = 1u << 10, CPU_GFNI = 1u << 11,
    CPU_VAES = 1u << 12, CPU_AVX512CD = 1u << 13, CPU_AVX512IFMA = 1u << 14, CPU_AVX512VBMI2 = 1u << 15,
    CPU_VPCLMUL = 1u << 16, CPU_SHA = 1u << 17, CPU_AVXVNNI = 1u << 18,
};
uint32_t cpu_features();                 // what this CPU (or the fake) offers
inline bool cpu_has(uint32_t needs) { return (cpu_features() & needs) == needs; }

struct cpu_signature { char vendor[13]; unsigned family, model, high_model; };
cpu_signature cpu_identify();            // vendor, family and model as CPUID reports them
