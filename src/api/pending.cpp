// Placeholder until the monitoring API lands: the thread ends at once.
#include "api.h"

void *api_thread(void *) { return nullptr; }
