// A runtime over a static heap, and running small Python sources in __main__'s globals.
#pragma once

#include <gtest/gtest.h>
#include <sim/faults.h>

#include <cstring>

#include "py/compile.h"
#include "py/emitglue.h"
#include "py/gc.h"
#include "py/lexer.h"
#include "py/nlr.h"
#include "py/parse.h"
#include "py/pystack.h"
#include "py/qstr.h"
#include "py/runtime.h"
#include "py/stackctrl.h"
#include "py/state.h"

namespace streamtest {

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

template <typename F>
zv_obj_t catch_raise(F&& fn) {
  nlr_buf_t nlr;
  if (nlr_push(&nlr) == 0) {
    fn();
    nlr_pop();
    return ZV_OBJ_NULL;
  }
  return static_cast<zv_obj_t>(nlr.ret_val);
}

// Runs src; the exception it raised, or null.
zv_obj_t exec(const char* src);
zv_obj_t global(const char* name);
void set_global(const char* name, zv_obj_t value);
// The errno of an OSError, or -1 for anything else.
int os_errno(zv_obj_t exc);

}  // namespace streamtest
