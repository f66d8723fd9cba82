// Building and tearing down the Python runtime state of one run.
#pragma once

// Over a heap and Python stack that are already set up: interned strings, module table,
// pre-built exceptions.
void zv_init(void);
void zv_deinit(void);
