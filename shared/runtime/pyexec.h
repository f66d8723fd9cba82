// Running files and the REPLs, and what a run's result says.
#pragma once

#include <cstdint>

#include "py/obj.h"

typedef enum {
  PYEXEC_MODE_FRIENDLY_REPL = 0,
  PYEXEC_MODE_RAW_REPL = 1,
} pyexec_mode_kind_t;

extern pyexec_mode_kind_t pyexec_mode_kind;

constexpr int PYEXEC_EXCEPTION = 0x001;
constexpr int PYEXEC_KEYBOARD_INTERRUPT = 0x082;  // 128 + SIGINT
constexpr int PYEXEC_FORCED_EXIT = 0x100;         // ORed with the SystemExit value
constexpr int PYEXEC_RELOAD = 0x800;

struct pyexec_result_t {
  int return_code;
  zv_obj_t exception;
  int exception_line;
  char exception_filename[33];
};

// Compiles and runs a file; false if it could not be run.
bool pyexec_file(const char* filename, pyexec_result_t* result);
int pyexec_friendly_repl(void);
int pyexec_raw_repl(void);

// The result code of a run ended by exc (a SystemExit keeps only the low 8 bits of its
// value, so no exit value can pass for the reload or forced-exit flags). Also records
// exc in result.
int pyexec_result_from_exception(zv_obj_t exc, pyexec_result_t* result);
