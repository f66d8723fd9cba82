// The generic stream methods over a scripted native stream: how much they ask the read
// operation for, and how EAGAIN, other errors and short transfers come out in Python.
#include <errno.h>

#include <string>
#include <vector>

#include "py/objfun.h"
#include "py/stream.h"
#include "shared/runtime/sys_stdio.h"
#include "streams_fixture.h"

namespace {

using streamtest::exec;
using streamtest::global;
using streamtest::os_errno;
using streamtest::set_global;

// What the scripted stream does on each call: move at most `limit` bytes, or fail with
// `err`. When the script runs out, calls move as much as asked.
struct Step {
  // Upper bound only: the size asked for and, on reads, the data left can make the transfer
  // smaller. It is not looked at when err is set.
  size_t limit;
  // Zero lets the call go through; any other value is handed back as the errno and no bytes move.
  int err;
};

// The stream objects hold no state of their own, so t, b and ro all draw on this one record: bytes
// read through one are gone for the others.
struct Script {
  std::string data;        // bytes the stream delivers
  size_t pos = 0;
  std::vector<Step> reads;   // consumed from the front
  std::vector<Step> writes;
  // Recorded before the script step is applied, so calls that fail or find no data left are listed
  // as well.
  std::vector<size_t> asked;  // sizes the read operation was called with
  std::string written;
};
Script script;

// Takes one step off the front per call and turns it into a byte count in n. On an error n still
// holds the full size, so callers must test the return value before using it.
zv_uint_t next(std::vector<Step>& steps, zv_uint_t size, int* errcode, zv_uint_t* n) {
  *n = size;
  if (!steps.empty()) {
    Step s = steps.front();
    steps.erase(steps.begin());
    if (s.err != 0) {
      *errcode = s.err;
      return ZV_STREAM_ERROR;
    }
    // Asked for 6 bytes, a step of {3, 0} gives 3; asked for 2, the same step gives 2.
    if (s.limit < *n) *n = s.limit;
  }
  return 0;
}

zv_uint_t scripted_read(zv_obj_t, void* buf, zv_uint_t size, int* errcode) {
  script.asked.push_back(size);
  zv_uint_t n;
  if (next(script.reads, size, errcode, &n) == ZV_STREAM_ERROR) return ZV_STREAM_ERROR;
  // Once pos reaches the end of the data, rem is 0 and the call returns 0 without an error, which
  // the stream layer takes as the end of the stream.
  size_t rem = script.data.size() - script.pos;
  if (n > rem) n = rem;
  std::memcpy(buf, script.data.data() + script.pos, n);
  script.pos += n;
  return n;
}

zv_uint_t scripted_write(zv_obj_t, const void* buf, zv_uint_t size, int* errcode) {
  zv_uint_t n;
  if (next(script.writes, size, errcode, &n) == ZV_STREAM_ERROR) return ZV_STREAM_ERROR;
  script.written.append(static_cast<const char*>(buf), n);
  return n;
}

// Answers a single question, the current position; flush, real seeks and all other requests fail
// with EIO. The flush case in the error test relies on this, since flush does not draw on the
// scripted steps.
zv_uint_t scripted_ioctl(zv_obj_t, zv_uint_t request, uintptr_t arg, int* errcode) {
  if (request == ZV_STREAM_SEEK) {
    auto* s = reinterpret_cast<zv_stream_seek_t*>(arg);
    // Whence 1 with offset 0 means "stay where you are", so the reply is simply the read position,
    // written back into the caller's struct.
    if (s->whence == 1 && s->offset == 0) {
      s->offset = int32_t(script.pos);
      return 0;
    }
  }
  *errcode = EIO;
  return ZV_STREAM_ERROR;
}

// The text and binary tables differ only in the fifth field, 1 against 0. Both run the same native
// functions, so any difference seen from Python comes from the generic layer.
const zv_stream_p_t text_p = {0, scripted_read, scripted_write, scripted_ioctl, 1, 0, 0, 0};
const zv_stream_p_t bin_p = {0, scripted_read, scripted_write, scripted_ioctl, 0, 0, 0, 0};
// No write and no ioctl here, so the generic methods themselves have to refuse these operations.
const zv_stream_p_t read_only_p = {0, scripted_read, nullptr, nullptr, 0, 0, 0, 0};

// Shared by the three types, the read-only one included: there write and tell are still found by
// name, and the refusal has to come from the protocol check rather than from a failed attribute
// lookup.
const zv_rom_map_elem_t scripted_locals_table[] = {
    {ZV_ROM_QSTR(ZV_QSTR_read), ZV_ROM_PTR(&zv_stream_read_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_readinto), ZV_ROM_PTR(&zv_stream_readinto_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_readline), ZV_ROM_PTR(&zv_stream_unbuffered_readline_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_readlines), ZV_ROM_PTR(&zv_stream_unbuffered_readlines_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_write), ZV_ROM_PTR(&zv_stream_write_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_tell), ZV_ROM_PTR(&zv_stream_tell_obj)},
    {ZV_ROM_QSTR(ZV_QSTR_flush), ZV_ROM_PTR(&zv_stream_flush_obj)},
};
ZV_DEFINE_CONST_DICT(scripted_locals_dict, scripted_locals_table);

// The iterator slot is what list(t) runs through in the error test; the read-only type has no such
// slot.
ZV_DEFINE_CONST_OBJ_TYPE(text_stream_type, ZV_QSTR_TextIOWrapper, ZV_TYPEFLAG_ITER_SLOT_IS_STREAM,
    iternext, zv_stream_unbuffered_iter, protocol, &text_p, locals_dict, &scripted_locals_dict);
ZV_DEFINE_CONST_OBJ_TYPE(bin_stream_type, ZV_QSTR_BytesIO, ZV_TYPEFLAG_ITER_SLOT_IS_STREAM,
    iternext, zv_stream_unbuffered_iter, protocol, &bin_p, locals_dict, &scripted_locals_dict);
ZV_DEFINE_CONST_OBJ_TYPE(read_only_type, ZV_QSTR_StringIO, ZV_TYPEFLAG_NONE,
    protocol, &read_only_p, locals_dict, &scripted_locals_dict);

const zv_obj_base_t text_stream = {&text_stream_type};
const zv_obj_base_t bin_stream = {&bin_stream_type};
const zv_obj_base_t read_only_stream = {&read_only_type};

class GenericStream : public streamtest::RuntimeTest {
 protected:
  // The base class goes first because set_global needs a running runtime. The script is a static
  // that outlives each test, so it is emptied here.
  void SetUp() override {
    streamtest::RuntimeTest::SetUp();
    script = Script{};
    set_global("t", zv_obj_from_ptr(&text_stream));
    set_global("b", zv_obj_from_ptr(&bin_stream));
    set_global("ro", zv_obj_from_ptr(&read_only_stream));
  }
};

// The text of a str or bytes global, or "<None>".
std::string text(const char* name) {
  zv_obj_t o = global(name);
  if (o == zv_const_none) return "<None>";
  size_t len;
  const byte* d = zv_obj_str_get_data(o, &len);
  return std::string(reinterpret_cast<const char*>(d), len);
}

// The stream may be a serial port: a text read(n) never asks for a byte beyond the
// n-th character, however the characters are split across reads.
TEST_F(GenericStream, TextReadNeverReadsPastTheLastCharacterWanted) {
  struct Case {
    std::string data;
    int n;
    std::string want;
    std::vector<size_t> asked;
  };
  // In the second case 3 bytes bring "h" and the two-byte character, so one character is missing.
  // One byte is asked for, it turns out to lead a three-byte sequence, and 2 more complete it: 3,
  // 1, 2.
  const Case cases[] = {
      {"abcdef", 3, "abc", {3}},
      {"h\xc3\xa9\xe2\x82\xac" "x", 3, "h\xc3\xa9\xe2\x82\xac", {3, 1, 2}},
      {"\xf0\x9f\x98\x80z", 1, "\xf0\x9f\x98\x80", {1, 3}},
      {"\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9", {2, 1, 1}},
      {"ab", 5, "ab", {5, 3}},  // the stream ends first: the transfer loop sees 0
  };
  for (const Case& c : cases) {
    script = Script{};
    script.data = c.data;
    std::string src = "r = t.read(" + std::to_string(c.n) + ")";
    ASSERT_EQ(exec(src.c_str()), ZV_OBJ_NULL) << c.data;
    EXPECT_EQ(text("r"), c.want) << c.data;
    EXPECT_EQ(script.asked, c.asked) << c.data;
    // The position must stop right after the wanted text, so a trailing "x" or "z" is still there
    // for the next read.
    EXPECT_EQ(script.pos, c.want.size()) << c.data;
  }
}

// A large count costs only what arrives, and still stops at the count.
TEST_F(GenericStream, LargeCountsGrowWithTheData) {
  script.data = std::string(10000, 'a');
  // The count is 256 MiB, far more than the test heap holds, so the read can succeed only if the
  // buffer is not allocated at full size up front. The first request is for 4096 bytes.
  ASSERT_EQ(exec("r = b.read(1 << 28)"), ZV_OBJ_NULL);
  EXPECT_EQ(text("r").size(), 10000u);
  ASSERT_FALSE(script.asked.empty());
  EXPECT_EQ(script.asked.front(), 4096u);
  for (const char* src : {"r = t.read(5000)", "r = b.read(5000)"}) {
    script.pos = 0;
    ASSERT_EQ(exec(src), ZV_OBJ_NULL) << src;
    EXPECT_EQ(text("r").size(), 5000u) << src;
    EXPECT_EQ(script.pos, 5000u) << src;
  }
  script.pos = 0;
  // The data has no newline, so the line runs to the end of the stream, again under a limit too
  // big to allocate.
  ASSERT_EQ(exec("r = t.readline(1 << 28)"), ZV_OBJ_NULL);
  EXPECT_EQ(text("r").size(), 10000u);
}

TEST_F(GenericStream, EagainGivesWhatCameOrNone) {
  script.data = "abcdefgh";
  // Three bytes arrive and the next call would block: the three are returned, not lost. The
  // position carries on through the rest of this test, so later reads start at "d".
  script.reads = {{3, 0}, {0, EAGAIN}};
  ASSERT_EQ(exec("r = b.read(6)"), ZV_OBJ_NULL);
  EXPECT_EQ(text("r"), "abc");
  // With nothing read before EAGAIN the result is None, which keeps "no data yet" apart from the
  // empty result that marks the end.
  script.reads = {{0, EAGAIN}};
  ASSERT_EQ(exec("r = b.read(6)"), ZV_OBJ_NULL);
  EXPECT_EQ(text("r"), "<None>");
  script.reads = {{0, EAGAIN}};
  ASSERT_EQ(exec("r = b.read()"), ZV_OBJ_NULL);
  EXPECT_EQ(text("r"), "<None>");
  script.reads = {{2, 0}, {0, EAGAIN}};
  ASSERT_EQ(exec("r = t.read()"), ZV_OBJ_NULL);
  EXPECT_EQ(text("r"), "de");
  script.reads = {{0, EAGAIN}};
  ASSERT_EQ(exec("r = t.readline()"), ZV_OBJ_NULL);
  EXPECT_EQ(text("r"), "<None>");
  script.reads = {{1, 0}, {0, EAGAIN}};
  ASSERT_EQ(exec("r = t.readline()"), ZV_OBJ_NULL);
  EXPECT_EQ(text("r"), "f");
  script.reads = {{0, EAGAIN}};
  ASSERT_EQ(exec("ba = bytearray(4)\nr = b.readinto(ba)"), ZV_OBJ_NULL);
  EXPECT_EQ(global("r"), zv_const_none);
  // The reads so far took 3, 2 and 1 bytes, so 2 of the 8 are left for a buffer of 4.
  ASSERT_EQ(exec("r = b.readinto(ba)"), ZV_OBJ_NULL);
  EXPECT_EQ(zv_obj_small_int_value(global("r")), 2);  // "gh", then the end
}

TEST_F(GenericStream, OtherErrorsRaiseOSErrorWithTheirNumber) {
  script.data = "abc\ndef";
  const char* uses[] = {"b.read()", "b.read(2)", "t.read(2)", "t.readline()", "b.readinto(bytearray(3))",
                        "t.readlines()", "b.write(b'x')", "b.flush()", "list(t)"};
  for (const char* use : uses) {
    // Both queues are refilled for each use, as a given call draws on one of them at most and must
    // not inherit what an earlier one left.
    script.reads = {{0, EIO}};
    script.writes = {{0, EIO}};
    EXPECT_EQ(os_errno(exec(use)), EIO) << use;
  }
  // An error after some bytes still raises: only EAGAIN turns into a partial result.
  script.pos = 0;
  script.reads = {{1, 0}, {0, ENODEV}};
  EXPECT_EQ(os_errno(exec("b.read(3)")), ENODEV);
}

TEST_F(GenericStream, WritesLoopUntilDoneAndReportEagain) {
  // The five bytes go out as 2, then 1, then the last 2 with the script exhausted.
  script.writes = {{2, 0}, {1, 0}};
  ASSERT_EQ(exec("r = b.write(b'hello')"), ZV_OBJ_NULL);
  EXPECT_EQ(zv_obj_small_int_value(global("r")), 5);
  EXPECT_EQ(script.written, "hello");
  script.writes = {{0, EAGAIN}};
  ASSERT_EQ(exec("r = b.write(b'zz')"), ZV_OBJ_NULL);
  EXPECT_EQ(global("r"), zv_const_none);
  // One byte is accepted before EAGAIN, so the count is 1 and only "x" reaches the output.
  script.writes = {{1, 0}, {0, EAGAIN}};
  ASSERT_EQ(exec("r = b.write(b'xyz')"), ZV_OBJ_NULL);
  EXPECT_EQ(zv_obj_small_int_value(global("r")), 1);
  EXPECT_EQ(script.written, "hellox");
  // The extra arguments are an offset and a length, not a start and an end: from offset 2, three
  // bytes, "cde".
  ASSERT_EQ(exec("r = b.write(bytearray(b'abcdef'), 2, 3)"), ZV_OBJ_NULL);
  EXPECT_EQ(script.written, "helloxcde");
  // An offset beyond the two-byte buffer writes nothing and reports 0 instead of raising.
  ASSERT_EQ(exec("r = b.write(b'ab', 5, 3)"), ZV_OBJ_NULL);
  EXPECT_EQ(zv_obj_small_int_value(global("r")), 0);
  EXPECT_EQ(script.written, "helloxcde");
}

TEST_F(GenericStream, OnceFlagReturnsAfterTheFirstTransfer) {
  script.data = "abcdef";
  script.reads = {{2, 0}};
  char buf[6];
  // Starts at a value that is not a success code, so the check for 0 below shows that the call
  // sets it.
  int err = -1;
  zv_uint_t n = zv_stream_rw(zv_obj_from_ptr(&bin_stream), buf, sizeof buf, &err, ZV_STREAM_RW_READ | ZV_STREAM_RW_ONCE);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(err, 0);
  // Without the once flag the loop goes on after a short transfer; here it gets the remaining 4
  // bytes and then meets the end.
  n = zv_stream_rw(zv_obj_from_ptr(&bin_stream), buf, sizeof buf, &err, ZV_STREAM_RW_READ);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::string(buf, 4), "cdef");
}

