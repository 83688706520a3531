// The start-up description of the machine (NUMA nodes, CPU model, cores,
// SIMD features, virtualisation), the SIMD requirement, and the XELIS check of
// free memory and huge pages. Everything here runs in the main thread before
// any other thread exists; nothing but the SIMD requirement is fatal.
#include "handles.h"
#include "sysinfo.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <numa.h>
#include <string>
#include <unistd.h>
#include <utility>

#include "cpu_class.h"
#include "cpuinfo.h"
#include "log.h"
#include "options.h"
#include "platform.h"
#include "shell.h"

namespace {

constexpr int line_chars = 256;   // lines of at most 255 characters, as fgets splits them

unique_file open_system_file(const char *system_path, const char *mode)
{
    return unique_file(fopen(platform_path(system_path).c_str(), mode));
}

// The decimal number after the ':' of a cpuinfo line, or -1 without one.
int number_value(const cpuinfo_line &l)
{
    return l.has_value ? atoi(std::string(l.value).c_str()) : -1;
}

// libnuma's view: the lowest CPU of a node, or -1 when it has none.
int libnuma_first_cpu(int node)
{
    bitmask *mask = numa_allocate_cpumask();
    if (!mask)
        return -1;
    int first = -1;
    if (numa_node_to_cpus(node, mask) == 0) {
        for (unsigned cpu = 0; cpu < mask->size; cpu++) {
            if (numa_bitmask_isbitset(mask, cpu)) {
                first = static_cast<int>(cpu);
                break;
            }
        }
    }
    numa_free_cpumask(mask);
    return first;
}
}  // namespace

bool contains_nocase(const char *haystack, const char *needle)
{
    if (!haystack || !needle)
        return false;
    auto lowered = [](const char *s) {
        std::string copy(s);
        for (char &c : copy)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return copy;
    };
    return lowered(haystack).find(lowered(needle)) != std::string::npos;
}

long meminfo_value(const char *key)
{
    unique_file f = open_system_file("/proc/meminfo", "r");
    if (!f)
        return -1;
    size_t key_len = strlen(key);
    long value = -1;
    char line[line_chars];
    while (fgets(line, sizeof line, f.get())) {
        if (strncmp(line, key, key_len) != 0)
            continue;
        if (sscanf(line + key_len, ":%ld", &value) != 1)
            value = -1;
        break;
    }
    return value;
}

void log_cpu_model(int cpu)
{
    int current = -1;
    bool opened = cpuinfo_each([&](const cpuinfo_line &l) {
        if (l.key == "processor")
            current = atoi(std::string(l.value).c_str());
        if (l.key != "model name" || current != cpu)
            return true;
        log_message(LOG_HIGHLIGHT, "CPU %d Model: %.*s", cpu, static_cast<int>(l.value.size()), l.value.data());
        return false;
    });
    if (!opened)
        perror("fopen");
}

void sysinfo_report_numa_nodes(int max_node, int (*first_cpu)(int node))
{
    if (max_node < 0) {
        log_cpu_model(0);
        return;
    }
    log_message(LOG_INFO, "System has %d NUMA node(s)", max_node + 1);
    for (int node = 0; node <= max_node; node++) {
        int cpu = first_cpu(node);
        if (cpu < 0)
            continue;
        log_message(LOG_INFO, "NUMA node %d contains CPU %d", node, cpu);
        log_cpu_model(cpu);
    }
}

void sysinfo_report_numa()
{
    if (numa_available() == -1)
        sysinfo_report_numa_nodes(-1, libnuma_first_cpu);
    else
        sysinfo_report_numa_nodes(numa_max_node(), libnuma_first_cpu);
}

void sysinfo_report_cores()
{
    constexpr size_t max_pairs = 256;
    std::pair<int, int> pairs[max_pairs];
    size_t pair_count = 0;
    int logical = 0, physical_id = -1;
    bool opened = cpuinfo_each([&](const cpuinfo_line &l) {
        if (l.key == "processor") {
            logical++;
        } else if (l.key == "physical id") {
            physical_id = number_value(l);
        } else if (l.key == "core id") {
            std::pair<int, int> pair{physical_id, number_value(l)};
            if (pair.first >= 0 && pair.second >= 0 && pair_count < max_pairs &&
                std::find(pairs, pairs + pair_count, pair) == pairs + pair_count)
                pairs[pair_count++] = pair;
        }
        return true;
    });
    if (!opened) {
        perror("fopen");
        return;
    }
    log_message(LOG_HIGHLIGHT, "Physical cores: %d", static_cast<int>(pair_count));
    log_message(LOG_HIGHLIGHT, "Logical threads: %d", logical);
}

