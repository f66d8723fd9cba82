// A byte view of a C buffer handed to Python code for one call: usable during the call,
// and after its release neither it nor any view made from it reaches the buffer again.
#include <cstring>

#include "py/objarray.h"
#include "streams_fixture.h"

namespace {

using streamtest::catch_raise;
using streamtest::exec;
using streamtest::global;
using FixedView = streamtest::RuntimeTest;

bool is_value_error(zv_obj_t exc) { return exc != ZV_OBJ_NULL && zv_obj_exception_match(exc, &zv_type_ValueError); }

TEST_F(FixedView, PythonReadsAndWritesDuringTheCall) {
  uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(exec("def f(v):\n"
                 "    global seen, n\n"
                 "    n = len(v)\n"
                 "    seen = v[0] + v[7]\n"
                 "    v[1] = 200\n"
                 "    v[-1] = 99\n"),
            ZV_OBJ_NULL);
  zv_obj_t view = zv_obj_memoryview_new_fixed(block, sizeof(block), true);
  ASSERT_EQ(catch_raise([&] { zv_call_function_1(global("f"), view); }), ZV_OBJ_NULL);
  zv_obj_memoryview_release(view);
  EXPECT_EQ(zv_obj_small_int_value(global("n")), 8);
  EXPECT_EQ(zv_obj_small_int_value(global("seen")), 9);
  EXPECT_EQ(block[1], 200);
  EXPECT_EQ(block[7], 99);
  EXPECT_EQ(block[0], 1);
}

TEST_F(FixedView, ReadOnlyViewRefusesWrites) {
  uint8_t block[4] = {9, 9, 9, 9};
  ASSERT_EQ(exec("def f(v):\n    v[0] = 1\n"), ZV_OBJ_NULL);
  zv_obj_t view = zv_obj_memoryview_new_fixed(block, sizeof(block), false);
  zv_obj_t exc = catch_raise([&] { zv_call_function_1(global("f"), view); });
  zv_obj_memoryview_release(view);
  ASSERT_NE(exc, ZV_OBJ_NULL);
  EXPECT_TRUE(zv_obj_exception_match(exc, &zv_type_TypeError));
  EXPECT_EQ(block[0], 9);
  zv_buffer_info_t info;
  EXPECT_FALSE(zv_get_buffer(zv_obj_memoryview_new_fixed(block, 4, false), &info, ZV_BUFFER_WRITE));
}

// Python keeps the view and views made from it; after the release every way in fails
// and the C buffer (reused by its owner meanwhile) is never touched.
TEST_F(FixedView, KeptViewsFailAfterRelease) {
  uint8_t block[16];
  std::memset(block, 0x5a, sizeof(block));
  ASSERT_EQ(exec("def keep(v):\n"
                 "    global kept, copy\n"
                 "    kept = v\n"
                 "    copy = memoryview(v)\n"),
            ZV_OBJ_NULL);
  zv_obj_t view = zv_obj_memoryview_new_fixed(block, sizeof(block), true);
  ASSERT_EQ(catch_raise([&] { zv_call_function_1(global("keep"), view); }), ZV_OBJ_NULL);
  zv_obj_memoryview_release(view);
  std::memset(block, 0x11, sizeof(block));  // the owner's next use of its buffer

  const char* uses[] = {
      "kept[0]",           "kept[0] = 1",       "len(kept)",          "kept.tobytes()",
      "bytearray(kept)",   "memoryview(kept)",   "copy[3] = 7",
      "copy[0]",           "len(copy)",         "list(copy)",         "copy.tobytes()",
      "bytearray(b'x') + kept", "kept == b'\\x11'",
  };
  for (const char* use : uses) {
    zv_obj_t exc = exec(use);
    // Any failure is sound; a TypeError is what a call answers that cannot take a view.
    EXPECT_TRUE(is_value_error(exc) || (exc != ZV_OBJ_NULL && zv_obj_exception_match(exc, &zv_type_TypeError)))
        << use;
  }
  for (uint8_t b : block) {
    EXPECT_EQ(b, 0x11);
  }
  // The release is idempotent and does not disturb other views.
  zv_obj_memoryview_release(view);
  uint8_t other[2] = {4, 5};
  zv_obj_t fresh = zv_obj_memoryview_new_fixed(other, 2, true);
  EXPECT_EQ(zv_obj_small_int_value(zv_obj_subscr(fresh, zv_obj_new_small_int(1), ZV_OBJ_SENTINEL)), 5);
}

TEST_F(FixedView, ReleaseOnTheErrorPathStillCutsTheView) {
  uint8_t block[4] = {1, 2, 3, 4};
  ASSERT_EQ(exec("def bad(v):\n    global kept\n    kept = v\n    raise OSError(5)\n"), ZV_OBJ_NULL);
  zv_obj_t view = zv_obj_memoryview_new_fixed(block, sizeof(block), true);
  nlr_buf_t nlr;
  zv_obj_t exc = ZV_OBJ_NULL;
  if (nlr_push(&nlr) == 0) {
    zv_call_function_1(global("bad"), view);
    nlr_pop();
  } else {
    exc = static_cast<zv_obj_t>(nlr.ret_val);
  }
  zv_obj_memoryview_release(view);
  ASSERT_NE(exc, ZV_OBJ_NULL);
  EXPECT_TRUE(zv_obj_exception_match(exc, &zv_type_OSError));
  EXPECT_TRUE(is_value_error(exec("kept[0] = 9")));
  EXPECT_EQ(block[0], 1);
}

}  // namespace
