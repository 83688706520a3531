// Placeholders until dev-fee mining lands: the threads end at once.
#include "devfee.h"

char devfee_user[256];
void build_devfee_user() {}
void *devfee_stratum_thread_hoo(void *) { return nullptr; }

