// Least body until the background-work work replaces it: nothing queues work yet.
#include "supervisor/shared/background_callback.h"

void background_callback_run_all(void) {}
void background_callback_reset(void) {}
