// The BLAKE3 plug-in loader: the build-name rule on fake CPUs, and the
// once-only load with its fall-back and abort, each run in a forked child
// (the load happens once per process) against a copy of lib/ under the build tree.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "blake3_plugin.h"
#include "options.h"
#include "platform.h"
#include "run_process.h"
#include "xelis.h"

namespace {
// Every feature the builds can need, as CPU_* bits (platform.h).
constexpr uint32_t all_features = CPU_SSE41 | CPU_AVX | CPU_AVX2 | CPU_FMA | CPU_BMI2 | CPU_AES | CPU_AVX512F |
                                  CPU_AVX512VL | CPU_AVX512BW | CPU_AVX512DQ | CPU_AVX512VBMI | CPU_GFNI |
                                  CPU_VAES | CPU_AVX512CD | CPU_AVX512IFMA | CPU_AVX512VBMI2 | CPU_VPCLMUL |
                                  CPU_SHA | CPU_AVXVNNI;

// One CPU as the fake CPUID reports it. vendor must hold at least 12 bytes, because leaf 0 copies
// three 4-byte pieces from it. features defaults to all_features, so a case only needs to drop
// bits, with without().
struct fake_cpu {
    const char *vendor;
    uint32_t signature;    // CPUID leaf 1 EAX
    uint32_t features = all_features;   // CPU_* bits the fake CPUID reports
};
// The fake CPU that fake_cpuid reads. fake_cpuid is installed as a plain function pointer and can
// carry no state, so current_cpu has to be a global. It must be set before platform_set_cpuid
// installs the hook.
fake_cpu current_cpu;

// Where CPUID reports each CPU_* bit: {bit, leaf, sub-leaf, register (0-3: eax-edx), bit there}.
const struct {
    uint32_t feature, leaf, subleaf;
    int reg, bit;
} feature_bits[] = {
    {CPU_SSE41, 1, 0, 2, 19},      {CPU_AES, 1, 0, 2, 25},         {CPU_FMA, 1, 0, 2, 12},
    {CPU_AVX, 1, 0, 2, 28},        {CPU_AVX2, 7, 0, 1, 5},         {CPU_BMI2, 7, 0, 1, 8},
    {CPU_SHA, 7, 0, 1, 29},        {CPU_AVX512F, 7, 0, 1, 16},     {CPU_AVX512DQ, 7, 0, 1, 17},
    {CPU_AVX512IFMA, 7, 0, 1, 21}, {CPU_AVX512CD, 7, 0, 1, 28},    {CPU_AVX512BW, 7, 0, 1, 30},
    {CPU_AVX512VL, 7, 0, 1, 31},   {CPU_AVX512VBMI, 7, 0, 2, 1},   {CPU_AVX512VBMI2, 7, 0, 2, 6},
    {CPU_GFNI, 7, 0, 2, 8},        {CPU_VAES, 7, 0, 2, 9},         {CPU_VPCLMUL, 7, 0, 2, 10},
    {CPU_AVXVNNI, 7, 1, 0, 4},
};

// Answers only what the table and the leaf 0 and leaf 1 cases cover; every other leaf, sub-leaf or
// register comes back zero. Example: CPU_AVX2 maps to leaf 7, sub-leaf 0, reg 1 (ebx), bit 5, so
// fake_cpuid(7, 0) sets ebx to 0x20 when that bit is present.
cpuid_regs fake_cpuid(uint32_t leaf, uint32_t subleaf)
{
    cpuid_regs r{};
    uint32_t *regs[4] = {&r.eax, &r.ebx, &r.ecx, &r.edx};
    if (leaf == 0) {
        // Reports 7 as the highest standard leaf, so a reader that checks the range before
        // querying leaf 7 still gets the feature words.
        r.eax = 7;
        // CPUID leaf 0 spells the vendor in the order ebx, edx, ecx, so "GenuineIntel" reads as
        // "Genu", "ineI", "ntel".
        memcpy(&r.ebx, current_cpu.vendor, 4);
        memcpy(&r.edx, current_cpu.vendor + 4, 4);
        memcpy(&r.ecx, current_cpu.vendor + 8, 4);
        return r;
    }
    if (leaf == 1)
        r.eax = current_cpu.signature;
    for (auto &f : feature_bits)
        if (f.leaf == leaf && f.subleaf == subleaf && (current_cpu.features & f.feature))
            *regs[f.reg] |= 1u << f.bit;
    return r;
}

// CPUID leaf 1 EAX from family and model, as the processor encodes them.
uint32_t signature(unsigned family, unsigned model)
{
    // Families above 0xf keep 0xf in the base field and put the excess in the extended field.
    // Example: family 0x19, model 0x61 gives (0xa<<20)|(6<<16)|(0xf<<8)|(1<<4) = 0x00a60f10.
    // Family 6, model 0x8c gives 0x000806c0. The stepping bits are left at zero.
    unsigned base = family > 0xf ? 0xf : family;
    unsigned ext_family = family > 0xf ? family - 0xf : 0;
    return (ext_family << 20) | ((model >> 4) << 16) | (base << 8) | ((model & 0xf) << 4);
}

// Every feature except the ones given. For example, without(CPU_AVX512VL) keeps AVX512F but drops
// VL.
constexpr uint32_t without(uint32_t features) { return all_features & ~features; }

// Installs the fake CPUID for one scope. On exit it hands nullptr back to platform_set_cpuid, so
// the fake does not outlive the case.
struct scoped_cpu {
    explicit scoped_cpu(fake_cpu cpu)
    {
        current_cpu = cpu;
        platform_set_cpuid(fake_cpuid);
    }
    ~scoped_cpu() { platform_set_cpuid(nullptr); }
};
}  // namespace

