// Placeholder until the Hoohash builds land: no-op.
#include "hoohash.h"

void hoohash_dispatch_init() {}
