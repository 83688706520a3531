// Hoohash v110 entry points, bound once to the build that fits the CPU.
#pragma once

void hoohash_dispatch_init();
