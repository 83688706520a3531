// Start-up report of the machine, SIMD requirement and memory checks.
#pragma once

void log_cpu_model(int cpu);
bool contains_nocase(const char *haystack, const char *needle);
long meminfo_value(const char *key);   // kB, or -1

void sysinfo_report_numa();
// The same report from any NUMA source: max_node < 0 means no NUMA;
// first_cpu gives a node's lowest CPU or -1 when it has none.
void sysinfo_report_numa_nodes(int max_node, int (*first_cpu)(int node));
void sysinfo_report_cores();
void sysinfo_check_simd();           // exits 1 without SSE4.1, AVX2 or the rest of x86-64-v3 and AES (not in the GPU build)
void sysinfo_report_virtualisation();
void xelis_memory_check();

// Register tuning (AMD Zen) with --use-msr. The orderly stop undoes it with
// msr_restore_if_tuned (app.h).
void msr_tune();
