// Placeholders for what the rolling report uses before its owners land: the
// scaling step, the own DNS resolver and the dev-fee user-share counter.
#include <atomic>
#include <cstdint>
#include <string>

#include "devfee.h"
#include "dns.h"
#include "miner.h"

void dynamic_scaling_step(double) {}

