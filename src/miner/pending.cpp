// Placeholders until the sensors thread and the rolling report land.
#include "miner.h"

void *sensors_thread(void *) { return nullptr; }
void update_rolling_hashrate(int) {}
