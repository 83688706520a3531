// Share-to-target ratio of a found hash.
#pragma once
#include <cstdint>

struct work;
// Share-to-target ratio of a hash that met its target. Both are eight 32-bit
// words, word 0 least significant. 0.0 with --hide-diff or a zero hash.
double hash_target_ratio(const uint32_t *hash, const uint32_t *target);
// shareratio = hash_target_ratio(hash, w->target), sharediff = shareratio x
// targetdiff (with --show-diff); nothing for a null pointer.
void work_set_target_ratio(work *w, const uint32_t *hash);
