// Work I/O thread: sends found shares to the pool or node.
#pragma once

void *workio_thread(void *arg);
int workio_exit_code();   // the code main returns once the work I/O thread has ended
