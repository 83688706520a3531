// The one CPU classifier: which family of processor this is (or the fake CPU
// of a test), from the vendor, family and model that CPUID gives through the
// platform seam. Every per-CPU build choice starts here: the Hoohash kind,
// the XelisV3 build and the BLAKE3 plug-in. A class says what the model is,
// not what the operating system lets it run: each rule still checks the
// features its build needs (cpu_has) and falls back where it must.
#pragma once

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
// The XelisV3 build chosen, by its short name; the BLAKE3 plug-in loads the
// same build. Written once by xelisv3_dispatch_init inside its once-only call,
// then read only; nullptr until chosen.
extern const char *xelisv3_build_name;
