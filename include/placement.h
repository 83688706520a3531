// Placement of miner thread i: its CPU, the binding to it and its priority.
#pragma once
#include <vector>

int placement_cpu_non_numa(int x, int cpus, int slots_total);
int placement_cpu_numa(int x, int cpus, int slots_total, const std::vector<std::vector<int>> &node_cpus);
// GPU build: the CPU of control thread i of n, on the last ceil(n / 8) CPUs
// (at most all of them), reserved for feeding the GPUs.
int placement_cpu_gpu(int i, int n, int cpus);
int placement_nice_value(int priority, bool benchmark);
void miner_bind_thread(int i);
void miner_set_priority(int i);
