// The settings reader over a real internal drive: key matching, quoted and bare values,
// escapes, the fixed-buffer length rule and the typed integer and string readers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include <sim/faults.h>
#include <sim/flash.h>

#include "../sim_kernel/fixture.h"
#include "extmod/vfs_fat.h"
#include "lib/fat/fat_engine.h"
#include "supervisor/flash.h"
#include "supervisor/shared/filesystem.h"
#include "supervisor/shared/settings.h"
#include "py/gc.h"
#include "py/nlr.h"
#include "py/vstr.h"
#include "py/objstr.h"
#include "py/qstr.h"
#include "py/stackctrl.h"
#include "py/state.h"

namespace {

// Replaces the whole file on the mounted drive, so filesystem_init must have run. f_close comes
// first in the final condition so that the file is closed even when the write failed, and
// comparing the count catches a write that was cut short.
bool write_settings(const std::string& data) {
  FATFS* fs = &filesystem_tavrin()->fatfs;
  FIL f;
  if (f_open(fs, &f, "/settings.toml", FA_WRITE | FA_CREATE_ALWAYS) != FR_OK) return false;
  UINT put = 0;
  FRESULT r = f_write(&f, data.data(), static_cast<UINT>(data.size()), &put);
  return f_close(&f) == FR_OK && r == FR_OK && put == data.size();
}

// The value is filled in only when err is SETTINGS_OK; on failure it is empty.
struct Got {
  settings_err_t err;
  std::string value;
  bool quoted;
};

Got raw(const char* key, size_t room = 128) {
  // The filler is neither a NUL nor part of an expected value, so a missing terminator would show
  // up as stray bytes in the result. The room counts the terminating NUL.
  std::string buf(room, '\x7f');
  bool quoted = false;
  settings_err_t err = settings_get_buf_terminated(key, buf.data(), room, &quoted);
  return {err, err == SETTINGS_OK ? std::string(buf.c_str()) : std::string(), quoted};
}

// Gives each test a blank internal drive in a file of its own. The process id and test name in the
// path keep parallel runs apart, and a file left by an earlier run is removed before opening. The
// flash layer is reset after the new file is opened and again before it is deleted, so no state
// carries over from one drive to the next.
class Settings : public kt::Kernel {
 protected:
  void SetUp() override {
    kt::Kernel::SetUp();
    path_ = testing::TempDir() + "emberlyn_settings_" + std::to_string(getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name();
    std::remove(path_.c_str());
    std::string error;
    ASSERT_TRUE(sim::flash_open(path_, &error)) << error;
    supervisor_flash_reset_state();
  }
  void TearDown() override {
    supervisor_flash_reset_state();
    std::remove(path_.c_str());
    kt::Kernel::TearDown();
  }
  std::string path_;
};

TEST_F(Settings, NoDriveOrNoFileIsAnOpenError) {
  kt::run_main([] {
    EXPECT_EQ(raw("A").err, SETTINGS_ERR_OPEN);  // nothing mounted yet
    EXPECT_TRUE(filesystem_init(true, false));
    // The successful unlink also shows that filesystem_init put a settings file on the new drive.
    EXPECT_EQ(f_unlink(&filesystem_tavrin()->fatfs, "/settings.toml"), FR_OK);
    EXPECT_EQ(raw("A").err, SETTINGS_ERR_OPEN);
    int32_t v = 7;
    EXPECT_EQ(settings_get_int("A", &v), SETTINGS_ERR_OPEN);
    // A failed integer read leaves the caller's variable alone, so a default set beforehand
    // survives.
    EXPECT_EQ(v, 7);
    EXPECT_TRUE(write_settings(""));
    EXPECT_EQ(raw("A").err, SETTINGS_ERR_NOT_FOUND);  // the default drive's empty file
    return 0;
  });
}

TEST_F(Settings, KeysMatchExactlyAndOnlyBeforeTheFirstTable) {
  kt::run_main([] {
    EXPECT_TRUE(filesystem_init(true, false));
    // AB stands before A so that a match on the first letters alone would give the wrong value.
    // The line without an equals sign is passed over and the keys after it are still found.
    EXPECT_TRUE(write_settings(
        "# A = commented\n"
        "\n"
        "   \t\n"
        "AB = long\n"
        "A = 1\n"
        "bad line without equals\n"
        "  SPACED\t=\t  x  \n"
        "lower = y\n"
        "DUP = first\n"
        "DUP = second\n"
        "[table]\n"
        "LATE = 1\n"));
    // The first of two equal keys wins, case matters, blanks around the key and value are dropped,
    // and a key after the table header is not found. Neither a comment sign nor the first word of
    // a malformed line counts as a key.
    struct {
      const char* key;
      settings_err_t err;
      const char* value;
    } cases[] = {
        {"A", SETTINGS_OK, "1"},          {"AB", SETTINGS_OK, "long"},     {"ABC", SETTINGS_ERR_NOT_FOUND, ""},
        {"SPACED", SETTINGS_OK, "x"},     {"LOWER", SETTINGS_ERR_NOT_FOUND, ""}, {"lower", SETTINGS_OK, "y"},
        {"DUP", SETTINGS_OK, "first"},    {"LATE", SETTINGS_ERR_NOT_FOUND, ""}, {"#", SETTINGS_ERR_NOT_FOUND, ""},
        {"bad", SETTINGS_ERR_NOT_FOUND, ""},
    };
    for (const auto& c : cases) {
      Got g = raw(c.key);
      EXPECT_EQ(g.err, c.err) << c.key;
      EXPECT_EQ(g.value, c.value) << c.key;
      if (g.err == SETTINGS_OK) {
        EXPECT_FALSE(g.quoted) << c.key;
      }
    }
    // A file holding only A = 1 does not answer for AB.
    EXPECT_TRUE(write_settings("A = 1"));
    EXPECT_EQ(raw("AB").err, SETTINGS_ERR_NOT_FOUND);
    EXPECT_EQ(raw("A").value, "1");  // no newline at the end of the file
    return 0;
  });
}

TEST_F(Settings, QuotedValuesTakeEscapesAndMayOnlyBeFollowedByAComment) {
  kt::run_main([] {
    EXPECT_TRUE(filesystem_init(true, false));
    // C++ removes one level of escaping here: a doubled backslash puts a single one in the file
    // for the reader to decode, while \xc3\xa9 puts the two raw bytes there. The last line ends
    // right after a backslash, with no closing quote or newline.
    EXPECT_TRUE(write_settings(
        "ESC = \"a\\tb\\u00e9\"\n"
        "CTRL = \"\\b\\f\\n\\r\\t\\v\"\n"
        "QUOTE = \"say \\\"hi\\\" \\\\ \\q\"\n"
        "BIG = \"\\U0001F600\"\n"
        "TOOBIG = \"\\U00110000\"\n"
        "PREFIX = \"\\u0x41\"\n"
        "SHORT = \"\\u41\"\n"
        "NOTHEX = \"\\u00zz\"\n"
        "TRAIL = \"x\" y\n"
        "COMMENT = \"x\"   # fine\n"
        "OPEN = \"no end\n"
        "EMPTYQ = \"\"\n"
        "EMPTY =   \n"
        "UTF = \"caf\xc3\xa9\"\n"
        "HASH = \"a # b\"\n"
        "NULESC = \"a\\u0000b\"\n"
        "ESCEND = \"a\\"));
    struct {
      const char* key;
      settings_err_t err;
      const char* value;
    } cases[] = {
        {"ESC", SETTINGS_OK, "a\tb\xc3\xa9"},
        {"CTRL", SETTINGS_OK, "\b\f\n\r\t\v"},
        {"QUOTE", SETTINGS_OK, "say \"hi\" \\ q"},
        {"BIG", SETTINGS_OK, "\xf0\x9f\x98\x80"},
        {"TOOBIG", SETTINGS_ERR_UNICODE, ""},
        {"PREFIX", SETTINGS_OK, "A"},  // strtoul's 0x prefix counts among the four
        {"SHORT", SETTINGS_ERR_BAD_VALUE, ""},
        {"NOTHEX", SETTINGS_ERR_BAD_VALUE, ""},
        {"TRAIL", SETTINGS_ERR_BAD_VALUE, ""},
        {"COMMENT", SETTINGS_OK, "x"},
        {"OPEN", SETTINGS_ERR_BAD_VALUE, ""},
        {"EMPTYQ", SETTINGS_OK, ""},
        {"EMPTY", SETTINGS_ERR_BAD_VALUE, ""},
        {"UTF", SETTINGS_OK, "caf\xc3\xa9"},
        {"HASH", SETTINGS_OK, "a # b"},
        {"NULESC", SETTINGS_ERR_BAD_VALUE, ""},  // a terminated string cannot hold it
        {"ESCEND", SETTINGS_ERR_BAD_VALUE, ""},
    };
    for (const auto& c : cases) {
      Got g = raw(c.key);
      EXPECT_EQ(g.err, c.err) << c.key;
      EXPECT_EQ(g.value, c.value) << c.key;
      if (g.err == SETTINGS_OK) {
        // Even an empty quoted value reports itself as quoted, which sets it apart from a bare key
        // with nothing after the equals sign, a bad value.
        EXPECT_TRUE(g.quoted) << c.key;
      }
    }
    return 0;
  });
}

TEST_F(Settings, BareValuesEndAtACommentAndLoseTrailingBlanks) {
  kt::run_main([] {
    EXPECT_TRUE(filesystem_init(true, false));
    // Spaces, tabs and carriage returns at the end are all dropped in any mix, so files with CRLF
    // endings read the same. A double quote has meaning only as the first character of a value;
    // single quotes and brackets are plain text.
    EXPECT_TRUE(write_settings(
        "WORDS = two words   \n"
        "CRLF = value\r\n"
        "MIXED = a \t\r \n"
        "NUM = 65536 # bytes\n"
        "ODD = 'single' [x] \"q\n"));
    EXPECT_EQ(raw("WORDS").value, "two words");
    EXPECT_EQ(raw("CRLF").value, "value");
    EXPECT_EQ(raw("MIXED").value, "a");
    EXPECT_EQ(raw("NUM").value, "65536");
    EXPECT_EQ(raw("ODD").value, "'single' [x] \"q");
    return 0;
  });
}

TEST_F(Settings, AFixedBufferReportsAValueTooLongInsteadOfCuttingIt) {
  kt::run_main([] {
    EXPECT_TRUE(filesystem_init(true, false));
    EXPECT_TRUE(write_settings("K = abcde\nT = abcde      \nE = \"\\u00e9\\u00e9\"\n"));
    EXPECT_EQ(raw("K", 6).err, SETTINGS_OK);  // five bytes and the NUL
    EXPECT_EQ(raw("K", 6).value, "abcde");
    EXPECT_EQ(raw("K", 5).err, SETTINGS_ERR_LENGTH);
    // Trailing blanks past the end of the buffer are not part of the value.
    EXPECT_EQ(raw("T", 6).err, SETTINGS_OK);
    EXPECT_EQ(raw("T", 6).value, "abcde");
    EXPECT_EQ(raw("E", 5).value, "\xc3\xa9\xc3\xa9");
    EXPECT_EQ(raw("E", 4).err, SETTINGS_ERR_LENGTH);
    // Nothing is written past the buffer given.
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    // The reader is told of 3 bytes out of 8, so bytes 3 to 7 must keep their filler. What it
    // leaves in the first three is not checked.
    EXPECT_EQ(settings_get_buf_terminated("K", buf, 3, nullptr), SETTINGS_ERR_LENGTH);
    EXPECT_EQ(std::string(buf + 3, 5), "#####");
    return 0;
  });
}

TEST_F(Settings, IntegersInEveryBaseAndTheirFailures) {
  kt::run_main([] {
    EXPECT_TRUE(filesystem_init(true, false));
    // The prefix chooses the base: 0x10000 is 65536 and 0100 is octal 64, which is why 09 is
    // refused. The whole word has to be a number, so 12ab fails instead of giving 12.
    EXPECT_TRUE(write_settings(
        "DEC = 65536\n"
        "HEX = 0x10000\n"
        "OCT = 0100\n"
        "NEG = -12\n"
        "PLUS = +7\n"
        "COMMENTED = 65536 # bytes\n"
        "QUOTED = \"65536\"\n"
        "WORD = 12ab\n"
        "NONE = abc\n"
        "LONG = 12345678901234567890\n"
        "MAX = 2147483647\n"
        "OVER = 2147483648\n"
        "MIN = -2147483648\n"
        "BADOCT = 09\n"));
    struct {
      const char* key;
      settings_err_t err;
      int32_t value;
    } cases[] = {
        {"DEC", SETTINGS_OK, 65536},
        {"HEX", SETTINGS_OK, 65536},
        {"OCT", SETTINGS_OK, 64},
        {"NEG", SETTINGS_OK, -12},
        {"PLUS", SETTINGS_OK, 7},
        {"COMMENTED", SETTINGS_OK, 65536},
        {"QUOTED", SETTINGS_ERR_BAD_VALUE, -1},
        {"WORD", SETTINGS_ERR_BAD_VALUE, -1},
        {"NONE", SETTINGS_ERR_BAD_VALUE, -1},
        {"LONG", SETTINGS_ERR_LENGTH, -1},
        {"MAX", SETTINGS_OK, INT32_MAX},
        {"OVER", SETTINGS_ERR_BAD_VALUE, -1},
        {"MIN", SETTINGS_OK, INT32_MIN},
        {"BADOCT", SETTINGS_ERR_BAD_VALUE, -1},
        {"MISSING", SETTINGS_ERR_NOT_FOUND, -1},
    };
    for (const auto& c : cases) {
      // Starts at -1, the value expected in every failing case, to show that a failure writes
      // nothing.
      int32_t v = -1;
      EXPECT_EQ(settings_get_int(c.key, &v), c.err) << c.key;
      EXPECT_EQ(v, c.value) << c.key;
    }
    return 0;
  });
}

TEST_F(Settings, StringsMustBeQuoted) {
  kt::run_main([] {
    EXPECT_TRUE(filesystem_init(true, false));
    EXPECT_TRUE(write_settings("FONT = \"font.bdf\"\nBARE = font.bdf\n"));
    char buf[16] = "x";
    EXPECT_EQ(settings_get_str("FONT", buf, sizeof buf), SETTINGS_OK);
    EXPECT_STREQ(buf, "font.bdf");
    EXPECT_EQ(settings_get_str("BARE", buf, sizeof buf), SETTINGS_ERR_BAD_VALUE);
    // The buffer held the font name from the previous read, so finding it empty shows that a
    // failed string read clears it. This differs from the integer reader, which leaves its output
    // alone.
    EXPECT_STREQ(buf, "");
    // "font.bdf" is eight characters and needs nine bytes with its NUL.
    EXPECT_EQ(settings_get_str("FONT", buf, 8), SETTINGS_ERR_LENGTH);
    EXPECT_STREQ(buf, "");
    return 0;
  });
}

TEST_F(Settings, EveryRequestReadsTheFileAfresh) {
  kt::run_main([] {
    EXPECT_TRUE(filesystem_init(true, false));
    EXPECT_TRUE(write_settings("V = 1\n"));
    EXPECT_EQ(raw("V").value, "1");
    EXPECT_TRUE(write_settings("V = 2\n"));
    EXPECT_EQ(raw("V").value, "2");
    // No file handle is left open by any outcome, found or not.
    raw("MISSING");
    // Room for one byte holds only the NUL, so this takes the too-long path. The results of both
    // calls are ignored, as only the closing of the file matters here.
    raw("V", 1);
    // A non-zero count in the drive's lock table would mean that a file is still open.
    for (const FF_OPENREC& r : filesystem_tavrin()->fatfs.locks) EXPECT_EQ(r.count, 0u);
    return 0;
  });
}

TEST_F(Settings, BooleansAndFloatsAreBareWordsReadInFull) {
  kt::run_main([] {
    EXPECT_TRUE(filesystem_init(true, false));
    // One line per form: exact and near-miss booleans, signed infinities, both spellings of NaN,
    // and numbers with something missing or left over.
    EXPECT_TRUE(write_settings(
        "T = true\nF = false\nCAP = True\nQT = \"true\"\nMAYBE = maybe\n"
        "E = 1.5e3\nNEGINF = -inf\nPINF = +inf\nNAN = nan\nUPNAN = NaN\nHALF = .5\n"
        "TRAIL = 1.5x\nEXP = 1e\nSIGNS = --1\nQF = \"1.5\"\nINT = 7\n"));
    struct {
      const char* key;
      settings_err_t err;
      // Only the bare lower-case words count; a capital letter or quotes make a bad value.
      bool value;
    } bools[] = {{"T", SETTINGS_OK, true},   {"F", SETTINGS_OK, false}, {"CAP", SETTINGS_ERR_BAD_VALUE, false},
                 {"QT", SETTINGS_ERR_BAD_VALUE, false}, {"MAYBE", SETTINGS_ERR_BAD_VALUE, false},
                 {"NONE", SETTINGS_ERR_NOT_FOUND, false}};
    for (const auto& c : bools) {
      bool v = false;
      EXPECT_EQ(settings_get_bool(c.key, &v), c.err) << c.key;
      if (c.err == SETTINGS_OK) {
        EXPECT_EQ(v, c.value) << c.key;
      }
    }
    struct {
      const char* key;
      settings_err_t err;
      // The word must be consumed to its end, so 1.5x, 1e and --1 fail, while a plain 7 and .5 are
      // accepted. Only lower-case nan is taken.
      float value;
    } floats[] = {{"E", SETTINGS_OK, 1500.0f},   {"NEGINF", SETTINGS_OK, -INFINITY}, {"PINF", SETTINGS_OK, INFINITY},
                  {"HALF", SETTINGS_OK, 0.5f},    {"INT", SETTINGS_OK, 7.0f},
                  {"UPNAN", SETTINGS_ERR_BAD_VALUE, 0}, {"TRAIL", SETTINGS_ERR_BAD_VALUE, 0},
                  {"EXP", SETTINGS_ERR_BAD_VALUE, 0},   {"SIGNS", SETTINGS_ERR_BAD_VALUE, 0},
                  {"QF", SETTINGS_ERR_BAD_VALUE, 0},    {"T", SETTINGS_ERR_BAD_VALUE, 0}};
    for (const auto& c : floats) {
      zv_float_t v = 0;
      EXPECT_EQ(settings_get_float(c.key, &v), c.err) << c.key;
      if (c.err == SETTINGS_OK) {
        EXPECT_EQ(v, c.value) << c.key;
      }
    }
    // NaN is unequal to itself, so it cannot go through the table's comparison.
    zv_float_t n = 0;
    EXPECT_EQ(settings_get_float("NAN", &n), SETTINGS_OK);
    EXPECT_TRUE(std::isnan(n));
    return 0;
  });
}

// Python heap for the two tests below. Each sets it up again from the start, so no object survives
// from one to the other.
alignas(16) uint8_t obj_heap[128 * 1024];

TEST_F(Settings, ObjectsAreAStrForQuotedTextElseBoolIntOrFloat) {
  kt::run_main([] {
    // The fixture starts a kernel but no interpreter, and str and float results need a heap. The
    // state is cleared first, then the heap and the qstr table are set up, all before any object
    // is requested.
    std::memset(&zv_state_ctx, 0, sizeof(zv_state_ctx));
    gc_init(obj_heap, obj_heap + sizeof(obj_heap));
    qstr_init();
    EXPECT_TRUE(filesystem_init(true, false));
    // BAD8 holds the raw byte 0xff inside quotes, which is not valid UTF-8. W is a bare word that
    // is neither a boolean nor a number.
    EXPECT_TRUE(write_settings(
        "S = \"caf\\u00e9\"\nB = true\nI = 0x10\nF = 1.5e3\nW = maybe\nBIG = 99999999999\n"
        "BAD8 = \"\xff\"\nNEG = -inf\n"));
    zv_obj_t v = ZV_OBJ_NULL;
    EXPECT_EQ(settings_get_obj("S", &v), SETTINGS_OK);
    EXPECT_TRUE(zv_obj_is_str(v));
    size_t len = 0;
    const byte* d = zv_obj_str_get_data(v, &len);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d), len), "caf\xc3\xa9");
    EXPECT_EQ(settings_get_obj("B", &v), SETTINGS_OK);
    EXPECT_EQ(v, zv_const_true);
    EXPECT_EQ(settings_get_obj("I", &v), SETTINGS_OK);
    EXPECT_TRUE(zv_obj_is_small_int(v));
    // The same base rule as the integer reader: 0x10 is 16.
    EXPECT_EQ(zv_obj_small_int_value(v), 16);
    EXPECT_EQ(settings_get_obj("F", &v), SETTINGS_OK);
    EXPECT_TRUE(zv_obj_is_float(v));
    EXPECT_EQ(zv_obj_float_get(v), 1500.0f);
    EXPECT_EQ(settings_get_obj("NEG", &v), SETTINGS_OK);
    EXPECT_EQ(zv_obj_float_get(v), -INFINITY);
    // Too big for an integer, so it reads as a float.
    EXPECT_EQ(settings_get_obj("BIG", &v), SETTINGS_OK);
    EXPECT_TRUE(zv_obj_is_float(v));
    // Cleared here so that the last check can show that none of the three failures stored an
    // object.
    v = ZV_OBJ_NULL;
    EXPECT_EQ(settings_get_obj("W", &v), SETTINGS_ERR_BAD_VALUE);
    EXPECT_EQ(settings_get_obj("BAD8", &v), SETTINGS_ERR_BAD_VALUE);  // not text
    EXPECT_EQ(settings_get_obj("MISSING", &v), SETTINGS_ERR_NOT_FOUND);
    EXPECT_EQ(v, ZV_OBJ_NULL);
    for (const FF_OPENREC& r : filesystem_tavrin()->fatfs.locks) EXPECT_EQ(r.count, 0u);
    return 0;
  });
}

