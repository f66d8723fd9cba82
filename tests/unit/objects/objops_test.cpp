// Type records and slots, the generic operations, printing and raising.
#include <cmath>
#include <cstring>

#include "objects_fixture.h"
#include "py/gc.h"
#include "py/malloc.h"
#include "py/stackctrl.h"
#include "py/state.h"

using namespace objtest;

namespace {

void test_print(const zv_print_t* print, zv_obj_t, zv_print_kind_t) { zv_print_str(print, "T"); }
// ZV_OBJ_NULL is how a unary_op slot says that it doesn't support the operation.
zv_obj_t test_unary(zv_unary_op_t, zv_obj_t) { return ZV_OBJ_NULL; }

// The leading qstr is what a protocol lookup is matched against: asking for read finds this
// record, asking for write doesn't. The tests compare the record's address and never read the
// payload.
struct test_proto_t {
  uint16_t name;
  int payload;
};
const test_proto_t test_proto = {ZV_QSTR_read, 42};

// The tests compare the address of the resulting dict; the entry itself is never looked up.
const zv_map_elem_t test_locals_table[] = {{ZV_ROM_QSTR(ZV_QSTR_value), ZV_ROM_INT(7)}};
ZV_DEFINE_CONST_DICT(test_locals, test_locals_table);

// Slots given out of their index order: indices follow the order of appearance.
ZV_DEFINE_CONST_OBJ_TYPE(test_type_sparse, ZV_QSTR_key, ZV_TYPEFLAG_SPECIAL_ACCESSORS,
    locals_dict, &test_locals, print, test_print, protocol, &test_proto, unary_op, test_unary);
// With no print slot, instances of this type exercise the fallback of the printer: "<self>" as
// repr and a TypeError as JSON.
ZV_DEFINE_CONST_OBJ_TYPE_NO_SLOTS(test_type_bare, ZV_QSTR_self, 0);

// A type record holds one small index per possible slot and a trailing array with just the slots
// that were given. An index is the array position plus one, so locals_dict, given first, has index
// 1 and sits in slots[0].
TEST(TypeRecord, SlotsAreLaidOutInGivenOrderWithOneBasedIndices) {
  const zv_obj_type_t& t = test_type_sparse;
  EXPECT_EQ(t.base.type, &zv_type_type);
  EXPECT_EQ(t.flags, ZV_TYPEFLAG_SPECIAL_ACCESSORS);
  EXPECT_EQ(t.name, ZV_QSTR_key);
  EXPECT_EQ(t.slot_index_locals_dict, 1);
  EXPECT_EQ(t.slot_index_print, 2);
  EXPECT_EQ(t.slot_index_protocol, 3);
  EXPECT_EQ(t.slot_index_unary_op, 4);
  // Zero is free to mean "no such slot" because the indices start at one. A slot missing here must
  // therefore read as 0, not as some position in the array.
  for (uint8_t absent : {t.slot_index_make_new, t.slot_index_call, t.slot_index_binary_op, t.slot_index_attr,
                         t.slot_index_subscr, t.slot_index_iter, t.slot_index_buffer, t.slot_index_parent}) {
    EXPECT_EQ(absent, 0);
  }
  EXPECT_EQ(ZV_OBJ_TYPE_GET_SLOT(&t, print), &test_print);
  EXPECT_EQ(ZV_OBJ_TYPE_GET_SLOT(&t, locals_dict), &test_locals);
  // Reading an absent slot needs the OR_NULL form; the plain form above is used for slots known to
  // be present.
  EXPECT_EQ(ZV_OBJ_TYPE_GET_SLOT_OR_NULL(&t, call), nullptr);
  EXPECT_EQ(sizeof(zv_obj_type_t), 20u);
  // The fixed part takes 20 bytes and a slot 4, so the end of the four slots lies at 20 + 4 * 4 =
  // 36. The array adds nothing to sizeof, hence both checks. These numbers hold for 4-byte
  // pointers.
  EXPECT_EQ(reinterpret_cast<const char*>(&t.slots[4]) - reinterpret_cast<const char*>(&t), 36);
}

TEST(TypeRecord, BuiltInTypesCarryTheirFlagsAndParents) {
  // The flags are compared as whole words, so an extra flag on a built-in type fails the test just
  // as a missing one does.
  struct Case {
    const zv_obj_type_t* t;
    uint16_t flags;
    qstr name;
  } cases[] = {
      {&zv_type_int, 0x0800, ZV_QSTR_int},   {&zv_type_bool, 0x0808, ZV_QSTR_bool},
      {&zv_type_float, 0x080c, ZV_QSTR_float}, {&zv_type_str, 0x0800, ZV_QSTR_str},
      {&zv_type_bytes, 0x0000, ZV_QSTR_bytes}, {&zv_type_NoneType, 0x0800, ZV_QSTR_NoneType},
      {&zv_type_object, 0x0000, ZV_QSTR_object}, {&zv_type_type, 0x0000, ZV_QSTR_type},
      {&zv_type_tuple, 0x0800, ZV_QSTR_tuple}, {&zv_type_singleton, 0x0000, ZV_QSTR_},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t->flags, c.flags) << qstr_str(c.name);
    EXPECT_EQ(c.t->name, c.name);
    EXPECT_EQ(c.t->base.type, &zv_type_type);
  }
  // bool reaches int through its parent slot, while int has no parent slot of its own, so a walk
  // up the parents ends there.
  EXPECT_EQ(ZV_OBJ_TYPE_GET_SLOT(&zv_type_bool, parent), &zv_type_int);
  EXPECT_FALSE(ZV_OBJ_TYPE_HAS_SLOT(&zv_type_int, parent));
}

