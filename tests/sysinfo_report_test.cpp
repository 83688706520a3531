// The start-up machine report on fixture trees and a fake CPUID: CPU model,
// NUMA nodes, cores, SIMD table, virtualisation, and the small helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <sys/stat.h>
#include <utility>

#include "options.h"
#include "platform.h"
#include "run_process.h"
#include "shell.h"
#include "sysinfo.h"

namespace {
// CPUID answers for the tests, keyed by leaf and subleaf. Tests fill the map, and the fixture
// clears it before each test.
std::map<std::pair<uint32_t, uint32_t>, cpuid_regs> fake_leaves;

// A leaf that is not in the map reads as all-zero registers.
cpuid_regs fake_cpuid(uint32_t leaf, uint32_t subleaf)
{
    auto it = fake_leaves.find({leaf, subleaf});
    return it == fake_leaves.end() ? cpuid_regs{} : it->second;
}

// Registers b, c, d holding a 12-character signature, as CPUID returns it.
cpuid_regs signature_regs(uint32_t eax, const char (&text)[13])
{
    // Bytes 0-3 of the text go to ebx, 4-7 to ecx and 8-11 to edx, so "TCGTCGTCGTCG" becomes
    // "TCGT", "CGTC", "GTCG". The terminating NUL is not copied.
    cpuid_regs r{eax, 0, 0, 0};
    memcpy(&r.ebx, text, 4);
    memcpy(&r.ecx, text + 4, 4);
    memcpy(&r.edx, text + 8, 4);
    return r;
}

// Each test gets a fresh root with the /proc and DMI directories, the fake CPUID, and colour off.
// TearDown puts back the real root and CPUID, so tests outside the fixture see the real machine.
class sysinfo_report : public testing::Test {
protected:
    std::string root;

    void SetUp() override
    {
        root = make_temp_dir("sysinfo");
        // mkdir does not create parents, so parents come first.
        for (const char *dir : {"/proc", "/proc/scsi", "/sys", "/sys/class", "/sys/class/dmi", "/sys/class/dmi/id"})
            mkdir((root + dir).c_str(), 0700);
        platform_set_root(root.c_str());
        fake_leaves.clear();
        platform_set_cpuid(fake_cpuid);
        opt_no_color = true;
    }
    void TearDown() override
    {
        platform_set_root(nullptr);
        platform_set_cpuid(nullptr);
        opt_no_color = false;
    }
    // system_path is the absolute path as the code under test names it; the file is placed under
    // the fixture root.
    void put(const char *system_path, const std::string &text) { write_file(root + system_path, text); }

    // Returns what f printed. gtest allows only one stdout capture at a time, so f must not
    // capture stdout itself.
    template <typename F> static std::string logged(F f)
    {
        testing::internal::CaptureStdout();
        f();
        return testing::internal::GetCapturedStdout();
    }
};

// Two processor blocks, each ending in a blank line, with different model names so a test can tell
// which block was printed.
const char *const two_models =
    "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: First Model\n\n"
    "processor\t: 1\nvendor_id\t: AuthenticAMD\nmodel name\t: Second Model 3000\n\n";
}  // namespace

TEST(contains_nocase, cases)
{
    // The expectations: matching ignores case, an empty needle matches any non-null text, and a
    // null on either side gives false.
    struct { const char *hay, *needle; bool expected; } cases[] = {
        {"VMware Virtual Platform", "vmware", true}, {"KVMKVMKVM", "kvm", true}, {"kvm", "KVM", true},
        {"Microsoft Hv", "hyperv", false},           {"", "x", false},           {"abc", "", true},
        {nullptr, "x", false},                       {"x", nullptr, false},
    };
    for (auto &c : cases)
        EXPECT_EQ(contains_nocase(c.hay, c.needle), c.expected)
            << (c.hay ? c.hay : "NULL") << " / " << (c.needle ? c.needle : "NULL");
}

