// The BLAKE3 plug-in loader: picks the plug-in of this CPU's build, opens it
// from lib/ beside the executable and binds its table once for the whole
// process. Nothing is loaded at start-up; the first BLAKE3 call of any thread
// runs the load under pthread_once, the others wait for it. Without any usable
// plug-in no hash can be computed, so the process aborts right there.
#include "blake3_plugin.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log.h"
#include "platform.h"
#include "xelis.h"

pthread_once_t blake3_plugin_once = PTHREAD_ONCE_INIT;
const blake3_plugin_api *blake3_plugin_table;
void *blake3_plugin_handle;

namespace {
constexpr size_t path_bytes = 4096;

bool in_list(unsigned model, const unsigned *list, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (list[i] == model)
            return true;
    return false;
}

const char *amd_build_name(const cpu_signature &cpu)
{
    switch (cpu.family) {
    case 0x1a:
        return "zen5";
    case 0x19:
        return (cpu.high_model == 0x10 || cpu.high_model == 0x60 || cpu.high_model == 0x70 ||
                cpu.high_model == 0xa0)
                   ? "zen4"
                   : "zen3";
    case 0x17:
        return cpu.high_model >= 0x60 ? "zen2" : "generic";
    default:
        return "generic";
    }
}

const char *intel_build_name(const cpu_signature &cpu)
{
    static const unsigned alderlake[] = {0x97, 0x9a, 0xaa, 0xac, 0xb7, 0xba, 0xbd, 0xbf};
    static const unsigned haswell[] = {0x3c, 0x3d, 0x3f, 0x45, 0x46, 0x47, 0x4f, 0x56};
    static const unsigned skylake[] = {0x4e, 0x5e, 0x66, 0x7d, 0x7e, 0x8c, 0x8d, 0x8e, 0x9e, 0xa7};
    if (cpu.high_model > 0xbf || in_list(cpu.model, alderlake, std::size(alderlake)))
        return "alderlake";
    if (in_list(cpu.model, haswell, std::size(haswell)))
        return "haswell";
    if (in_list(cpu.model, skylake, std::size(skylake))) {
        constexpr uint32_t avx512f_vl = (1u << 16) | (1u << 31);
        cpuid_regs l7 = platform_cpuid(7, 0);
        return (l7.ebx & avx512f_vl) == avx512f_vl ? "skylake_avx512" : "skylake";
    }
    return "generic";
}

// The executable's directory from /proc/self/exe ("" for one in "/").
void executable_dir(char *dir)
{
    std::string link = platform_path("/proc/self/exe");
    ssize_t n = readlink(link.c_str(), dir, path_bytes - 1);
    if (n < 0) {
        log_message(LOG_ERR, "BLAKE3: Failed to read /proc/self/exe");
        abort();
    }
    dir[n] = '\0';
    if (char *slash = strrchr(dir, '/'))
        *slash = '\0';
}

// Opens lib/ulmo_b3_<build>.so under dir. A path that does not fit is refused
// rather than cut, since a cut path could name some other file.
int open_build(const char *dir, const char *build)
{
    char path[path_bytes];
    int n = snprintf(path, sizeof path, "%s/lib/ulmo_b3_%s.so", dir, build);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        log_message(LOG_ERR, "BLAKE3: Failed to load plugin %.64s...: %s", path, "path too long");
        return -1;
    }
    return blake3_plugin_open(path);
}
}  // namespace

const char *blake3_plugin_build_name()
{
    if (xelisv3_build_name)
        return xelisv3_build_name;
    cpu_signature cpu = cpu_identify();
    if (strcmp(cpu.vendor, "AuthenticAMD") == 0)
        return amd_build_name(cpu);
    if (strcmp(cpu.vendor, "GenuineIntel") == 0)
        return intel_build_name(cpu);
    return "generic";
}

int blake3_plugin_open(const char *path)
{
    blake3_plugin_handle = dlopen(path, RTLD_NOW);
    if (!blake3_plugin_handle) {
        const char *why = dlerror();
        log_message(LOG_ERR, "BLAKE3: Failed to load plugin %s: %s", path, why ? why : "");
        return -1;
    }
    auto entry = reinterpret_cast<blake3_plugin_entry_fn>(dlsym(blake3_plugin_handle, BLAKE3_PLUGIN_ENTRY));
    if (!entry) {
        log_message(LOG_ERR, "BLAKE3: Plugin %s missing ulmo_blake3_api_v1 symbol", path);
        dlclose(blake3_plugin_handle);
        blake3_plugin_handle = nullptr;
        return -1;
    }
    blake3_plugin_table = entry();
    if (!blake3_plugin_table) {
        log_message(LOG_ERR, "BLAKE3: Plugin %s returned NULL API", path);
        dlclose(blake3_plugin_handle);
        blake3_plugin_handle = nullptr;
        return -1;
    }
    return 0;
}

void blake3_plugin_load()
{
    const char *build = blake3_plugin_build_name();
    char dir[path_bytes];
    executable_dir(dir);
    if (open_build(dir, build) == 0) {
        log_message(LOG_INFO, COL_WHITE_N "BLAKE3: Loaded plugin: %s", build);
        return;
    }
    if (strcmp(build, "generic") != 0) {
        log_message(LOG_WARNING, "BLAKE3: Falling back to generic plugin");
        if (open_build(dir, "generic") == 0)
            return;
    }
    log_message(LOG_ERR, "BLAKE3: FATAL - No plugin could be loaded");
    abort();
}

void blake3_plugin_hasher_init(blake3_hasher_state *h)
{
    pthread_once(&blake3_plugin_once, blake3_plugin_load);
    blake3_plugin_table->hasher_init(h);
}

void blake3_plugin_hasher_update(blake3_hasher_state *h, const void *data, size_t len)
{
    pthread_once(&blake3_plugin_once, blake3_plugin_load);
    blake3_plugin_table->hasher_update(h, data, len);
}

void blake3_plugin_hasher_finalize(const blake3_hasher_state *h, uint8_t *out, size_t out_len)
{
    pthread_once(&blake3_plugin_once, blake3_plugin_load);
    blake3_plugin_table->hasher_finalize(h, out, out_len);
}

const blake3_plugin_api *blake3_plugin()
{
    pthread_once(&blake3_plugin_once, blake3_plugin_load);
    return blake3_plugin_table;
}
