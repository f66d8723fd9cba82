// I2S output, as far as the supervisor needs it between runs.
#pragma once

// Stops the board's I2S output.
void i2sout_reset(void);
