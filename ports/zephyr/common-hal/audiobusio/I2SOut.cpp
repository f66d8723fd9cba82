// Least body until the I2S output work replaces it: no output can be running yet.
#include "shared-bindings/audiobusio/I2SOut.h"

void i2sout_reset(void) {}