// Each case installs its CPU and checks the build name. An Intel model 0x8c with every feature
// gets skylake_avx512; the same CPU without VL, BW, or DQ plus CD gets skylake. A zen4 signature
// without BW drops to zen3, then to zen2 without VAES as well, then to generic without SHA too.
TEST(blake3_plugin_build_name, follows_vendor_family_and_model)
{
    struct {
        fake_cpu cpu;
        const char *want;
    } cases[] = {
        {{"AuthenticAMD", signature(0x19, 0x61)}, "zen4"},
        {{"AuthenticAMD", signature(0x19, 0x11)}, "zen4"},
        {{"AuthenticAMD", signature(0x19, 0xa0)}, "zen4"},
        {{"AuthenticAMD", signature(0x19, 0x21)}, "zen3"},
        {{"AuthenticAMD", signature(0x19, 0x50)}, "zen3"},
        {{"AuthenticAMD", signature(0x17, 0x31)}, "generic"},
        {{"AuthenticAMD", signature(0x17, 0x71)}, "zen2"},
        {{"AuthenticAMD", signature(0x1a, 0x44)}, "zen5"},
        {{"AuthenticAMD", signature(0x15, 0x02)}, "generic"},
        {{"GenuineIntel", signature(6, 0x55)}, "generic"},
        {{"GenuineIntel", signature(6, 0x8c), without(CPU_AVX512VL)}, "skylake"},
        {{"GenuineIntel", signature(6, 0x8c)}, "skylake_avx512"},
        {{"GenuineIntel", signature(6, 0x9e), without(CPU_AVX512F | CPU_AVX512VL)}, "skylake"},
        {{"GenuineIntel", signature(6, 0x3c)}, "haswell"},
        {{"GenuineIntel", signature(6, 0x97)}, "alderlake"},
        {{"GenuineIntel", signature(6, 0xc6)}, "alderlake"},
        {{"GenuineIntel", signature(6, 0x2a)}, "generic"},
        {{"HygonGenuine", signature(0x18, 0x01)}, "generic"},
        // A CPU (or a VM that masks single features) without part of what its
        // class's build was compiled for gets the next older build it can run.
        {{"GenuineIntel", signature(6, 0x8c), without(CPU_AVX512BW)}, "skylake"},
        {{"GenuineIntel", signature(6, 0x8c), without(CPU_AVX512DQ | CPU_AVX512CD)}, "skylake"},
        {{"AuthenticAMD", signature(0x19, 0x61), without(CPU_AVX512BW)}, "zen3"},
        {{"AuthenticAMD", signature(0x1a, 0x44), without(CPU_AVX512VBMI)}, "zen3"},
        {{"AuthenticAMD", signature(0x19, 0x61), without(CPU_AVX512BW | CPU_VAES)}, "zen2"},
        {{"AuthenticAMD", signature(0x19, 0x61), without(CPU_AVX512BW | CPU_VAES | CPU_SHA)}, "generic"},
        {{"AuthenticAMD", signature(0x17, 0x71), without(CPU_SHA)}, "generic"},
        {{"GenuineIntel", signature(6, 0x97), without(CPU_AVXVNNI)}, "generic"},
        {{"GenuineIntel", signature(6, 0x3c), without(CPU_FMA)}, "generic"},
    };
    // A set xelisv3_build_name wins over the CPU, as checked at the end of this test. It is
    // cleared so the CPU rule is what gets tested, and the saved value is restored afterwards.
    const char *saved = xelisv3_build_name;
    xelisv3_build_name = nullptr;
    for (auto &c : cases) {
        scoped_cpu cpu(c.cpu);
        EXPECT_STREQ(blake3_plugin_build_name(), c.want)
            << c.cpu.vendor << " signature " << std::hex << c.cpu.signature;
    }
    // The fake CPU says zen4 but the name says haswell. The expected haswell shows the CPU is not
    // consulted when a name is set.
    scoped_cpu cpu({"AuthenticAMD", signature(0x19, 0x61)});
    xelisv3_build_name = "haswell";
    EXPECT_STREQ(blake3_plugin_build_name(), "haswell") << "XELIS mode names the build itself";
    xelisv3_build_name = saved;
}

