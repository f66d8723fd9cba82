// Work queued to run on the main thread at safe points.
#pragma once

void background_callback_run_all(void);
// End of a run: drop every queued callback (they may point into the heap).
void background_callback_reset(void);