class ObjOps : public ObjTest {};

// S and Q give the same text by two routes, a copying constructor and interning, so that tests can
// mix both forms of a string. S measures with strlen and would stop at a zero byte; B takes a
// length for data such as "\x00z".
zv_obj_t S(const char* s) { return zv_obj_new_str_copy(&zv_type_str, reinterpret_cast<const byte*>(s), strlen(s)); }
zv_obj_t Q(const char* s) { return zv_obj_new_qstr(qstr_from_str(s)); }
zv_obj_t B(const char* s, size_t n) { return zv_obj_new_bytes(reinterpret_cast<const byte*>(s), n); }
zv_obj_t I(zv_int_t v) { return zv_obj_new_small_int(v); }
zv_obj_t F(float f) { return zv_obj_new_float(f); }

TEST_F(ObjOps, EqualityFollowsThePassOrder) {
  // The same NaN object is compared with itself below and must be unequal, so an identity shortcut
  // may not decide for floats.
  zv_obj_t nan = F(NAN);
  // Two bare objects without any equality of their own: they can be equal by identity alone, so
  // obj1 equals itself but not obj2.
  zv_obj_t obj1 = zv_obj_from_ptr(zv_obj_malloc_helper(sizeof(zv_obj_base_t), &zv_type_object));
  zv_obj_t obj2 = zv_obj_from_ptr(zv_obj_malloc_helper(sizeof(zv_obj_base_t), &zv_type_object));
  zv_obj_t items[] = {I(1), Q("a")};
  zv_obj_t t1 = zv_obj_new_tuple(2, items);
  // A second tuple with the same items, so that t1 == t2 can hold only by comparing the contents.
  zv_obj_t t2 = zv_obj_new_tuple(2, items);
  struct Case {
    zv_obj_t a, b;
    bool eq;
  } cases[] = {
      {I(1), I(1), true},      {I(1), I(2), false},        {I(1), F(1.0f), true},
      {F(1.0f), I(1), true},   {F(1.5f), I(1), false},     {nan, nan, false},
      {F(2.0f), F(2.0f), true}, {zv_const_true, I(1), true}, {I(1), zv_const_true, true},
      {zv_const_false, I(0), true}, {zv_const_true, F(1.0f), true}, {zv_const_none, zv_const_none, true},
      {zv_const_none, zv_const_false, false}, {zv_const_none, I(0), false},
      {Q("abc"), S("abc"), true}, {S("abc"), Q("abc"), true}, {S("abc"), S("abc"), true},
      {S("abc"), S("abd"), false}, {Q("1"), I(1), false},    {I(1), S("1"), false},
      {B("ab", 2), B("ab", 2), true}, {B("ab", 2), S("ab"), false}, {S("ab"), B("ab", 2), false},
      {obj1, obj1, true},      {obj1, obj2, false},         {t1, t2, true},
      {zv_const_ellipsis, zv_const_ellipsis, true}, {zv_const_ellipsis, zv_const_notimplemented, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << i++ << ": " << repr(c.a) << " == " << repr(c.b));
    EXPECT_EQ(zv_obj_equal(c.a, c.b), c.eq);
    // The operator form returns a bool object instead of a C++ bool. NOT_EQUAL must be the exact
    // inverse in all cases, NaN included: NaN != NaN gives True.
    EXPECT_EQ(zv_obj_equal_not_equal(ZV_BINARY_OP_EQUAL, c.a, c.b), zv_obj_new_bool(c.eq));
    EXPECT_EQ(zv_obj_equal_not_equal(ZV_BINARY_OP_NOT_EQUAL, c.a, c.b), zv_obj_new_bool(!c.eq));
  }
}