TEST_F(GenericStream, MissingOperationsAreRefused) {
  zv_obj_t exc = streamtest::catch_raise([] { zv_get_stream_raise(zv_obj_new_small_int(1), ZV_STREAM_OP_READ); });
  EXPECT_TRUE(exc != ZV_OBJ_NULL && zv_obj_exception_match(exc, &zv_type_OSError));
  exc = streamtest::catch_raise([] { zv_get_stream_raise(zv_obj_from_ptr(&read_only_stream), ZV_STREAM_OP_WRITE); });
  EXPECT_TRUE(exc != ZV_OBJ_NULL && zv_obj_exception_match(exc, &zv_type_OSError));
  EXPECT_NE(exec("ro.write(b'x')"), ZV_OBJ_NULL);
  EXPECT_NE(exec("ro.tell()"), ZV_OBJ_NULL);
  // The non-raising lookup reports an object without a stream protocol as a null pointer.
  EXPECT_EQ(zv_get_stream(zv_obj_new_small_int(1)), nullptr);
  script.data = "ok";
  ASSERT_EQ(exec("r = ro.read()"), ZV_OBJ_NULL);
  EXPECT_EQ(text("r"), "ok");
}

TEST_F(GenericStream, SeekRequestsAndPrinterAdaptor) {
  script.data = "abcdef";
  ASSERT_EQ(exec("b.read(4)\nr = b.tell()"), ZV_OBJ_NULL);
  EXPECT_EQ(zv_obj_small_int_value(global("r")), 4);
  int err = 0;
  // The scripted ioctl rejects whence 0, and its errno must reach the caller through err.
  EXPECT_EQ(zv_stream_seek(zv_obj_from_ptr(&bin_stream), 3, 0, &err), ZV_STREAM_ERROR);
  EXPECT_EQ(err, EIO);
  // The printer carries the stream object as its data pointer, and the adaptor sends the formatted
  // text through the stream's write operation.
  zv_print_t p = {const_cast<zv_obj_base_t*>(&bin_stream), zv_stream_write_adaptor};
  zv_printf(&p, "n=%d", 42);
  EXPECT_EQ(script.written, "n=42");
}

