// The REPL's line editor.
#pragma once

void readline_init0(void);  // start of a run: forget the history