void sysinfo_check_simd()
{
    constexpr const char *yes = COL_GREEN "YES" COL_RESET, *no = COL_RED "NO" COL_RESET;
    cpuid_regs l0 = platform_cpuid(0);
    cpuid_regs l1 = platform_cpuid(1);
    // Below leaf 7 a CPU answers leaf 7 with another leaf's bits.
    cpuid_regs l7 = l0.eax >= 7 ? platform_cpuid(7, 0) : cpuid_regs{};
    auto bit = [&](uint32_t reg, int n) { return (reg >> n) & 1u ? yes : no; };
    bool sse41 = (l1.ecx >> 19) & 1u;
    // The OS must also save the YMM state, or the first AVX2 instruction faults.
    bool avx2 = ((l7.ebx >> 5) & 1u) && cpu_has(CPU_AVX2);

    log_message(LOG_HIGHLIGHT, "SIMD Capabilities:");
    log_message(LOG_HIGHLIGHT, "  SSE: %s SSE2: %s SSE3: %s SSSE3: %s SSE4.1: %s SSE4.2: %s", bit(l1.edx, 25),
                bit(l1.edx, 26), bit(l1.ecx, 0), bit(l1.ecx, 9), bit(l1.ecx, 19), bit(l1.ecx, 20));
    log_message(LOG_HIGHLIGHT, "  AVX: %s AVX2: %s AVX512F: %s AVX512DQ: %s AVX512VL: %s", bit(l1.ecx, 28),
                bit(l7.ebx, 5), bit(l7.ebx, 16), bit(l7.ebx, 17), bit(l7.ebx, 31));

    if (gpu_build) {
        log_message(LOG_INFO, "We are GPU mining, so skipping minimum SIMD checks.");
        return;
    }
    if (!sse41) {
        log_message(LOG_ERR, "Fatal: Sorry, SSE41 support is currently mandatory. Exiting.");
        exit(1);
    }
    if (!avx2) {
        log_message(LOG_ERR, "Fatal: Sorry, AVX2 support is currently mandatory for CPU mining. Exiting.");
        exit(1);
    }
    // Every hash falls back to its generic build at worst, and that build
    // uses the whole of x86-64-v3 and AES: without any of it the first hash
    // would stop the program with an illegal instruction.
    if (std::string lacks = cpu_generic_build_lacks(); !lacks.empty()) {
        log_message(LOG_ERR, "Fatal: Sorry, CPU mining needs x86-64-v3 with AES; this CPU lacks %s. Exiting.",
                    lacks.c_str());
        exit(1);
    }
}

