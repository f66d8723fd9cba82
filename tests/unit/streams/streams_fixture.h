// A whole runtime over a static heap, and running small Python sources in __main__'s globals.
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
#include "runtime_fixture.h"

namespace streamtest {

class RuntimeTest : public testrt::RuntimeTest {
 protected:
  RuntimeTest() : testrt::RuntimeTest({.heap_bytes = 256 * 1024, .pystack_bytes = 8192, .runtime = true}) {}
};

// exec runs a source; global and set_global reach __main__'s names; os_errno is the
// errno of an OSError, or -1 for anything else.
using testrt::catch_raise;
using testrt::exec;
using testrt::global;
using testrt::os_errno;
using testrt::set_global;

}  // namespace streamtest