namespace {
namespace fs = std::filesystem;

// A fake machine: <dir>/proc/self/exe -> <dir>/bin/tarvic, plug-ins copied
// into <dir>/bin/lib as the test asks.
struct loader_fixture {
    // Each fixture gets its own fresh temporary directory. Plug-ins go in bin/lib, next to where
    // the fake executable link points.
    std::string dir = make_temp_dir("b3loader");
    std::string lib = dir + "/bin/lib";

    // with_exe_link false leaves proc/self/exe absent; the abort test uses this to get "Failed to
    // read /proc/self/exe".
    explicit loader_fixture(bool with_exe_link = true)
    {
        fs::create_directories(lib);
        fs::create_directories(dir + "/proc/self");
        if (with_exe_link)
            fs::create_symlink(dir + "/bin/tarvic", dir + "/proc/self/exe");
    }
    // as stores a build under a different file name. copy_file with default options fails if the
    // target already exists, so each name can be added only once per fixture.
    void add_plugin(const char *build, const char *as = nullptr) const
    {
        fs::copy_file(std::string(TARVIC_BUILD_DIR) + "/lib/ulmo_b3_" + build + ".so",
                      lib + "/ulmo_b3_" + (as ? as : build) + ".so");
    }
};

// aborted is true only for SIGABRT. exit_code stays -1 when the child did not exit normally.
struct child_result {
    bool aborted = false;
    int exit_code = -1;
    std::string out;
};

// Runs body in a forked child with stdout captured; the child exits 0 when
// body returns true.
child_result run_in_child(const loader_fixture &fx, fake_cpu cpu, bool (*body)())
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // Flushes before fork, so the child does not inherit, and later repeat, the parent's buffered
    // output.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        // Both stdout and stderr go into the pipe, so loader messages on either stream are
        // captured.
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        struct rlimit no_core = {0, 0};   // the abort cases need no core file
        setrlimit(RLIMIT_CORE, &no_core);
        // All of this is set in the child after fork, so the parent's globals and CPUID hook stay
        // unchanged.
        opt_no_color = true;
        xelisv3_build_name = nullptr;
        // The fixture directory becomes the root, where the fake proc/self/exe and bin/lib live.
        platform_set_root(fx.dir.c_str());
        current_cpu = cpu;
        platform_set_cpuid(fake_cpuid);
        // _exit skips atexit handlers and static destructors of the child's copy of the test
        // process. The exit code is only 0 or 1, from body.
        _exit(body() ? 0 : 1);
    }
    // The parent must close its write end: while any writer stays open, read never returns 0, and
    // the loop below would hang.
    close(fds[1]);
    child_result r;
    char buf[4096];
    ssize_t n;
    // Reads to EOF before waitpid. A child that writes more than the pipe holds would otherwise
    // block forever.
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        r.out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Any other signal leaves aborted false and exit_code -1.
    r.aborted = WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// BLAKE3 through the wrappers, against the official vectors (input bytes
// i mod 251) of 0 bytes and of 8 KiB, which takes the widest SIMD path.
bool hashes_are_right()
{
    static const struct {
        size_t len;
        const char *hash;
    } cases[] = {
        {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
        {8192, "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63"},
    };
    for (auto &c : cases) {
        std::vector<uint8_t> in(c.len);
        for (size_t i = 0; i < c.len; i++)
            in[i] = static_cast<uint8_t>(i % 251);
        blake3_hasher_state h;
        uint8_t out[32];
        blake3_plugin_hasher_init(&h);
        blake3_plugin_hasher_update(&h, in.data(), in.size());
        blake3_plugin_hasher_finalize(&h, out, sizeof out);
        if (hex_of(out, sizeof out) != c.hash)
            return false;
    }
    // A right hash alone is not enough; the plug-in handle must also be set once the wrappers have
    // run.
    return blake3_plugin_handle != nullptr;
}

// The search restarts one byte past each hit, so overlapping matches count: "aa" is found 3 times
// in "aaaa".
size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// These signatures match the cases above: (0x19, 0x21) picks zen3, (0x19, 0x61) picks zen4 and
// (0x17, 0x31) picks generic.
const fake_cpu zen3 = {"AuthenticAMD", signature(0x19, 0x21)};
const fake_cpu zen4 = {"AuthenticAMD", signature(0x19, 0x61)};
const fake_cpu amd_generic = {"AuthenticAMD", signature(0x17, 0x31)};
}  // namespace

