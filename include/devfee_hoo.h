// Hoosat dev-fee stratum thread (devfee_hoo.cpp).
#pragma once

void *devfee_stratum_thread_hoo(void *arg);
// The dev-fee job last put into shared_work in switch mode (this thread only).
extern char devfee_last_job_id[64];
