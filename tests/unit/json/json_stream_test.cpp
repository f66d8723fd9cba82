// json.dump and json.load over a scripted native stream: write failures must reach the
// caller, reads are one byte each, and load leaves the stream just past one look-ahead.
#include <errno.h>

#include <string>
#include <vector>

#include "../streams/streams_fixture.h"
#include "py/objfun.h"
#include "py/stream.h"

namespace {

using streamtest::exec;
using streamtest::global;
using streamtest::os_errno;
using streamtest::set_global;

struct Script {
  std::string data;
  size_t pos = 0;
  int read_err_at = -1;  // the read call (counted from 0) that fails with read_err
  int read_err = 0;
  size_t write_budget = SIZE_MAX;  // bytes accepted before writes stop
  int write_err = 0;               // 0: stop by accepting nothing; else fail with it
  size_t write_piece = SIZE_MAX;   // most bytes one write call takes
  std::vector<size_t> asked;
  std::string written;
};
Script script;

zv_uint_t scripted_read(zv_obj_t, void* buf, zv_uint_t size, int* errcode) {
  if (int(script.asked.size()) == script.read_err_at) {
    script.asked.push_back(size);
    *errcode = script.read_err;
    return ZV_STREAM_ERROR;
  }
  script.asked.push_back(size);
  size_t n = std::min<size_t>(size, script.data.size() - script.pos);
  std::memcpy(buf, script.data.data() + script.pos, n);
  script.pos += n;
  return n;
}

zv_uint_t scripted_write(zv_obj_t, const void* buf, zv_uint_t size, int* errcode) {
  if (script.write_budget == 0) {
    if (script.write_err != 0) {
      *errcode = script.write_err;
      return ZV_STREAM_ERROR;
    }
    return 0;
  }
  size_t n = std::min<size_t>({size, script.write_budget, script.write_piece});
  script.written.append(static_cast<const char*>(buf), n);
  script.write_budget -= n;
  return n;
}

const zv_stream_p_t stream_p = {0, scripted_read, scripted_write, nullptr, 0, 0, 0, 0};
const zv_stream_p_t read_only_p = {0, scripted_read, nullptr, nullptr, 0, 0, 0, 0};

ZV_DEFINE_CONST_OBJ_TYPE(scripted_type, ZV_QSTR_BytesIO, ZV_TYPEFLAG_NONE, protocol, &stream_p);
ZV_DEFINE_CONST_OBJ_TYPE(read_only_type, ZV_QSTR_StringIO, ZV_TYPEFLAG_NONE, protocol, &read_only_p);
const zv_obj_base_t scripted_stream = {&scripted_type};
const zv_obj_base_t read_only_stream = {&read_only_type};

class JsonStream : public streamtest::RuntimeTest {
 protected:
  void on_start() override {
    script = Script{};
    set_global("s", zv_obj_from_ptr(&scripted_stream));
    set_global("ro", zv_obj_from_ptr(&read_only_stream));
    ASSERT_EQ(exec("import json"), ZV_OBJ_NULL);
  }
};

TEST_F(JsonStream, DumpWritesTheWholeTextInPieces) {
  script.write_piece = 3;
  ASSERT_EQ(exec("r = json.dump({'k': [1, 'two', None]}, s, separators=(',', ':'))"), ZV_OBJ_NULL);
  EXPECT_EQ(global("r"), zv_const_none);
  EXPECT_EQ(script.written, "{\"k\":[1,\"two\",null]}");
}

// A lost tail is not a success: the stream's error, or EIO for a stream that stopped
// taking bytes without one.
TEST_F(JsonStream, DumpRaisesWhenTheStreamFails) {
  struct Case {
    size_t budget;
    int err;
    int expect;
  };
  for (Case c : {Case{0, EIO, EIO}, Case{5, ENOSPC, ENOSPC}, Case{5, 0, EIO}, Case{0, 0, EIO}}) {
    script.written.clear();
    script.write_budget = c.budget;
    script.write_err = c.err;
    EXPECT_EQ(os_errno(exec("json.dump(['abcdef', 123456], s)")), c.expect) << c.budget << " " << c.err;
    EXPECT_EQ(script.written.size(), c.budget);
  }
}

TEST_F(JsonStream, DumpNeedsAWritableStream) {
  EXPECT_EQ(testrt::exc_text(exec("json.dump(1, ro)")).rfind("OSError", 0), 0u);
  EXPECT_EQ(testrt::exc_text(exec("json.dump(1, 5)")).rfind("OSError", 0), 0u);
}

TEST_F(JsonStream, LoadReadsOneByteAtATimeAndStopsAfterTheLookAhead) {
  script.data = "[1, {\"a\": true}]\n{\"b\": 2}";
  ASSERT_EQ(exec("v = json.load(s)"), ZV_OBJ_NULL);
  EXPECT_EQ(testrt::printed(global("v"), PRINT_REPR), "[1, {'a': True}]");
  EXPECT_EQ(script.pos, std::string("[1, {\"a\": true}]\n").size());
  for (size_t n : script.asked) EXPECT_EQ(n, 1u);
  ASSERT_EQ(exec("w = json.load(s)"), ZV_OBJ_NULL);
  EXPECT_EQ(testrt::printed(global("w"), PRINT_REPR), "{'b': 2}");
  EXPECT_EQ(script.pos, script.data.size());
}

TEST_F(JsonStream, LoadRaisesTheStreamsError) {
  for (int err : {EIO, EAGAIN, ENODEV}) {
    script.pos = 0;
    script.asked.clear();
    script.data = "[1, 2, 3]";
    script.read_err_at = 4;
    script.read_err = err;
    EXPECT_EQ(os_errno(exec("json.load(s)")), err);
  }
  // the end of the stream inside a value is malformed text
  script = Script{};
  script.data = "[1, 2";
  EXPECT_EQ(testrt::exc_text(exec("json.load(s)")).rfind("ValueError", 0), 0u);
}

}  // namespace
