// Least body until the background-work work replaces it: nothing queues work yet.
#include "supervisor/shared/background_callback.h"

#include "supervisor/shared/filesystem.h"

// The drive's timed write-out is the one background job so far.
void background_callback_run_all(void) { filesystem_background(); }
void background_callback_reset(void) {}