TEST_F(ObjOps, TruthUsesBoolThenLenThenDefaultsToTrue) {
  // The item is falsy on purpose: a tuple's truth depends on its length, so (0,) still counts as
  // true.
  zv_obj_t one[] = {I(0)};
  struct Case {
    zv_obj_t o;
    bool truth;
  } cases[] = {
      {zv_const_false, false}, {zv_const_none, false}, {zv_const_true, true},
      {I(0), false},           {I(-1), true},          {F(0.0f), false},
      {F(-0.0f), false},       {F(0.5f), true},        {F(NAN), true},
      {Q(""), false},          {Q("x"), true},         {S(""), false},
      {B("", 0), false},       {zv_const_empty_tuple, false}, {zv_obj_new_tuple(1, one), true},
      {zv_obj_from_ptr(zv_obj_malloc_helper(sizeof(zv_obj_base_t), &zv_type_object)), true},
      {zv_obj_from_ptr(&test_type_sparse), true},  // a type: no bool, no len
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zv_obj_is_true(c.o), c.truth) << repr(c.o);
  }
}

TEST_F(ObjOps, LenAndIndexRules) {
  EXPECT_EQ(zv_obj_len(S("hello")), I(5));
  EXPECT_EQ(zv_obj_len(Q("__init__")), I(8));
  // The maybe form reports an object without a length by returning null, where zv_obj_len raises.
  EXPECT_EQ(zv_obj_len_maybe(I(3)), ZV_OBJ_NULL);
  zv_obj_t e = catch_raise([] { zv_obj_len(zv_const_true); });
  ASSERT_NE(e, ZV_OBJ_NULL);
  EXPECT_EQ(exc_text(e), "TypeError: object of type 'bool' has no len()");

  // All cases index a length of 5. A plain index may run from -5 to 4, and a negative one has 5
  // added: -1 becomes 4, -5 becomes 0, while 5 and -6 raise. A slice bound is clamped to 0..5
  // instead, so 7 becomes 5 and -7 becomes 0. True works as index 1, but a float is refused even
  // when it is integral.
  struct Case {
    zv_obj_t index;
    bool is_slice;
    long expect;  // -1: IndexError, -2: TypeError
  } cases[] = {
      {I(0), false, 0},   {I(4), false, 4},   {I(-1), false, 4}, {I(-5), false, 0},
      {I(5), false, -1},  {I(-6), false, -1}, {I(7), true, 5},   {I(-7), true, 0},
      {I(5), true, 5},    {I(-2), true, 3},   {zv_const_true, false, 1},
      {Q("a"), false, -2}, {F(1.0f), false, -2},
  };
  for (const auto& c : cases) {
    size_t got = 0;
    zv_obj_t exc = catch_raise([&] { got = zv_get_index(&zv_type_tuple, 5, c.index, c.is_slice); });
    if (c.expect >= 0) {
      EXPECT_EQ(exc, ZV_OBJ_NULL) << repr(c.index);
      EXPECT_EQ(got, size_t(c.expect)) << repr(c.index);
    } else {
      // The match below needs a real exception object, so a missing raise has to end the test
      // here.
      ASSERT_NE(exc, ZV_OBJ_NULL) << repr(c.index);
      EXPECT_TRUE(zv_obj_exception_match(exc, c.expect == -1 ? &zv_type_IndexError : &zv_type_TypeError))
          << exc_text(exc);
    }
  }
  e = catch_raise([] { zv_get_index(&zv_type_tuple, 5, Q("a"), false); });
  EXPECT_EQ(exc_text(e), "TypeError: tuple indices must be integers, not str");
}

TEST_F(ObjOps, IntExtraction) {
  // Starts at a value that no case expects, so the checks on v prove that the call wrote it.
  zv_int_t v = 99;
  EXPECT_TRUE(zv_obj_get_int_maybe(zv_const_true, &v));
  EXPECT_EQ(v, 1);
  EXPECT_TRUE(zv_obj_get_int_maybe(I(-12), &v));
  EXPECT_EQ(v, -12);
  EXPECT_FALSE(zv_obj_get_int_maybe(F(1.0f), &v));
  EXPECT_FALSE(zv_obj_get_int_maybe(zv_const_none, &v));
  // 0x7fffffff is too large for a small int, so it becomes a separate object, yet it still fits
  // zv_int_t and can be extracted without loss.
  zv_obj_t big = zv_obj_new_int(0x7fffffff);
  EXPECT_FALSE(zv_obj_is_small_int(big));
  EXPECT_EQ(zv_obj_get_int(big), 0x7fffffff);
  // 0xfffffff0 is 4294967280, above the signed 32-bit maximum of 2147483647. The checked getter
  // must raise OverflowError, while the truncating one keeps the low 32 bits unchanged.
  zv_obj_t huge = zv_obj_new_int_from_uint(0xfffffff0u);
  zv_obj_t e = catch_raise([&] { zv_obj_get_int(huge); });
  ASSERT_NE(e, ZV_OBJ_NULL);
  EXPECT_TRUE(zv_obj_exception_match(e, &zv_type_OverflowError));
  EXPECT_EQ(uint32_t(zv_obj_get_int_truncated(huge)), 0xfffffff0u);
  e = catch_raise([] { zv_obj_get_int(F(2.0f)); });
  EXPECT_EQ(exc_text(e), "TypeError: can't convert float to int");
}

