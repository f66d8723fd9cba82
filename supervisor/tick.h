// Counted subscription to the supervisor's 1/1024 s tick.
#pragma once

void supervisor_enable_tick(void);
void supervisor_disable_tick(void);