TEST_F(sysinfo_report, meminfo_value_reads_the_first_line_of_the_key)
{
    put("/proc/meminfo", "MemTotal:       16000000 kB\nMemFree:         1234 kB\nMemAvailable:   98765 kB\n"
                         "HugePages_Total:    ??\nHugePages_Free:       30\n");
    EXPECT_EQ(meminfo_value("MemAvailable"), 98765);
    EXPECT_EQ(meminfo_value("MemFree"), 1234);
    EXPECT_EQ(meminfo_value("HugePages_Free"), 30);
    EXPECT_EQ(meminfo_value("HugePages_Total"), -1);   // present but unreadable
    EXPECT_EQ(meminfo_value("Hugepagesize"), -1);      // absent
    // "Mem" begins MemTotal, MemFree and MemAvailable, yet gives -1: only a whole key followed by
    // a colon matches.
    EXPECT_EQ(meminfo_value("Mem"), -1);               // prefix of a key, no colon after it
    unlink((root + "/proc/meminfo").c_str());
    EXPECT_EQ(meminfo_value("MemFree"), -1);
}

TEST_F(sysinfo_report, cpu_model_of_the_named_cpu_only)
{
    put("/proc/cpuinfo", two_models);
    // CPU 7 is beyond the two processors in the file, so nothing is printed.
    EXPECT_NE(logged([] { log_cpu_model(1); }).find("CPU 1 Model: Second Model 3000\n"), std::string::npos);
    std::string first = logged([] { log_cpu_model(0); });
    EXPECT_NE(first.find("CPU 0 Model: First Model\n"), std::string::npos);
    EXPECT_EQ(first.find("Second"), std::string::npos);
    EXPECT_EQ(logged([] { log_cpu_model(7); }), "");
}

TEST_F(sysinfo_report, missing_cpuinfo_prints_fopen_error_only)
{
    // With no /proc/cpuinfo, stdout stays empty. rfind at 0 checks that stderr starts with the
    // perror line, and find from 1 checks that a second one follows.
    testing::internal::CaptureStderr();
    std::string out = logged([] {
        log_cpu_model(0);
        sysinfo_report_cores();
    });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err.rfind("fopen: ", 0), 0u) << err;
    EXPECT_NE(err.find("fopen: ", 1), std::string::npos) << "one perror line from each report";
}

TEST_F(sysinfo_report, numa_report)
{
    put("/proc/cpuinfo", two_models);
    // The first argument is the highest node number. -1 means no NUMA nodes, and CPU 0's model is
    // still printed.
    std::string none = logged([] { sysinfo_report_numa_nodes(-1, [](int) { return 0; }); });
    EXPECT_EQ(none.find("NUMA"), std::string::npos);
    EXPECT_NE(none.find("CPU 0 Model: First Model"), std::string::npos);

    // Node 1 holds CPU 1 onwards; node 2 has no CPUs and logs nothing.
    std::string three = logged([] { sysinfo_report_numa_nodes(2, [](int n) { return n < 2 ? n : -1; }); });
    size_t at = 0;
    // Each line is searched for after the previous one, so the node and model lines must
    // interleave in this order.
    for (const char *line : {"System has 3 NUMA node(s)", "NUMA node 0 contains CPU 0", "CPU 0 Model: First Model",
                             "NUMA node 1 contains CPU 1", "CPU 1 Model: Second Model 3000"}) {
        at = three.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << three;
    }
    EXPECT_EQ(three.find("NUMA node 2"), std::string::npos);
}

TEST_F(sysinfo_report, physical_cores_are_distinct_socket_core_pairs)
{
    // The expected figures count distinct (physical id, core id) pairs as cores and processor
    // lines as threads. In the first case, processors on core ids 0, 1, 0, 1 of socket 0 give 2
    // cores and 4 threads.
    struct { const char *cpuinfo; int cores, threads; } cases[] = {
        // Two hyper-threads on each of two cores.
        {"processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\n\nprocessor\t: 1\nphysical id\t: 0\ncore id\t\t: 1\n\n"
         "processor\t: 2\nphysical id\t: 0\ncore id\t\t: 0\n\nprocessor\t: 3\nphysical id\t: 0\ncore id\t\t: 1\n",
         2, 4},
        // The same core id on two sockets is two cores.
        {"processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\n\nprocessor\t: 1\nphysical id\t: 1\ncore id\t\t: 0\n", 2,
         2},
        // A core id before any physical id is not counted.
        {"processor\t: 0\ncore id\t\t: 0\nphysical id\t: 0\n", 0, 1},
    };
    for (auto &c : cases) {
        put("/proc/cpuinfo", c.cpuinfo);
        std::string out = logged([] { sysinfo_report_cores(); });
        EXPECT_NE(out.find("Physical cores: " + std::to_string(c.cores) + "\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Logical threads: " + std::to_string(c.threads) + "\n"), std::string::npos) << out;
    }
    // A real guest's file, whose flags lines run past 255 characters.
    write_file(root + "/proc/cpuinfo", read_file(std::string(TARVIC_TEST_DIR) + "/fixtures/cpuinfo_epyc_2cpu.txt"));
    std::string out = logged([] { sysinfo_report_cores(); });
    EXPECT_NE(out.find("Physical cores: 2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Logical threads: 2\n"), std::string::npos) << out;
}

