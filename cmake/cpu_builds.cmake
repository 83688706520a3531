# One hash core source is compiled once per CPU build, each with its own flags
# and a BUILD_SUFFIX macro that names its functions (xelisv3_scan_nonces_zen4).
set(cpu_flags_generic        -march=x86-64-v3 -maes)
set(cpu_flags_haswell        -march=haswell -maes)
set(cpu_flags_skylake        -march=skylake -maes)
set(cpu_flags_skylake_avx512 -march=skylake-avx512 -maes)
set(cpu_flags_alderlake      -march=alderlake -maes)
set(cpu_flags_zen2           -march=znver2)
set(cpu_flags_zen3           -march=znver3)
# gcc 12 knows no znver4/znver5: Zen 3 plus the AVX-512 parts those CPUs have.
set(cpu_flags_zen4 -march=znver3 -mavx512f -mavx512vl -mavx512dq -mavx512bw -mavx512cd -mavx512vbmi -mavx512vbmi2 -mavx512ifma -mgfni -mvaes -mvpclmulqdq)
set(cpu_flags_zen5 ${cpu_flags_zen4})
# Same bits in every build: no compiler-made FMAs, no fast math.
set(hash_flags -O3 -ffp-contract=off -fno-fast-math)
# A ThreadSanitizer build leaves the hash cores uninstrumented: they touch only
# their own thread's scratch and work copy (and relaxed atomics), and under
# TSan they would hash ten times slower, too slow for the end-to-end runs the
# TSan build exists for.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
  list(APPEND hash_flags -fno-sanitize=thread)
endif()

set(tarvic_cpu_builds generic haswell skylake skylake_avx512 alderlake zen2 zen3 zen4 zen5)

function(add_cpu_builds target source)   # ARGN: the build names
  foreach(build IN LISTS ARGN)
    add_library(${target}_${build} OBJECT ${source})
    target_compile_options(${target}_${build} PRIVATE ${hash_flags} ${cpu_flags_${build}})
    target_compile_definitions(${target}_${build} PRIVATE BUILD_SUFFIX=${build})
    target_link_libraries(${target}_${build} PRIVATE tarvic_headers)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:${target}_${build}>)
  endforeach()
endfunction()