TEST_F(ObjOps, SubscriptErrorsNameTheMissingOperation) {
  // One function serves all three subscript operations and the value argument picks among them:
  // ZV_OBJ_NULL deletes, ZV_OBJ_SENTINEL loads, and an ordinary object is stored. The error text
  // must name the operation that was asked for.
  struct Case {
    zv_obj_t value;
    const char* text;
  } cases[] = {
      {ZV_OBJ_NULL, "TypeError: 'NoneType' object doesn't support item deletion"},
      {ZV_OBJ_SENTINEL, "TypeError: 'NoneType' object isn't subscriptable"},
      {I(1), "TypeError: 'NoneType' object doesn't support item assignment"},
  };
  for (const auto& c : cases) {
    zv_obj_t e = catch_raise([&] { zv_obj_subscr(zv_const_none, I(0), c.value); });
    ASSERT_NE(e, ZV_OBJ_NULL);
    EXPECT_EQ(exc_text(e), c.text);
  }
  zv_obj_t items[] = {I(10), I(20)};
  zv_obj_t t = zv_obj_new_tuple(2, items);
  // Index -1 in a tuple of length 2 resolves to 1, which holds 20.
  EXPECT_EQ(zv_obj_subscr(t, I(-1), ZV_OBJ_SENTINEL), I(20));
  zv_obj_t e = catch_raise([&] { zv_obj_subscr(t, I(0), I(5)); });
  EXPECT_EQ(exc_text(e), "TypeError: 'tuple' object doesn't support item assignment");
}

TEST_F(ObjOps, ArraysOfFixedLength) {
  zv_obj_t items[] = {I(1), I(2), I(3)};
  zv_obj_t t = zv_obj_new_tuple(3, items);
  zv_obj_t* got = nullptr;
  // The requested length must match exactly. Asking for 2 of 3 items is a ValueError rather than a
  // shortened result, and an object that is no sequence gives a TypeError.
  zv_obj_get_array_fixed_n(t, 3, &got);
  EXPECT_EQ(got[2], I(3));
  zv_obj_t e = catch_raise([&] { zv_obj_get_array_fixed_n(t, 2, &got); });
  EXPECT_EQ(exc_text(e), "ValueError: requested length 2 but object has length 3");
  e = catch_raise([&] { zv_obj_get_array_fixed_n(I(1), 2, &got); });
  EXPECT_TRUE(zv_obj_exception_match(e, &zv_type_TypeError));
}

TEST_F(ObjOps, BufferAndProtocolAccess) {
  zv_buffer_info_t info{};
  EXPECT_TRUE(zv_get_buffer(S("abc"), &info, ZV_BUFFER_READ));
  EXPECT_EQ(info.len, 3u);
  EXPECT_EQ(info.typecode, 'B');
  EXPECT_EQ(memcmp(info.buf, "abc", 3), 0);
  // A str is immutable, so it offers its bytes for reading and refuses a writable view.
  EXPECT_FALSE(zv_get_buffer(S("abc"), &info, ZV_BUFFER_WRITE));
  EXPECT_FALSE(zv_get_buffer(I(1), &info, ZV_BUFFER_READ));
  // Without the RAISE flag an unsupported request returns false, as above; with it the same
  // request raises, so such a caller needn't test the result.
  zv_obj_t e = catch_raise([&] { zv_get_buffer(I(1), &info, ZV_BUFFER_READ | ZV_BUFFER_RAISE_IF_UNSUPPORTED); });
  ASSERT_NE(e, ZV_OBJ_NULL);
  EXPECT_TRUE(zv_obj_exception_match(e, &zv_type_TypeError));

  // A bare header on the C++ stack is instance enough here, since a protocol lookup needs just the
  // type pointer.
  zv_obj_base_t inst = {&test_type_sparse};
  zv_obj_t o = zv_obj_from_ptr(&inst);
  EXPECT_EQ(zv_proto_get(ZV_QSTR_read, o), &test_proto);
  EXPECT_EQ(zv_proto_get(ZV_QSTR_write, o), nullptr);
  // An int has no protocol slot, which gives null just like a protocol of another name.
  EXPECT_EQ(zv_proto_get(ZV_QSTR_read, I(1)), nullptr);
  e = catch_raise([&] { zv_proto_get_or_throw(ZV_QSTR_write, o); });
  EXPECT_EQ(exc_text(e), "TypeError: 'key' object doesn't support 'write' protocol");
}

