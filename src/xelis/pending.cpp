// Placeholders until XelisV3 lands: no-ops that fail.
#include "xelis.h"

const char *xelisv3_build_name;
void xelisv3_dispatch_init() {}