TEST_F(sysinfo_report, simd_table_shows_each_feature_bit)
{
    // Leaf 0 reports 0xd as the highest leaf, which is above 7, so leaf 7 may be read.
    fake_leaves[{0, 0}] = {0xd, 0, 0, 0};
    fake_leaves[{1, 0}] = {0, 0, (1u << 0) | (1u << 19) | (1u << 28), (1u << 25)};   // SSE3 SSE4.1 AVX; SSE
    fake_leaves[{7, 0}] = {0, (1u << 5) | (1u << 31), 0, 0};                          // AVX2 AVX512VL
    // This CPU lacks much of what CPU mining needs: the GPU build shows the
    // table without refusing it.
    gpu_build = true;
    // gpu_build is reset before the expectations, so a failing one cannot leave it set for other
    // tests.
    std::string out = logged([] { sysinfo_check_simd(); });
    gpu_build = false;
    const char *yes = "YES", *no = "NO";   // colour off: no escape codes
    // Features whose bits the fake leaves clear must appear as NO, not be left out.
    std::string sse = std::string("  SSE: ") + yes + " SSE2: " + no + " SSE3: " + yes + " SSSE3: " + no +
                      " SSE4.1: " + yes + " SSE4.2: " + no + "\n";
    std::string avx = std::string("  AVX: ") + yes + " AVX2: " + yes + " AVX512F: " + no + " AVX512DQ: " + no +
                      " AVX512VL: " + yes + "\n";
    EXPECT_NE(out.find("SIMD Capabilities:\n"), std::string::npos) << out;
    EXPECT_NE(out.find(sse), std::string::npos) << out;
    EXPECT_NE(out.find(avx), std::string::npos) << out;
}

TEST_F(sysinfo_report, leaf_7_is_not_read_above_the_highest_leaf)
{
    // A CPU whose highest leaf is 5 answers leaf 7 with leaf 5's bits.
    fake_leaves[{0, 0}] = {5, 0, 0, 0};
    fake_leaves[{1, 0}] = {0, 0, 1u << 19, 0};
    fake_leaves[{7, 0}] = {0, 0xffffffff, 0, 0};
    // gpu_build is false here, so the check must end the process with status 1. EXPECT_EXIT runs
    // it in a child process, and the empty pattern accepts any error text.
    EXPECT_EXIT(sysinfo_check_simd(), testing::ExitedWithCode(1), "");
}