namespace {
struct name_rule { const char *needle, *name; };

const char *first_match(const char *text, const name_rule *rules, size_t count)
{
    for (size_t i = 0; i < count; i++)
        if (contains_nocase(text, rules[i].needle))
            return rules[i].name;
    return nullptr;
}

// The hypervisor's own name from CPUID leaf 0x40000000; the signature text
// itself when it matches no known name. Empty when no hypervisor bit is set.
std::string hypervisor_from_cpuid()
{
    cpuid_regs l0 = platform_cpuid(0);
    cpuid_regs l1 = platform_cpuid(1);
    if (!((l1.ecx >> 31) & 1u) || l0.eax == 0)
        return {};
    cpuid_regs hv = platform_cpuid(0x40000000);
    if (hv.eax < 0x40000000)
        return "hypervisor-present";
    char signature[13];
    memcpy(signature, &hv.ebx, 4);
    memcpy(signature + 4, &hv.ecx, 4);
    memcpy(signature + 8, &hv.edx, 4);
    signature[12] = '\0';
    static constexpr name_rule rules[] = {
        {"kvm", "kvm"}, {"qemu", "qemu"}, {"vmware", "vmware"},
        {"microsoft", "hyper-v"}, {"hyperv", "hyper-v"}, {"bhyve", "bhyve"},
    };
    if (const char *name = first_match(signature, rules, std::size(rules)))
        return name;
    // The signature comes from the hypervisor: keep control bytes out of the log.
    char clean[13];
    log_sanitize(clean, sizeof clean, signature);
    return clean;
}

// One read of at most limit bytes, trailing blanks and line ends removed.
// Empty when the file cannot be opened or reads nothing.
std::string read_small_file(const char *system_path, size_t limit)
{
    int fd = open(platform_path(system_path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text(limit, '\0');
    ssize_t got = read(fd, text.data(), limit);
    close(fd);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    text.resize(strlen(text.c_str()));   // the buffer is read as a C text
    while (!text.empty() && strchr(" \t\r\n", text.back()))
        text.pop_back();
    return text;
}

// The first limit bytes of /proc/cpuinfo (the first CPU's lines), lines
// joined by '\n'.
std::string cpuinfo_head(size_t limit)
{
    std::string text;
    cpuinfo_each([&](const cpuinfo_line &l) {
        text.append(l.text).push_back('\n');
        return text.size() < limit;
    });
    if (text.size() > limit)
        text.resize(limit);
    return text;
}

const char *hypervisor_from_files()
{
    static constexpr name_rule product_rules[] = {
        {"kvm", "kvm/qemu"}, {"qemu", "kvm/qemu"}, {"vmware", "vmware"}, {"virtualbox", "virtualbox"},
        {"microsoft", "hyper-v"}, {"hyper-v", "hyper-v"}, {"bhyve", "bhyve"},
    };
    static constexpr name_rule vendor_rules[] = {
        {"vmware", "vmware"}, {"virtualbox", "virtualbox"}, {"microsoft", "hyper-v"},
        {"hyper-v", "hyper-v"}, {"kvm", "kvm/qemu"}, {"qemu", "kvm/qemu"},
    };
    static constexpr name_rule scsi_rules[] = {{"vmware", "vmware"}, {"virtualbox", "virtualbox"}};
    static constexpr name_rule cpuinfo_rules[] = {
        {"kvm", "kvm/qemu"}, {"qemu", "kvm/qemu"}, {"vmware", "vmware"}, {"virtualbox", "virtualbox"},
        {"microsoft", "hyper-v"}, {"hyper-v", "hyper-v"},
    };
    struct source { const char *path; size_t limit; const name_rule *rules; size_t count; };
    static constexpr source sources[] = {
        {"/sys/class/dmi/id/product_name", 255, product_rules, std::size(product_rules)},
        {"/sys/class/dmi/id/sys_vendor", 255, vendor_rules, std::size(vendor_rules)},
        {"/proc/scsi/scsi", 2047, scsi_rules, std::size(scsi_rules)},
    };
    for (const source &s : sources) {
        std::string text = read_small_file(s.path, s.limit);
        if (const char *name = text.empty() ? nullptr : first_match(text.c_str(), s.rules, s.count))
            return name;
    }
    std::string cpuinfo = cpuinfo_head(4095);
    if (!contains_nocase(cpuinfo.c_str(), "hypervisor"))
        return nullptr;
    const char *name = first_match(cpuinfo.c_str(), cpuinfo_rules, std::size(cpuinfo_rules));
    return name ? name : "unknown-hypervisor";
}
}  // namespace

void sysinfo_report_virtualisation()
{
    std::string name = hypervisor_from_cpuid();
    if (name.empty()) {
        const char *from_files = hypervisor_from_files();
        name = from_files ? from_files : "";
    }
    if (name.empty())
        log_message(LOG_INFO, COL_GREEN "No virtualization detected - running on metal :)");
    else
        log_message(LOG_WARNING, "Virtualization detected, hashrate may suffer: %s", name.c_str());
}

namespace {
constexpr long xelis_min_memory_kb = 2097152;   // 2,048 MB

// Raises the huge-page total by what is missing, so pages that other programs
// hold stay in the pool.
void raise_hugepages(long total, long free_pages, long need)
{
    log_message(LOG_INFO, "Not enough hugepages (need %ld, have %ld). Attempting to increase...", need,
                free_pages);
    long target = std::max(total, total + need - free_pages);
    unique_file f = open_system_file("/proc/sys/vm/nr_hugepages", "w");
    bool ok = f && fprintf(f.get(), "%ld\n", target) >= 0 && fflush(f.get()) == 0;
    if (!ok)
        log_message(LOG_ERR, "Failed to set nr_hugepages (try running as root)");
    else
        log_message(LOG_HIGHLIGHT, "Increased hugepages. Check /proc/meminfo to verify.");
}
}  // namespace

void xelis_memory_check()
{
    int threads = opt_cpu_threads > 0 ? opt_cpu_threads : static_cast<int>(cpu_count * 1.5);
    long available = meminfo_value("MemAvailable");
    if (available < 0)
        available = meminfo_value("MemFree");
    if (available < 0) {
        log_message(LOG_ERR, "Failed to read free memory from /proc/meminfo\n");
        return;
    }
    long free_pages = meminfo_value("HugePages_Free");
    long total = meminfo_value("HugePages_Total");
    if (free_pages < 0 || total < 0) {
        log_message(LOG_ERR, "Failed to read hugepages info from /proc/meminfo\n");
        return;
    }
    log_message(LOG_INFO, "Available RAM: %ld MB", available / 1024);
    log_message(LOG_INFO, "HugePages Total: %ld, Free: %ld", total, free_pages);
    if (available < xelis_min_memory_kb) {
        log_message(LOG_ERR, "Not enough free memory (need %d MB)", 2048);
        return;
    }
    long need = static_cast<long>(threads * 1.5 + 1);
    if (free_pages >= need) {
        log_message(LOG_HIGHLIGHT, "Enough hugepages available.");
        return;
    }
    raise_hugepages(total, free_pages, need);
}