// Bytes that are not UTF-8 never become a str; a binary stream passes them on.
TEST_F(GenericStream, TextReadsRefuseMalformedBytes) {
  // In order: a byte that UTF-8 never uses, a sequence cut off by the end, an overlong NUL, a
  // surrogate, a value above U+10FFFF, and a continuation byte with no lead.
  const char* bad[] = {"\xff", "a\xc3", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80z"};
  const char* uses[] = {"t.read()", "t.readline()"};
  for (const char* data : bad) {
    for (const char* use : uses) {
      script = Script{};
      script.data = data;
      zv_obj_t exc = exec(use);
      EXPECT_TRUE(exc != ZV_OBJ_NULL && zv_obj_exception_match(exc, &zv_type_UnicodeError)) << use << " " << data;
    }
  }
  script = Script{};
  script.data = "\xff\xc3";
  ASSERT_EQ(exec("r = b.read()"), ZV_OBJ_NULL);
  EXPECT_EQ(text("r"), "\xff\xc3");
  script = Script{};
  // Well-formed four-byte and three-byte sequences must still pass the same check.
  script.data = "\xf0\x9f\x98\x80\xe2\x82\xac";
  ASSERT_EQ(exec("r = t.read()"), ZV_OBJ_NULL);
  EXPECT_EQ(text("r"), "\xf0\x9f\x98\x80\xe2\x82\xac");
}

// sys.stdin: bytes from the console, Enter (CR) read as LF.
std::string keys;
size_t key_pos = 0;

}  // namespace