TEST_F(ObjOps, PrintingInEveryKind) {
  zv_obj_t items1[] = {I(1)};
  zv_obj_t items2[] = {I(1), S("a'b"), zv_const_none};
  zv_obj_base_t bare = {&test_type_bare};
  // Strings are quoted with ' unless they contain ' and no ": a'b is put in double quotes, but
  // a"b' stays in single quotes with its ' escaped. A tuple prints its items as repr even for
  // PRINT_STR, and a single item keeps its trailing comma. The smallest int is written as
  // -0x7fffffff - 1 because 2147483648 itself doesn't fit a signed 32-bit int.
  struct Case {
    zv_obj_t o;
    zv_print_kind_t kind;
    const char* text;
  } cases[] = {
      {zv_const_none, PRINT_REPR, "None"},     {zv_const_none, PRINT_JSON, "null"},
      {zv_const_true, PRINT_STR, "True"},      {zv_const_false, PRINT_JSON, "false"},
      {I(-42), PRINT_STR, "-42"},              {I((1 << 30) - 1), PRINT_REPR, "1073741823"},
      {zv_obj_new_int(-0x7fffffff - 1), PRINT_REPR, "-2147483648"},
      {Q("hi"), PRINT_STR, "hi"},              {Q("hi"), PRINT_REPR, "'hi'"},
      {S("a'b"), PRINT_REPR, "\"a'b\""},       {S("a\"b'"), PRINT_REPR, "'a\"b\\''"},
      {S("t\n\x01"), PRINT_REPR, "'t\\n\\x01'"}, {S("q\"\n"), PRINT_JSON, "\"q\\\"\\n\""},
      {B("\x00z", 2), PRINT_REPR, "b'\\x00z'"},  {B("\x00z", 2), PRINT_STR, "b'\\x00z'"},
      {zv_obj_new_tuple(1, items1), PRINT_REPR, "(1,)"},
      {zv_obj_new_tuple(3, items2), PRINT_STR, "(1, \"a'b\", None)"},
      {zv_const_empty_tuple, PRINT_REPR, "()"},
      {zv_const_ellipsis, PRINT_REPR, "Ellipsis"}, {zv_const_notimplemented, PRINT_STR, "NotImplemented"},
      {zv_obj_from_ptr(&zv_type_int), PRINT_REPR, "<class 'int'>"},
      {ZV_OBJ_NULL, PRINT_REPR, "(nil)"},
      {zv_obj_from_ptr(&bare), PRINT_REPR, "<self>"},
      {zv_obj_from_ptr(&bare), PRINT_JSON, "<raised TypeError: can't convert self to json>"},
      {F(1.5f), PRINT_REPR, "1.5"}, {F(2.0f), PRINT_REPR, "2.0"},
  };
  for (const auto& c : cases) {
    // A case that must raise is written as the "<raised ...>" text that repr returns, so it fits
    // the same table.
    EXPECT_EQ(repr(c.o, c.kind), c.text);
  }
}

TEST_F(ObjOps, PrintingADeepStructureStopsAtTheStackLimit) {
  // A chain of one-element tuples deeper than the limit allows.
  zv_stack_ctrl_init();
  // 16384 bytes over 5000 nested tuples leave about 3 bytes a level, far less than a call frame,
  // so recursive printing must hit the limit.
  zv_stack_set_limit(16 * 1024);
  zv_obj_t t = zv_const_none;
  // Built from the innermost object outwards, each tuple wrapping the last one, so that
  // construction needs no recursion of its own.
  for (int i = 0; i < 5000; ++i) {
    zv_obj_t item[] = {t};
    t = zv_obj_new_tuple(1, item);
  }
  std::string out = repr(t);
  // rfind with position 0 can match only at the start, which makes this a prefix test. The output
  // is cut to 80 characters because a failure could otherwise print thousands of brackets.
  EXPECT_EQ(out.rfind("<raised RuntimeError", 0), 0u) << out.substr(0, 80);
}

