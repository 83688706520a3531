// Placeholders until the miner threads and the sensors thread land: they end at once.
#include "miner.h"
#include "thread_info.h"

void *miner_thread(void *arg)
{
    thread_queue_freeze(static_cast<thread_info *>(arg)->queue);
    return nullptr;
}
void *sensors_thread(void *) { return nullptr; }
