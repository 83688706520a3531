// Placeholders for parts of the shell not built yet: each is a no-op that
// its real implementation replaces.
#include "shell.h"
#include "sysinfo.h"

void log_cpu_model(int) {}
bool contains_nocase(const char *, const char *) { return false; }
long meminfo_value(const char *) { return -1; }
void print_cputest_banner() {}
void sysinfo_report_numa() {}
void sysinfo_report_cores() {}
void sysinfo_check_simd() {}
void sysinfo_report_virtualisation() {}
void xelis_memory_check() {}
void msr_tune() {}
void msr_restore_if_tuned() {}