TEST_F(ObjOps, ExceptionsCarryMessagesAndMatchTheirHierarchy) {
  zv_obj_t e = catch_raise([] { zv_raise_ValueError(ZV_ERROR_TEXT("bad value")); });
  ASSERT_NE(e, ZV_OBJ_NULL);
  EXPECT_EQ(zv_obj_get_type(e), &zv_type_ValueError);
  EXPECT_TRUE(zv_obj_is_exception_instance(e));
  EXPECT_TRUE(zv_obj_exception_match(e, &zv_type_Exception));
  EXPECT_TRUE(zv_obj_exception_match(e, &zv_type_BaseException));
  EXPECT_FALSE(zv_obj_exception_match(e, &zv_type_TypeError));
  EXPECT_EQ(exc_text(e), "ValueError: bad value");
  // The message is kept as the sole item of the args tuple, which is why a comma follows it.
  EXPECT_EQ(repr(e, PRINT_REPR), "ValueError('bad value',)");
  EXPECT_EQ(repr(e, PRINT_STR), "bad value");
  // Printed as part of a subclass instance: the type name is the subclass's business.
  EXPECT_EQ(repr(e, zv_print_kind_t(PRINT_EXC | PRINT_EXC_SUBCLASS)), ": bad value");
  EXPECT_EQ(repr(e, zv_print_kind_t(PRINT_REPR | PRINT_EXC_SUBCLASS)), "('bad value',)");
  EXPECT_EQ(text_of(zv_obj_exception_get_value(e)), "bad value");

  struct Case {
    const zv_obj_type_t* type;
    const zv_obj_type_t* ancestor;
  } chain[] = {
      {&zv_type_IndexError, &zv_type_LookupError}, {&zv_type_KeyError, &zv_type_LookupError},
      {&zv_type_OverflowError, &zv_type_ArithmeticError}, {&zv_type_BrokenPipeError, &zv_type_OSError},
      {&zv_type_NotImplementedError, &zv_type_RuntimeError}, {&zv_type_IndentationError, &zv_type_SyntaxError},
      {&zv_type_KeyboardInterrupt, &zv_type_BaseException}, {&zv_type_UnicodeError, &zv_type_ValueError},
  };
  for (const auto& c : chain) {
    // Checked in both directions: a relation that merely treated the two types as related would
    // pass the first line and fail the second.
    EXPECT_TRUE(zv_obj_is_subclass_fast(c.type, c.ancestor)) << qstr_str(c.type->name);
    EXPECT_FALSE(zv_obj_is_subclass_fast(c.ancestor, c.type)) << qstr_str(c.type->name);
    EXPECT_TRUE(zv_obj_is_exception_type(zv_obj_from_ptr(c.type)));
  }
  // KeyboardInterrupt hangs directly under BaseException's side of the tree, so a handler for
  // Exception must not catch it.
  EXPECT_FALSE(zv_obj_is_subclass_fast(&zv_type_KeyboardInterrupt, &zv_type_Exception));
  EXPECT_FALSE(zv_obj_is_exception_type(zv_obj_from_ptr(&zv_type_int)));
}

TEST_F(ObjOps, RaiseHelpersFormatTheirMessages) {
  // The raises run while this table is being filled, and the loop afterwards compares only texts.
  // OSError has three levels of detail: 2 has a full message, 9 just its symbolic name, and 4242
  // is unknown and prints as the bare number. zv_raise_msg_str takes its text literally, so the %
  // in it isn't a conversion, and a null message gives an empty text.
  struct Case {
    zv_obj_t exc;
    const char* text;
  } cases[] = {
      {catch_raise([] { zv_raise_msg_varg(&zv_type_TypeError, ZV_ERROR_TEXT("%q takes %d args, %s given"),
                                          qstr(ZV_QSTR_len), 1, "two"); }),
       "TypeError: len takes 1 args, two given"},
      {catch_raise([] { zv_raise_OSError(2); }), "OSError: [Errno 2] No such file/directory"},
      {catch_raise([] { zv_raise_OSError(9); }), "OSError: [Errno 9] EBADF"},
      {catch_raise([] { zv_raise_OSError(4242); }), "OSError: 4242"},
      {catch_raise([] { zv_raise_msg(&zv_type_RuntimeError, nullptr); }), "RuntimeError: "},
      {catch_raise([] { zv_raise_msg_str(&zv_type_AttributeError, "plain % text"); }),
       "AttributeError: plain % text"},
      {catch_raise([] { zv_raise_StopIteration(I(3)); }), "StopIteration: 3"},
      {catch_raise([] { m_malloc_fail(1234); }), "MemoryError: memory allocation failed, allocating 1234 bytes"},
      {catch_raise([] { zv_raise_recursion_depth(); }), "RuntimeError: maximum recursion depth exceeded"},
  };
  for (const auto& c : cases) {
    ASSERT_NE(c.exc, ZV_OBJ_NULL) << c.text;
    EXPECT_EQ(exc_text(c.exc), c.text);
  }
  // The same two arguments are used for both types: OSError reads them as an error number and a
  // file name, while ValueError has no such rule and shows the plain tuple.
  zv_obj_t args[] = {I(2), S("missing.txt")};
  EXPECT_EQ(exc_text(zv_obj_new_exception_args(&zv_type_OSError, 2, args)),
            "OSError: [Errno 2] No such file/directory: missing.txt");
  EXPECT_EQ(exc_text(zv_obj_new_exception_args(&zv_type_ValueError, 2, args)), "ValueError: (2, 'missing.txt')");
  // A long formatted message grows its buffer past the format's own length.
  zv_obj_t e = catch_raise([] {
    zv_raise_msg_varg(&zv_type_ValueError, ZV_ERROR_TEXT("%s!"),
                      "0123456789012345678901234567890123456789012345678901234567890123456789");
  });
  EXPECT_EQ(exc_text(e), "ValueError: 0123456789012345678901234567890123456789012345678901234567890123456789!");
}