// Eight threads hash at the same moment. Exactly one "Loaded plugin" line and no other BLAKE3 line
// shows that concurrent first uses produce a single load.
TEST(blake3_plugin_load, binds_the_cpu_build_and_logs_it_once)
{
    loader_fixture fx;
    fx.add_plugin("zen3");
    fx.add_plugin("generic");
    child_result r = run_in_child(fx, zen3, [] {
        std::vector<std::thread> threads;
        std::atomic<int> good{0};
        for (int i = 0; i < 8; i++)
            threads.emplace_back([&] { good += hashes_are_right(); });
        for (auto &t : threads)
            t.join();
        // Eight only when every thread got both hashes right and saw a bound handle.
        return good == 8;
    });
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(count(r.out, "  BLAKE3: Loaded plugin: zen3\n"), 1u) << r.out;
    EXPECT_EQ(count(r.out, "BLAKE3:"), 1u) << r.out;
}

TEST(blake3_plugin_load, falls_back_to_generic_when_the_build_is_missing)
{
    loader_fixture fx;
    fx.add_plugin("generic");
    child_result r = run_in_child(fx, zen3, [] { return hashes_are_right(); });
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // The message gives the full path, then ": " and the loader's error text. A fallback success
    // does not print "Loaded plugin".
    EXPECT_NE(r.out.find("BLAKE3: Failed to load plugin " + fx.lib + "/ulmo_b3_zen3.so: "), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("BLAKE3: Falling back to generic plugin"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Loaded plugin"), std::string::npos) << r.out;
}

// A VM may show AVX-512 F and VL and hide BW: a plug-in built with BW would
// stop at its first hash with SIGILL, so the loader takes one the CPU can run.
TEST(blake3_plugin_load, a_cpu_without_part_of_avx512_gets_a_plugin_it_can_run)
{
    struct {
        fake_cpu cpu;
        const char *want;
    } cases[] = {
        {{"GenuineIntel", signature(6, 0x8c), without(CPU_AVX512BW)}, "skylake"},
        {{"AuthenticAMD", signature(0x19, 0x61), without(CPU_AVX512BW | CPU_VAES | CPU_SHA)}, "generic"},
    };
    for (auto &c : cases) {
        loader_fixture fx;
        for (const char *build : {"generic", "haswell", "skylake", "skylake_avx512", "alderlake", "zen2", "zen3",
                                  "zen4", "zen5"})
            fx.add_plugin(build);
        // All nine builds are present, so the choice rests on the CPU features alone.
        child_result r = run_in_child(fx, c.cpu, [] { return hashes_are_right(); });
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_NE(r.out.find(std::string("  BLAKE3: Loaded plugin: ") + c.want + "\n"), std::string::npos) << r.out;
        // A single BLAKE3 line means the loader went straight to the build it can run, with no
        // failure or fallback message.
        EXPECT_EQ(count(r.out, "BLAKE3:"), 1u) << r.out;
    }
}

TEST(blake3_plugin_load, a_library_without_the_entry_falls_back)
{
    loader_fixture fx;
    fx.add_plugin("generic");
    // Any shared object that lacks the entry symbol: the C library will do.
    fs::copy_file(fs::canonical("/lib/x86_64-linux-gnu/libm.so.6"), fx.lib + "/ulmo_b3_zen3.so");
    child_result r = run_in_child(fx, zen3, [] { return hashes_are_right(); });
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("BLAKE3: Plugin " + fx.lib + "/ulmo_b3_zen3.so missing ulmo_blake3_api_v1 symbol"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("BLAKE3: Falling back to generic plugin"), std::string::npos) << r.out;
}

TEST(blake3_plugin_load, aborts_when_no_plugin_can_be_bound)
{
    struct {
        fake_cpu cpu;
        bool exe_link;
        const char *want;
    } cases[] = {
        {zen4, true, "BLAKE3: FATAL - No plugin could be loaded"},
        {amd_generic, true, "BLAKE3: FATAL - No plugin could be loaded"},
        {zen4, false, "BLAKE3: Failed to read /proc/self/exe"},
    };
    for (auto &c : cases) {
        loader_fixture fx(c.exe_link);
        // Trace of the cases: zen4 wants zen4, which is missing, then falls back to generic, also
        // missing, so it aborts with one "Falling back". amd_generic already wants generic, so
        // there is no fallback line. Without the exe link the loader stops before any plug-in is
        // tried.
        fx.add_plugin("zen3");   // not the build asked for, and no generic
        child_result r = run_in_child(fx, c.cpu, [] { return hashes_are_right(); });
        // The failure must be an abort (SIGABRT), not an exit code.
        EXPECT_TRUE(r.aborted) << r.out;
        EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Loaded plugin"), std::string::npos) << r.out;
        EXPECT_EQ(count(r.out, "Falling back"), c.cpu.signature == zen4.signature && c.exe_link ? 1u : 0u)
            << r.out;
    }
}
