// The Bluetooth adapter's life cycle around runs.
#pragma once

void bleio_reset(void);       // between runs: adapter back to its idle state
void bleio_user_reset(void);  // end of a run: drop what user code started