TEST_F(ObjOps, NestedHandlersEachReceiveTheirOwnException) {
  zv_obj_t outer = catch_raise([] {
    // The inner catch must put the outer handler back when it is done; otherwise the second raise
    // would have no valid place to land.
    zv_obj_t inner = catch_raise([] { zv_raise_TypeError(ZV_ERROR_TEXT("inner")); });
    EXPECT_EQ(exc_text(inner), "TypeError: inner");
    // The string made by exc_text is destroyed with its own statement, so nothing with a
    // destructor is alive when this raise jumps out of the lambda.
    zv_raise_ValueError(ZV_ERROR_TEXT("outer"));
  });
  EXPECT_EQ(exc_text(outer), "ValueError: outer");
}

TEST_F(ObjOps, ExceptionsWithoutAHeapUseTheEmergencyObject) {
  gc_deinit();  // no heap at all: nothing can be allocated
  zv_obj_t e = catch_raise([] { zv_raise_ValueError(ZV_ERROR_TEXT("lost")); });
  ASSERT_NE(e, ZV_OBJ_NULL);
  // The exception must come from storage outside the heap. Its type survives, but there is no room
  // for the message, so the text after the colon is empty.
  EXPECT_FALSE(gc_ptr_on_heap(zv_obj_to_ptr(e)));
  EXPECT_EQ(zv_obj_get_type(e), &zv_type_ValueError);
  EXPECT_EQ(exc_text(e), "ValueError: ");
  // Gives the runtime a heap again before the test ends. The buffer is static because the heap
  // stays in use after this function returns.
  alignas(16) static uint8_t again[64 * 1024];
  gc_init(again, again + sizeof(again));
}

// Written by the finaliser and shared with the test, which resets the count before it allocates
// anything.
int finalised = 0;
zv_obj_t last_finalised = ZV_OBJ_NULL;
// Called in the middle of a sweep, so it only records the call and allocates nothing.
void count_finaliser(zv_obj_t self) {
  ++finalised;
  last_finalised = self;
}
ZV_DEFINE_CONST_OBJ_TYPE(test_type_finalised, ZV_QSTR_close, 0, print, test_print);

TEST_F(ObjOps, TheFinaliserHookCallsTheTypesNativeFinaliser) {
  ASSERT_TRUE(zv_obj_register_finaliser(&test_type_finalised, count_finaliser));
  finalised = 0;
  zv_obj_base_t* with = zv_obj_malloc_with_finaliser_helper(16, &test_type_finalised);
  zv_obj_malloc_helper(16, &test_type_finalised);  // no finaliser bit: never finalised
  zv_obj_malloc_with_finaliser_helper(16, &zv_type_object);  // bit set, type has no finaliser
  EXPECT_EQ(with->type, &test_type_finalised);
  // The sweep treats everything as garbage, even the object that the local pointer still refers
  // to. Of the three allocations just the first has both the finaliser bit and a registered
  // function, hence a count of 1.
  gc_sweep_all();
  EXPECT_EQ(finalised, 1);
  // The object is gone by now; its old address is compared but not followed.
  EXPECT_EQ(last_finalised, zv_obj_from_ptr(with));
  // Types without a finaliser and foreign words are ignored.
  zv_obj_finalise(I(1));
  zv_obj_finalise(zv_const_none);
  EXPECT_EQ(finalised, 1);
}

}  // namespace

