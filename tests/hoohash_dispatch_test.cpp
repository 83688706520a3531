// Hoohash build choice on fake CPUs: the CPU-kind rule, the display names,
// and the once-only binding with its log line (in forked children, since the
// binding happens once per process).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hoohash.h"
#include "options.h"
#include "platform.h"

namespace {
// What a fake CPU offers on top of SSE4.1, AVX, AVX2, FMA, BMI2 and AES.
enum features {
    plain,
    zen3_set,           // + SHA, VAES, VPCLMULQDQ
    zen4_set,           // + AVX-512 F/DQ/CD/BW/VL/IFMA/VBMI/VBMI2 and GFNI
    zen4_without_vbmi,  // a guest that hides AVX-512 VBMI
};

struct fake_cpu {
    const char *vendor;
    unsigned family, model;
    features has;
};
fake_cpu current_cpu;

cpuid_regs fake_cpuid(uint32_t leaf, uint32_t subleaf)
{
    cpuid_regs r{};
    const fake_cpu &c = current_cpu;
    if (leaf == 0) {
        r.eax = 7;
        memcpy(&r.ebx, c.vendor, 4);
        memcpy(&r.edx, c.vendor + 4, 4);
        memcpy(&r.ecx, c.vendor + 8, 4);
    } else if (leaf == 1) {
        unsigned base = c.family > 0xf ? 0xf : c.family, ext = c.family > 0xf ? c.family - 0xf : 0;
        r.eax = (ext << 20) | ((c.model >> 4) << 16) | (base << 8) | ((c.model & 0xf) << 4);
        r.ecx = (1u << 12) | (1u << 19) | (1u << 25) | (1u << 28);   // FMA, SSE4.1, AES, AVX
    } else if (leaf == 7 && subleaf == 0) {
        r.ebx = (1u << 5) | (1u << 8);                               // AVX2, BMI2
        if (c.has != plain) {
            r.ebx |= 1u << 29;                                       // SHA
            r.ecx |= (1u << 9) | (1u << 10);                         // VAES, VPCLMULQDQ
        }
        if (c.has == zen4_set || c.has == zen4_without_vbmi) {
            r.ebx |= (1u << 16) | (1u << 17) | (1u << 21) | (1u << 28) | (1u << 30) | (1u << 31);
            r.ecx |= (1u << 6) | (1u << 8) | (c.has == zen4_set ? 1u << 1 : 0);
        }
    }
    return r;
}

struct scoped_cpu {
    explicit scoped_cpu(fake_cpu cpu)
    {
        current_cpu = cpu;
        platform_set_cpuid(fake_cpuid);
    }
    ~scoped_cpu() { platform_set_cpuid(nullptr); }
};
}  // namespace

TEST(hoohash_detect_cpu_kind, follows_vendor_family_and_model_only)
{
    struct {
        fake_cpu cpu;
        hoohash_cpu_kind want;
    } cases[] = {
        {{"GenuineIntel", 6, 0x97, plain}, 0}, {{"GenuineIntel", 6, 0x8c, zen4_set}, 0},
        {{"AuthenticAMD", 0x19, 0x61, zen4_set}, 5}, {{"AuthenticAMD", 0x19, 0x11, plain}, 5},
        {{"AuthenticAMD", 0x19, 0x75, zen4_set}, 5}, {{"AuthenticAMD", 0x19, 0xa2, zen4_set}, 5},
        {{"AuthenticAMD", 0x19, 0x21, plain}, 4}, {{"AuthenticAMD", 0x19, 0x50, plain}, 4},
        {{"AuthenticAMD", 0x1a, 0x44, zen4_set}, 6}, {{"AuthenticAMD", 0x17, 0x01, plain}, 3},
        {{"AuthenticAMD", 0x17, 0x71, plain}, 3}, {{"AuthenticAMD", 0x15, 0x02, plain}, 3},
        {{"HygonGenuine", 0x18, 0x01, plain}, 0},
    };
    for (auto &c : cases) {
        scoped_cpu cpu(c.cpu);
        EXPECT_EQ(hoohash_detect_cpu_kind(), c.want)
            << c.cpu.vendor << " family " << std::hex << c.cpu.family << " model " << c.cpu.model;
    }
}