TEST_F(sysinfo_report, virtualisation_sources_in_order)
{
    const std::string metal = "No virtualization detected - running on metal :)";
    const std::string virt = "Virtualization detected, hashrate may suffer: ";
    // The cases pin the order of the sources. The CPUID hypervisor leaf is checked before any
    // file, and product_name before sys_vendor. An empty product_name is passed over, and
    // /proc/cpuinfo decides only when the other files say nothing. An unrecognised signature, such
    // as TCGTCGTCGTCG, is printed as it stands.
    struct vcase {
        const char *what;
        cpuid_regs hv_leaf;    // eax 0: no hypervisor bit
        std::map<std::string, std::string> files;
        std::string expected;
    } cases[] = {
        {"kvm signature", signature_regs(0x40000001, "KVMKVMKVM\0\0\0"), {}, virt + "kvm"},
        {"qemu emulator signature", signature_regs(0x40000001, "TCGTCGTCGTCG"), {}, virt + "TCGTCGTCGTCG"},
        {"hyper-v", signature_regs(0x40000006, "Microsoft Hv"), {}, virt + "hyper-v"},
        {"hypervisor bit without leaves", signature_regs(0x0, "VMwareVMware"), {}, virt + "hypervisor-present"},
        {"hypervisor bit wins over files", signature_regs(0x40000001, "KVMKVMKVM\0\0\0"),
         {{"/sys/class/dmi/id/product_name", "VMware7,1\n"}}, virt + "kvm"},
        {"dmi product", {}, {{"/sys/class/dmi/id/product_name", "VMware Virtual Platform\n"}}, virt + "vmware"},
        {"dmi vendor after a plain product", {},
         {{"/sys/class/dmi/id/product_name", "ProLiant\n"}, {"/sys/class/dmi/id/sys_vendor", "QEMU\n"}},
         virt + "kvm/qemu"},
        {"empty product passes on", {},
         {{"/sys/class/dmi/id/product_name", "\n"}, {"/proc/scsi/scsi", "Vendor: VirtualBox Model: HARDDISK\n"}},
         virt + "virtualbox"},
        {"cpuinfo with the hypervisor flag", {}, {{"/proc/cpuinfo", "flags\t\t: fpu hypervisor sse\n"}},
         virt + "unknown-hypervisor"},
        {"cpuinfo naming kvm", {}, {{"/proc/cpuinfo", "flags : hypervisor\nmodel name : QEMU Virtual CPU\n"}},
         virt + "kvm/qemu"},
        {"bare metal", {}, {{"/sys/class/dmi/id/product_name", "ProLiant DL380\n"},
                            {"/proc/cpuinfo", "flags : fpu sse\n"}}, metal},
        {"nothing readable", {}, {}, metal},
    };
    for (auto &c : cases) {
        // All cases share one root, so the previous case's files are removed first; unlinking a
        // missing file simply fails.
        for (const char *f : {"/sys/class/dmi/id/product_name", "/sys/class/dmi/id/sys_vendor", "/proc/scsi/scsi",
                              "/proc/cpuinfo"})
            unlink((root + f).c_str());
        for (auto &[path, text] : c.files)
            put(path.c_str(), text);
        fake_leaves.clear();
        fake_leaves[{0, 0}] = {0xd, 0, 0, 0};
        // The test goes by eax or ebx, not by the struct's comment. The "without leaves" case has
        // eax 0 but a signature, so it still gets the hypervisor bit in leaf 1 ecx. Cases given {}
        // keep that bit clear and leaf 0x40000000 absent.
        if (c.hv_leaf.eax != 0 || c.hv_leaf.ebx != 0) {
            fake_leaves[{1, 0}] = {0, 0, 1u << 31, 0};
            fake_leaves[{0x40000000, 0}] = c.hv_leaf;
        }
        std::string out = logged([] { sysinfo_report_virtualisation(); });
        // The trailing newline stops "kvm" from matching the start of "kvm/qemu".
        EXPECT_NE(out.find(c.expected + "\n"), std::string::npos) << c.what << ": " << out;
    }
}

TEST_F(sysinfo_report, real_guest_cpuinfo_without_dmi_is_an_unknown_hypervisor)
{
    // With no DMI or SCSI files, only this real guest's cpuinfo can reveal the hypervisor.
    write_file(root + "/proc/cpuinfo", read_file(std::string(TARVIC_TEST_DIR) + "/fixtures/cpuinfo_epyc_2cpu.txt"));
    std::string out = logged([] { sysinfo_report_virtualisation(); });
    EXPECT_NE(out.find("Virtualization detected, hashrate may suffer: unknown-hypervisor\n"), std::string::npos) << out;
}

TEST(print_cputest_banner, heading_and_two_empty_lines)
{
    // The banner is checked both plain and in colour, where the heading is wrapped in an escape
    // sequence and a reset.
    for (bool plain : {false, true}) {
        opt_no_color = plain;
        testing::internal::CaptureStdout();
        print_cputest_banner();
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  plain ? "CPU HASH ON EMPTY BUFFER RESULTS:\n\n\n"
                        : "\x1b[01;37mCPU HASH ON EMPTY BUFFER RESULTS:\x1b[0m\n\n\n");
    }
    // Turning colour back on after the loop returns opt_no_color to its default for the tests that
    // follow.
    opt_no_color = false;
}
