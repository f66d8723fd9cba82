// Pin claims as the supervisor resets them.
#pragma once

// Releases every pin claimed during a run (never-reset pins excepted).
void reset_all_pins(void);
