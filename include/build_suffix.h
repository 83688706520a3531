// Per-build function names: BUILD_FN(xelisv3_scan_nonces) -> xelisv3_scan_nonces_zen4.
#pragma once
#define BUILD_CAT2(a, b) a##_##b
#define BUILD_CAT(a, b) BUILD_CAT2(a, b)
#define BUILD_FN(name) BUILD_CAT(name, BUILD_SUFFIX)
