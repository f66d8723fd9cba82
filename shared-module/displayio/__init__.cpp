// Least body until the display work replaces it: this build drives no display.
#include "shared-module/displayio/__init__.h"

void common_hal_displayio_auto_primary_display(void) {}
void reset_displays(void) {}
uint32_t maybe_refresh_epaperdisplay(void) { return 0; }