// Defined outside the unnamed namespace because the runtime's stdin code links to it by name. When
// the keys run out it returns Enter, so a read cannot hang; the cast keeps bytes above 0x7f from
// turning negative.
int zv_hal_stdin_rx_chr(void) { return key_pos < keys.size() ? static_cast<unsigned char>(keys[key_pos++]) : '\r'; }

namespace {

TEST_F(GenericStream, StdinReadsKeysWithEnterAsNewline) {
  keys = "a\rb";
  key_pos = 0;
  ASSERT_EQ(exec("import sys\nr = sys.stdin.read(3)"), ZV_OBJ_NULL);
  EXPECT_EQ(text("r"), "a\nb");
  keys = "line one\rrest";
  key_pos = 0;
  ASSERT_EQ(exec("r = sys.stdin.readline()"), ZV_OBJ_NULL);
  EXPECT_EQ(text("r"), "line one\n");
  // Eight characters and the Enter make 9 keys, so the next read starts at "rest".
  EXPECT_EQ(key_pos, 9u);  // nothing read beyond the line
  ASSERT_EQ(exec("r = sys.stdin.read(2)"), ZV_OBJ_NULL);
  EXPECT_EQ(text("r"), "re");
  // The byte layer passes the console's bytes as they are.
  keys = "a\rb";
  key_pos = 0;
  ASSERT_EQ(exec("r = sys.stdin.buffer.read(3)"), ZV_OBJ_NULL);
  EXPECT_TRUE(zv_obj_is_exact_type(global("r"), &zv_type_bytes));
  EXPECT_EQ(text("r"), "a\rb");
}

}  // namespace
