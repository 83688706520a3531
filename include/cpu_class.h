// The one CPU classifier: which family of processor this is (or the fake CPU
// of a test), from the vendor, family and model that CPUID gives through the
// platform seam. Every per-CPU build choice starts here: the Hoohash kind,
// the XelisV3 build and the BLAKE3 plug-in. A class says what the model is,
// not what the operating system lets it run: each rule still checks the
// features its build needs (cpu_has) and falls back where it must.
#pragma once
#include <cstdint>
#include <string>

#include "platform.h"

enum class cpu_class {
    other,                  // neither AMD nor one of the Intel models below
    intel_haswell,          // Haswell / Broadwell (4th-5th gen, Xeon v3/v4)
    intel_skylake,          // Skylake-class (6th-11th gen)
    intel_skylake_avx512,   // the same models with AVX-512 F and VL in CPUID leaf 7
    intel_alderlake,        // Alder Lake and later (12th gen+)
    amd_other,              // AMD outside the Zen rows below: older families, family 17h
                            // before model 60h, families not known here
    amd_zen2,               // family 17h from model 60h on
    amd_zen3,               // family 19h, other models than Zen 4's
    amd_zen4,               // family 19h, models 10h-1Fh, 60h-7Fh, A0h-AFh
    amd_zen5,               // family 1Ah
};

cpu_class cpu_classify();
// The build a class is named after ("zen4", "skylake_avx512", ...), "generic"
// for other and amd_other.
const char *cpu_class_build_name(cpu_class c);

// The per-CPU builds (cmake/cpu_builds.cmake), in the order of the XelisV3
// table. The hash cores and the BLAKE3 plug-ins of one build share its flags.
enum cpu_build : int {
    cpu_build_generic, cpu_build_haswell, cpu_build_skylake, cpu_build_skylake_avx512, cpu_build_alderlake,
    cpu_build_zen2, cpu_build_zen3, cpu_build_zen4, cpu_build_zen5, cpu_build_count
};
struct cpu_build_info {
    const char *name;    // "zen4": function suffix and BLAKE3 plug-in name
    uint32_t needs;      // CPU_* bits: what the build's flags let the compiler emit
};
namespace cpu_build_needs {
// The compiler may emit anything the flags allow, so the CPU must have all of it.
constexpr uint32_t base = CPU_AVX | CPU_AVX2 | CPU_FMA | CPU_BMI2 | CPU_AES;
constexpr uint32_t avx512 = CPU_AVX512F | CPU_AVX512VL | CPU_AVX512BW | CPU_AVX512DQ | CPU_AVX512CD;
constexpr uint32_t zen3 = base | CPU_SHA | CPU_VAES | CPU_VPCLMUL;
constexpr uint32_t zen4 = zen3 | avx512 | CPU_GFNI | CPU_AVX512VBMI | CPU_AVX512VBMI2 | CPU_AVX512IFMA;
}  // namespace cpu_build_needs
inline constexpr cpu_build_info cpu_builds[cpu_build_count] = {
    {"generic", cpu_build_needs::base},
    {"haswell", cpu_build_needs::base},
    {"skylake", cpu_build_needs::base},
    {"skylake_avx512", cpu_build_needs::base | cpu_build_needs::avx512},
    {"alderlake", cpu_build_needs::base | CPU_SHA | CPU_GFNI | CPU_VAES | CPU_VPCLMUL | CPU_AVXVNNI},
    {"zen2", cpu_build_needs::base | CPU_SHA},
    {"zen3", cpu_build_needs::zen3},
    {"zen4", cpu_build_needs::zen4},
    {"zen5", cpu_build_needs::zen4},
};
// b, or where `have` lacks what b needs, the next older build of the same line
// (zen5, zen4, zen3, zen2; skylake_avx512, skylake), else generic, which is
// never checked: it is the last resort.
cpu_build cpu_build_runnable(cpu_build b, uint32_t have);
// The build a class's name stands for (cpu_class_build_name), stepped down to
// one this CPU (cpu_features) can run.
cpu_build cpu_class_runnable_build(cpu_class c);

// What the generic builds (x86-64-v3 with AES, the last resort of every
// dispatch) let the compiler emit that this CPU (or the fake) lacks, as names
// in ISA order separated by ", " ("BMI2, AES"); empty when it has it all.
// AVX counts only with the OS saving its state.
std::string cpu_generic_build_lacks();

// The XelisV3 build chosen, by its short name; the BLAKE3 plug-in loads the
// same build. Written once by xelisv3_dispatch_init inside its once-only call,
// then read only; nullptr until chosen.
extern const char *xelisv3_build_name;
