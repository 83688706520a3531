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

#include "cpu_class.h"
#include "log.h"
#include "platform.h"

pthread_once_t blake3_plugin_once = PTHREAD_ONCE_INIT;
const blake3_plugin_api *blake3_plugin_table;
void *blake3_plugin_handle;

namespace {
constexpr size_t path_bytes = 4096;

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
    // The plug-in is built with its build's flags: a CPU that lacks part of
    // them (a VM may hide single features) takes an older build's plug-in.
    return cpu_builds[cpu_class_runnable_build(cpu_classify())].name;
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