TEST(hoohash_cpu_kind_name, names_kinds_and_defaults_to_generic)
{
    EXPECT_STREQ(hoohash_cpu_kind_name(1), "Intel Skylake-class (6th-11th gen)");
    EXPECT_STREQ(hoohash_cpu_kind_name(2), "Intel Alder Lake+ (12th gen+)");
    EXPECT_STREQ(hoohash_cpu_kind_name(3), "AMD Zen 2 (Ryzen 3000)");
    EXPECT_STREQ(hoohash_cpu_kind_name(4), "AMD Zen 3 (Ryzen 5000)");
    EXPECT_STREQ(hoohash_cpu_kind_name(5), "AMD Zen 4 (Ryzen 7000)");
    EXPECT_STREQ(hoohash_cpu_kind_name(6), "AMD Zen 5 (Ryzen 9000)");
    for (int kind : {0, 7, -1})
        EXPECT_STREQ(hoohash_cpu_kind_name(kind), "Generic x86-64-v3") << kind;
}

namespace {
struct child_result {
    int exit_code = -1;
    std::string out;
};

// Runs body in a forked child on a fake CPU; exit code 0 when it returns true.
child_result run_in_child(fake_cpu cpu, bool (*body)())
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        opt_no_color = true;
        current_cpu = cpu;
        platform_set_cpuid(fake_cpuid);
        _exit(body() ? 0 : 1);
    }
    close(fds[1]);
    child_result r;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        r.out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

const char *expected_build;
}  // namespace

TEST(hoohash_dispatch_init, logs_the_kind_and_binds_its_build)
{
    // A CPU without every instruction set its build's compiler flags allow is
    // a VM hiding some: the line names the kind, and an older build of the
    // same line that the CPU can run is bound (the generic one at the end).
    struct {
        fake_cpu cpu;
        const char *line, *build;
        bool warns;
    } cases[] = {
        {{"GenuineIntel", 6, 0x97, zen4_set}, "HooHash:  Detected Generic x86-64-v3", "generic", false},
        {{"AuthenticAMD", 0x19, 0x61, zen4_set}, "HooHash:  Detected AMD Zen 4 (Ryzen 7000)", "zen4", false},
        {{"AuthenticAMD", 0x1a, 0x44, zen4_set}, "HooHash:  Detected AMD Zen 5 (Ryzen 9000)", "zen5", false},
        {{"AuthenticAMD", 0x19, 0x21, zen3_set}, "HooHash:  Detected AMD Zen 3 (Ryzen 5000)", "zen3", false},
        {{"AuthenticAMD", 0x19, 0x61, zen4_without_vbmi}, "HooHash:  Detected AMD Zen 4 (Ryzen 7000)", "zen3", true},
        {{"AuthenticAMD", 0x1a, 0x44, zen4_without_vbmi}, "HooHash:  Detected AMD Zen 5 (Ryzen 9000)", "zen3", true},
        {{"AuthenticAMD", 0x19, 0x21, plain}, "HooHash:  Detected AMD Zen 3 (Ryzen 5000)", "generic", true},
        {{"AuthenticAMD", 0x1a, 0x44, plain}, "HooHash:  Detected AMD Zen 5 (Ryzen 9000)", "generic", true},
    };
    for (auto &c : cases) {
        expected_build = c.build;
        child_result r = run_in_child(c.cpu, [] {
            hoohash_dispatch_init();
            hoohash_dispatch_init();   // at most once per process
            return hoohash_bound_build() && strcmp(hoohash_bound_build()->name, expected_build) == 0;
        });
        EXPECT_EQ(r.exit_code, 0) << c.line << "\n" << r.out;
        EXPECT_EQ(count(r.out, std::string(c.line) + "\n"), 1u) << r.out;
        EXPECT_EQ(count(r.out, "HooHash:"), c.warns ? 2u : 1u) << r.out;
    }
}

TEST(hoohash_dispatch_init, entry_functions_bind_on_first_use)
{
    // A run that never called the dispatch (--mrr) still hashes with the right build.
    child_result r = run_in_child({"AuthenticAMD", 0x17, 0x71, zen3_set}, [] {
        std::atomic<int> good{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; t++)
            threads.emplace_back([&good, t] {
                auto ctx = std::make_unique<hoohash_ctx>(), ref = std::make_unique<hoohash_ctx>();
                memset(ctx->header_hash, 0x11 * (t + 1), 32);
                memcpy(ref->header_hash, ctx->header_hash, 32);
                ctx->nonce = ref->nonce = 1000 + t;
                hoohash_generate_matrix(ctx->header_hash, ctx->matrix);
                hoohash_builds[0].generate_matrix(ref->header_hash, ref->matrix);
                uint8_t a[32], b[32];
                hoohash_pow_hash(ctx.get(), a);
                hoohash_builds[0].pow_hash(ref.get(), b);
                good += memcmp(a, b, 32) == 0;
            });
        for (auto &th : threads)
            th.join();
        return good == 4 && strcmp(hoohash_bound_build()->name, "zen2") == 0;
    });
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(count(r.out, "HooHash:  Detected AMD Zen 2 (Ryzen 3000)"), 1u) << r.out;
}
