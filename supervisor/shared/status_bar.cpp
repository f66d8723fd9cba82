// Least body until the console-routing and status work replaces it: no status line yet.
#include "supervisor/shared/status_bar.h"

void supervisor_status_bar_init(void) {}
void supervisor_status_bar_suspend(void) {}
void supervisor_status_bar_resume(void) {}
void supervisor_status_bar_update(void) {}
void supervisor_status_bar_request_update(bool force_dirty) { (void)force_dirty; }
