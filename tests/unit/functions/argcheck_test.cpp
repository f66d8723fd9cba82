// Argument checks of built-in functions: signature counts, descriptor parsing and the
// validators, each error checked for its exception type and the names it reports.
#include <gtest/gtest.h>
#include <sim/faults.h>

#include <cmath>
#include <cstring>
#include <string>

#include "py/argcheck.h"
#include "py/gc.h"
#include "py/nlr.h"
#include "py/objfun.h"
#include "py/pystack.h"
#include "py/qstr.h"
#include "py/runtime_raise.h"
#include "py/stackctrl.h"
#include "py/state.h"
#include "runtime_fixture.h"

namespace {

// Calls the argument checkers directly and compares each exception's type and text with what the
// caller of a built-in should see. Every check goes through run, which turns a raise into an
// Outcome, so one test body can go through many failing calls. Rows of a table drive the signature
// counts and the parse errors, while the validators are called one by one. Parsing takes its
// descriptors from descriptors() and its keyword keys from q, and both intern names through the
// same qstr lookup.
class ArgTest : public testrt::RuntimeTest {
 protected:
  ArgTest() : RuntimeTest({.heap_bytes = 256 * 1024, .pystack_bytes = 4096}) {}
};

// After a normal return type is null and text is empty. Tests stream text into their expectations,
// so an unexpected exception is printed with the failure.
struct Outcome {
  const zv_obj_type_t *type = nullptr;  // null: no exception
  std::string text;                     // the exception as "Type: message"
};

// nlr_push returns 0 on the direct path. A raise inside f comes back through the same call with a
// non-zero result and the exception in nlr.ret_val. The rest of f is then skipped without C++
// unwinding, so f should own nothing that needs a destructor.
template <typename F>
Outcome run(F f) {
  Outcome out;
  nlr_buf_t nlr;
  if (nlr_push(&nlr) == 0) {
    f();
    // Needed only after a normal return: without it the handler chain would still point at this
    // frame once run has returned.
    nlr_pop();
  } else {
    zv_obj_t exc = static_cast<zv_obj_t>(nlr.ret_val);
    out.type = zv_obj_get_type(exc);
    out.text = testrt::exc_text(exc);
  }
  return out;
}

zv_obj_t q(const char *s) { return zv_obj_new_qstr(qstr_from_str(s)); }

TEST_F(ArgTest, SignatureCounts) {
  struct Case {
    size_t n_args, n_kw;
    uint32_t n_min, n_max;
    bool takes_kw;
    bool ok;
    // Part of the message that a failing row must contain; rows with ok set do not look at it.
    const char *fragment;
  } cases[] = {
      {1, 0, 1, 2, false, true, ""},
      {2, 0, 1, 2, false, true, ""},
      {3, 0, 1, 2, false, false, "at most 2 arguments, got 3"},
      {0, 0, 1, 2, false, false, "missing 1 required"},
      {1, 1, 1, 2, false, false, "keyword arguments"},
      {1, 1, 1, 2, true, true, ""},
      {2, 0, 3, 3, false, false, "takes 3 positional arguments but 2 were given"},
      {4, 0, 3, 3, false, false, "takes 3 positional arguments but 4 were given"},
      {3, 0, 3, 3, false, true, ""},
      {1000, 0, 0, ZV_OBJ_FUN_ARGS_MAX, false, true, ""},
  };
  for (const Case &c : cases) {
    // The limits are packed into one word. Differing limits (1 to 2) word the error as a bound,
    // "at most 2 arguments, got 3", while equal ones (3 and 3) give the exact count.
    uint32_t sig = zv_obj_fun_make_sig(c.n_min, c.n_max, c.takes_kw);
    Outcome o = run([&] { zv_arg_check_num_sig(c.n_args, c.n_kw, sig); });
    SCOPED_TRACE(std::to_string(c.n_args) + " args, " + std::to_string(c.n_kw) + " kw");
    if (c.ok) {
      EXPECT_EQ(o.type, nullptr) << o.text;
    } else {
      EXPECT_EQ(o.type, &zv_type_TypeError) << o.text;
      EXPECT_NE(o.text.find(c.fragment), std::string::npos) << o.text;
    }
  }
}

// Descriptors for f(a, b=7, *, flag=False, obj=None) with a required.
const zv_arg_t *descriptors() {
  // Static storage lets the returned pointer outlive the call. The entries are assigned on each
  // call so that the names are interned in the runtime of the running test.
  static zv_arg_t allowed[4];
  allowed[0] = {uint16_t(qstr_from_str("a")), ZV_ARG_INT | ZV_ARG_REQUIRED, {.u_int = 0}};
  allowed[1] = {uint16_t(qstr_from_str("b")), ZV_ARG_INT, {.u_int = 7}};
  // The default goes into the union member that matches the type flag, here u_bool.
  allowed[2] = {uint16_t(qstr_from_str("flag")), ZV_ARG_BOOL | ZV_ARG_KW_ONLY, {.u_bool = false}};
  allowed[3] = {uint16_t(qstr_from_str("obj")), ZV_ARG_OBJ | ZV_ARG_KW_ONLY, {.u_obj = zv_const_none}};
  return allowed;
}

TEST_F(ArgTest, ParseAllConvertsAndDefaults) {
  const zv_arg_t *allowed = descriptors();
  zv_arg_val_t vals[4];
  // Positionals come first, then key and value pairs: 1 + 2 * 2 = 5 entries.
  zv_obj_t args[] = {zv_obj_new_small_int(5), q("flag"), zv_obj_new_small_int(3), q("obj"), zv_const_true};
  Outcome o = run([&] { zv_arg_parse_all_kw_array(1, 2, args, 4, allowed, vals); });
  ASSERT_EQ(o.type, nullptr) << o.text;
  EXPECT_EQ(vals[0].u_int, 5);
  EXPECT_EQ(vals[1].u_int, 7);  // raw default
  EXPECT_TRUE(vals[2].u_bool);  // truth of 3
  EXPECT_EQ(vals[3].u_obj, zv_const_true);

  // Keywords may come in any order, but vals follows the descriptors: a lands in vals[0] although
  // b is passed first.
  zv_obj_t only_kw[] = {q("b"), zv_obj_new_small_int(-2), q("a"), zv_obj_new_small_int(1)};
  o = run([&] { zv_arg_parse_all_kw_array(0, 2, only_kw, 4, allowed, vals); });
  ASSERT_EQ(o.type, nullptr) << o.text;
  EXPECT_EQ(vals[0].u_int, 1);
  EXPECT_EQ(vals[1].u_int, -2);
  // vals still held true from the first call, so this also shows that defaults overwrite old
  // contents.
  EXPECT_FALSE(vals[2].u_bool);
  EXPECT_EQ(vals[3].u_obj, zv_const_none);
}

TEST_F(ArgTest, ParseAllErrors) {
  const zv_arg_t *allowed = descriptors();
  zv_arg_val_t vals[4];
  struct Case {
    const char *what;
    size_t n_pos, n_kw;
    zv_obj_t args[6];
    const char *fragment;
  } cases[] = {
      {"required missing", 0, 1, {q("b"), zv_obj_new_small_int(1)}, "'a'"},
      {"positional for keyword-only", 3, 0, {zv_obj_new_small_int(1), zv_obj_new_small_int(2), zv_const_true},
          "extra positional"},
      {"too many positionals", 5, 0, {zv_obj_new_small_int(1), zv_obj_new_small_int(2), zv_const_true,
          zv_const_true, zv_const_true}, "extra positional"},
      {"unknown keyword", 1, 1, {zv_obj_new_small_int(1), q("zzz"), zv_obj_new_small_int(1)}, "'zzz'"},
      // a keyword naming an argument already given positionally is reported as unexpected
      {"keyword already positional", 1, 1, {zv_obj_new_small_int(1), q("a"), zv_obj_new_small_int(2)}, "'a'"},
      {"int expected", 1, 0, {q("not an int")}, ""},
  };
  // Three positionals fit the four descriptors but reach flag, which is keyword-only; five exceed
  // the table as well. Both must give the same error.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = run([&] { zv_arg_parse_all_kw_array(c.n_pos, c.n_kw, c.args, 4, allowed, vals); });
    EXPECT_EQ(o.type, &zv_type_TypeError) << o.text;
    EXPECT_NE(o.text.find(c.fragment), std::string::npos) << o.text;
  }
}

