// Monitoring API.
#pragma once

void *api_thread(void *arg);
