// Displays as the supervisor sees them around runs.
#pragma once

#include <cstdint>

void common_hal_displayio_auto_primary_display(void);
// Moves displays that must outlive the run off the heap; releases the others.
void reset_displays(void);
// Milliseconds until the next e-paper refresh is due, 0 when none.
uint32_t maybe_refresh_epaperdisplay(void);
