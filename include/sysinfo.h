// Start-up report of the machine, SIMD requirement and memory checks.
#pragma once

void log_cpu_model(int cpu);
bool contains_nocase(const char *haystack, const char *needle);
long meminfo_value(const char *key);
void print_cputest_banner();

void sysinfo_report_numa();
void sysinfo_report_cores();
void sysinfo_check_simd();           // exits 1 without SSE4.1 or AVX2 (not in the GPU build)
void sysinfo_report_virtualisation();
void xelis_memory_check();

// Register tuning (AMD Zen) with --use-msr.
void msr_tune();
