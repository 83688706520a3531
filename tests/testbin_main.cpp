// tarvic-testbin: the program as the whole-program tests run it. It is the
// shipped main plus the test seams, read from its environment before start-up:
// TARVIC_PLATFORM_ROOT (a fixture machine tree for /proc, /sys, /dev, /tmp and
// the executable's own directory), TARVIC_PLATFORM_CPUID (a CPUID table file),
// TARVIC_DEVFEE_LIST_URL and TARVIC_DEVFEE_POOL (dev-fee endpoints on
// 127.0.0.1). build/tarvic reads none of them.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "app.h"
#include "devfee_pool.h"
#include "devfee_xel.h"
#include "platform.h"

namespace {
const char *seam(const char *name)
{
    const char *v = getenv(name);
    return v && *v ? v : nullptr;
}
}  // namespace

int main(int argc, char **argv)
{
    if (const char *root = seam("TARVIC_PLATFORM_ROOT"))
        platform_set_root(root);
    if (const char *file = seam("TARVIC_PLATFORM_CPUID"))
        platform_load_cpuid_file(file);
    devfee_set_endpoints(seam("TARVIC_DEVFEE_LIST_URL"), seam("TARVIC_DEVFEE_POOL"), nullptr);
    devfee_xel_set_pool_url(seam("TARVIC_DEVFEE_POOL"));
    int code = tarvic_main(argc, argv);
    fflush(nullptr);
    _exit(code);
}