namespace {

// A sequence that shrinks by one each time an item is read.
struct shrinking_t {
  // The header has to come first, because generic code reads an object pointer as a pointer to its
  // type field.
  zv_obj_base_t base;
  zv_int_t len;
};
zv_obj_t shrinking_unary(zv_unary_op_t op, zv_obj_t self) {
  // Returns the current length, so a caller that asks again after a read sees the smaller value.
  return op == ZV_UNARY_OP_LEN ? zv_obj_new_small_int(zv_obj_to_ptr<shrinking_t>(self)->len) : ZV_OBJ_NULL;
}
zv_obj_t shrinking_subscr(zv_obj_t self, zv_obj_t index, zv_obj_t value) {
  // Any value but the sentinel means a store or a delete, which this type declines with null.
  if (value != ZV_OBJ_SENTINEL) return ZV_OBJ_NULL;
  auto* s = zv_obj_to_ptr<shrinking_t>(self);
  size_t i = zv_get_index(zv_obj_get_type(self), size_t(s->len), index, false);
  // Shrinks after the index check, so a read is judged by the length before it. From 6, reading
  // items 0, 1 and 2 leaves 5, 4 and 3; index 3 then equals the length and iteration stops.
  s->len -= 1;
  return zv_obj_new_small_int(zv_int_t(i) * 10);
}
ZV_DEFINE_CONST_OBJ_TYPE(shrinking_type, ZV_QSTR_list, 0, unary_op, shrinking_unary, subscr, shrinking_subscr);

// Collects the items of an iterator into a vector. The items must be small ints, since they are
// unpacked without a check.
std::vector<zv_int_t> drain(zv_obj_t it) {
  std::vector<zv_int_t> out;
  const zv_obj_type_t* t = zv_obj_get_type(it);
  // The flag says that the iter slot holds the next function itself, which is what the loop below
  // calls through it.
  EXPECT_TRUE(t->flags & ZV_TYPEFLAG_ITER_SLOT_IS_NEXT);
  for (;;) {
    zv_obj_t item = ZV_OBJ_TYPE_GET_ITERNEXT(t)(it);
    if (item == ZV_OBJ_STOP_ITERATION) break;
    out.push_back(zv_obj_small_int_value(item));
  }
  return out;
}

class GenericIter : public ObjTest {};

TEST_F(GenericIter, WalksTheIndicesAndReReadsTheLength) {
  zv_obj_t items[] = {zv_obj_new_small_int(4), zv_obj_new_small_int(5), zv_obj_new_small_int(6)};
  zv_obj_t t = zv_obj_new_tuple(3, items);
  EXPECT_EQ(drain(zv_obj_generic_subscript_getiter(t, nullptr)), (std::vector<zv_int_t>{4, 5, 6}));
  zv_obj_iter_buf_t buf;
  zv_obj_t it = zv_obj_generic_subscript_getiter(t, &buf);
  // Given a buffer, the iterator is built inside it, so buf has to outlive the iterator.
  EXPECT_EQ(zv_obj_to_ptr(it), static_cast<void*>(&buf));
  EXPECT_EQ(drain(it).size(), 3u);
  // len 6, shrinking with every read: items 0, 1, 2 are read, then the index meets len.
  shrinking_t s = {{&shrinking_type}, 6};
  // Reusing buf is fine because the iterator that lived in it has already been drained.
  EXPECT_EQ(drain(zv_obj_generic_subscript_getiter(zv_obj_from_ptr(&s), &buf)),
            (std::vector<zv_int_t>{0, 10, 20}));
}

}  // namespace

namespace {

class FullHeap : public ObjTest {};

TEST_F(FullHeap, RaisingStillWorksWhenNothingCanBeAllocated) {
  ZV_STATE_MEM(gc_auto_collect_enabled) = 0;  // the hog below is invisible to the collector
  // The vector keeps its own storage in the C++ heap, so recording a block takes nothing from the
  // heap being filled. It also lives outside the lambdas that raise, as catch_raise demands.
  std::vector<void*> hog;
  // Large blocks go first to use up the heap quickly; the halved sizes, down to 16, then fill the
  // gaps that are left.
  for (size_t size = 4096; size >= 16; size /= 2) {
    for (;;) {
      // The maybe form returns null when the heap is full, which ends this size instead of
      // raising.
      void* p = m_malloc_maybe(size);
      if (p == nullptr) break;
      hog.push_back(p);
    }
  }
  zv_obj_t e = catch_raise([] { zv_raise_msg_varg(&zv_type_ValueError, ZV_ERROR_TEXT("n=%d"), 5); });
  ASSERT_NE(e, ZV_OBJ_NULL);
  EXPECT_EQ(zv_obj_get_type(e), &zv_type_ValueError);
  EXPECT_FALSE(gc_ptr_on_heap(zv_obj_to_ptr(e)));  // the emergency record
  // The formatted text "n=5" needs memory as well, so it is lost and the exception has no
  // arguments.
  EXPECT_EQ(zv_obj_exception_get_native(e)->args->len, 0u);
  // An ordinary failed allocation must also end in a catchable MemoryError, although the heap
  // can't supply the exception object.
  e = catch_raise([] { zv_obj_malloc_helper(64, &zv_type_object); });
  ASSERT_NE(e, ZV_OBJ_NULL);
  EXPECT_TRUE(zv_obj_exception_match(e, &zv_type_MemoryError));
  // Released by hand, as the collector has been kept off and knows nothing of these blocks.
  for (void* p : hog) m_free(p);
  ZV_STATE_MEM(gc_auto_collect_enabled) = 1;
  // The same raise as before, now with memory available, must go back to a heap object with its
  // full message; using the emergency record once may not leave it in use.
  e = catch_raise([] { zv_raise_msg_varg(&zv_type_ValueError, ZV_ERROR_TEXT("n=%d"), 5); });
  EXPECT_TRUE(gc_ptr_on_heap(zv_obj_to_ptr(e)));
  EXPECT_EQ(exc_text(e), "ValueError: n=5");
}

}  // namespace
