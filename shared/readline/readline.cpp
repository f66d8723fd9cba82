// Least body until the REPL and line-editor work replaces it: no history is kept yet.
#include "shared/readline/readline.h"

void readline_init0(void) {}