TEST_F(Settings, AValueTooBigForTheHeapRaisesWithTheFileClosed) {
  kt::run_main([] {
    std::memset(&zv_state_ctx, 0, sizeof(zv_state_ctx));
    zv_stack_ctrl_init();
    gc_init(obj_heap, obj_heap + sizeof(obj_heap));
    qstr_init();
    EXPECT_TRUE(filesystem_init(true, false));
    // The value is 131072 + 4096 = 135168 bytes, longer than the whole heap, so the growing string
    // is certain to run out of memory.
    EXPECT_TRUE(write_settings("HUGE = " + std::string(sizeof(obj_heap) + 4096, 'x') + "\nSMALL = 1\n"));
    static vstr_t vstr;
    vstr_init(&vstr, 64);
    // Switched on after the drive and the string are set up, so that those steps are not the ones
    // to fail.
    sim::malloc_fail(-1);  // the heap is the static buffer alone
    nlr_buf_t nlr;
    // A raise makes nlr_push return a second time, as setjmp does, and a volatile local keeps its
    // value dependable across the jump.
    volatile bool raised = false;
    if (nlr_push(&nlr) == 0) {
      settings_get_raw_vstr("HUGE", &vstr);
      nlr_pop();
    } else {
      raised = true;
    }
    // Lifted before the checks, so that the next read is not affected by the fault.
    sim::malloc_fail(0);
    EXPECT_TRUE(raised);
    // The raise leaves the reader without its normal return, so a count of zero shows that the
    // file is closed on that path as well.
    for (const FF_OPENREC& r : filesystem_tavrin()->fatfs.locks) EXPECT_EQ(r.count, 0u);
    // The drive is still usable for the next request.
    char buf[8];
    // SMALL comes after the huge line, so the reader also has to get past a value it could not
    // have stored.
    EXPECT_EQ(settings_get_buf_terminated("SMALL", buf, sizeof buf, nullptr), SETTINGS_OK);
    EXPECT_STREQ(buf, "1");
    return 0;
  });
}

}  // namespace
