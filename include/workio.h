// Work I/O thread: sends found shares to the pool or node.
#pragma once

void *workio_thread(void *arg);
int workio_exit_code();   // the code main returns once the work I/O thread has ended

struct work;
// Counts one share outcome and prints its line. accepted: 1 or 0; w: the
// share's record or nullptr; reason: the pool's or node's text or nullptr;
// devfee_side: 1 for a Hoohash dev-fee reply, else 0.
void share_result(int accepted, const work *w, const char *reason, int devfee_side);
