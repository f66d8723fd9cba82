// Least body until the pins work replaces it: no pin can be claimed yet.
#include "shared-bindings/microcontroller/Pin.h"

void reset_all_pins(void) {}
