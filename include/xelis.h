// XelisV3 builds and dispatch.
#pragma once

extern const char *xelisv3_build_name;     // chosen build's short name; nullptr until chosen
void xelisv3_dispatch_init();