TEST_F(ArgTest, Validators) {
  qstr name = qstr_from_str("level");
  // The inner expectation checks that the value is handed back, the outer one that nothing was
  // raised. Both ends of the range are allowed, so 5 passes for 0 to 5 and 6 fails below.
  EXPECT_EQ(run([&] { EXPECT_EQ(zv_arg_validate_int_range(5, 0, 5, name), 5); }).type, nullptr);
  Outcome o = run([&] { zv_arg_validate_int_range(6, 0, 5, name); });
  EXPECT_EQ(o.type, &zv_type_ValueError);
  EXPECT_NE(o.text.find("level"), std::string::npos) << o.text;
  EXPECT_EQ(run([&] { zv_arg_validate_int_min(-1, 0, name); }).type, &zv_type_ValueError);
  // An index out of range is an IndexError, unlike the ValueError of the other range checks.
  EXPECT_EQ(run([&] { zv_arg_validate_index_range(9, 0, 8, name); }).type, &zv_type_IndexError);
  EXPECT_EQ(run([&] { zv_arg_validate_length(3, 4, name); }).type, &zv_type_ValueError);
  EXPECT_EQ(run([&] { zv_arg_validate_length_range(4, 1, 4, name); }).type, nullptr);
  EXPECT_EQ(run([&] { zv_arg_validate_length_max(5, 4, name); }).type, &zv_type_ValueError);
  EXPECT_EQ(run([&] { zv_arg_validate_length_min(0, 1, name); }).type, &zv_type_ValueError);
  EXPECT_EQ(run([&] { zv_arg_validate_type(zv_obj_new_small_int(1), &zv_type_str, name); }).type,
            &zv_type_TypeError);
  EXPECT_EQ(run([&] { zv_arg_validate_type_or_none(zv_const_none, &zv_type_str, name); }).type, nullptr);
  // A bool counts as an int, so True gives 1, but a float is refused even though it is a number.
  EXPECT_EQ(run([&] { EXPECT_EQ(zv_arg_validate_type_int(zv_const_true, name), 1); }).type, nullptr);
  EXPECT_EQ(run([&] { zv_arg_validate_type_int(zv_obj_new_float(1.5f), name); }).type, &zv_type_TypeError);
  EXPECT_EQ(run([&] { EXPECT_EQ(zv_arg_validate_type_float(zv_obj_new_small_int(3), name), 3.0f); }).type,
            nullptr);
  // NaN is outside every range
  EXPECT_EQ(run([&] { zv_arg_validate_float_range(NAN, 0, 10, name); }).type, &zv_type_ValueError);
  EXPECT_EQ(run([&] { zv_arg_validate_obj_float_range(zv_obj_new_float(10.5f), 0, 10, name); }).type,
            &zv_type_ValueError);
  // ZV_OBJ_NULL stands for an argument that was not given, so the default 2.5 comes back.
  EXPECT_EQ(run([&] { EXPECT_EQ(zv_arg_validate_obj_float_non_negative(ZV_OBJ_NULL, 2.5f, name), 2.5f); }).type,
            nullptr);
  EXPECT_EQ(run([&] { zv_arg_validate_obj_float_non_negative(zv_obj_new_float(-0.5f), 1, name); }).type,
            &zv_type_ValueError);
  EXPECT_EQ(run([&] { zv_arg_error_invalid(name); }).type, &zv_type_ValueError);
  EXPECT_EQ(run([] { zv_arg_error_unimpl_kw(); }).type, &zv_type_NotImplementedError);
}

}  // namespace
