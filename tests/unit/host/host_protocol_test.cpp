// The host side's protocol pieces: JSON lines, base64, the command line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../../platform/sim/host/base64.h"
#include "../../../platform/sim/host/json.h"
#include "../../../platform/sim/host/options.h"

namespace {

using sim::json::Value;

// Checks the text formats the host side reads and writes. Base64 and JSON are tested in both
// directions, and command lines go through parse_options into an Options, which apply_options then
// carries into a BoardConfig. Bad input must make the parsers return false, with a message in err
// for JSON and options. The tests share no state.
TEST(Base64, Rfc4648Vectors) {
    // Lengths 0 to 6 meet each remainder of three twice: one byte left over gives two padding
    // signs, two give one, none gives none.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, coded] : cases) {
        EXPECT_EQ(sim::base64_encode(plain), coded);
        std::string back;
        ASSERT_TRUE(sim::base64_decode(coded, &back)) << coded;
        EXPECT_EQ(back, plain);
    }
}

TEST(Base64, EveryByteRoundTrips) {
    std::string all;
    // 256 bytes are 85 groups of three and one byte over, so padding is covered as well as zero
    // and the values above 127.
    for (int i = 0; i < 256; ++i) all += char(i);
    std::string back;
    ASSERT_TRUE(sim::base64_decode(sim::base64_encode(all), &back));
    EXPECT_EQ(back, all);
}

TEST(Base64, RejectsBadInput) {
    // In turn: a length that is no multiple of four, one digit with too few bits for a byte,
    // padding before the end, a character outside the alphabet, padding alone, and a digit after
    // padding.
    for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9v!A==", "====", "Zm=v"}) {
        std::string out = "untouched";
        EXPECT_FALSE(sim::base64_decode(bad, &out)) << bad;
        // "Zm9v!A==" starts with a valid group, so the output may be written only once the entire
        // text has decoded.
        EXPECT_EQ(out, "untouched");
    }
}

TEST(Json, ParsesWhatTheBenchSends) {
    Value v;
    std::string err;
    ASSERT_TRUE(sim::json::parse(
        R"( {"op": "gpio_set", "pin": "P0_23", "level": 1, "ok": true, "x": null,
            "f": -2.5e-1, "list": [1, [2], {}], "s": "a\"b\\c\n\u00e9\ud83d\ude00"} )", &v, &err))
        << err;
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(v.find("op")->as_string(), "gpio_set");
    EXPECT_TRUE(v.find("level")->is_int());
    EXPECT_EQ(v.find("level")->as_int(), 1);
    EXPECT_TRUE(v.find("ok")->as_bool());
    EXPECT_TRUE(v.find("x")->is_null());
    EXPECT_FALSE(v.find("f")->is_int());
    EXPECT_DOUBLE_EQ(v.find("f")->as_double(), -0.25);
    EXPECT_EQ(v.find("list")->items().size(), 3u);
    EXPECT_EQ(v.find("s")->as_string(), "a\"b\\c\n\xc3\xa9\xf0\x9f\x98\x80");
    // An absent key gives a null pointer, unlike a key whose value is null, so callers must check
    // before dereferencing.
    EXPECT_EQ(v.find("missing"), nullptr);
}

TEST(Json, LargeIntegersStayExact) {
    Value v;
    std::string err;
    ASSERT_TRUE(sim::json::parse(R"({"ms": 3600000000, "ticks": 117964800000000})", &v, &err));
    // Beyond 2147483647, the signed 32-bit limit; the tick count does not fit in 32 bits at all.
    EXPECT_EQ(v.find("ms")->as_int(), 3600000000ll);
    EXPECT_EQ(v.find("ticks")->as_int(), 117964800000000ll);
    EXPECT_EQ(Value(int64_t(117964800000000ll)).dump(), "117964800000000");
}

TEST(Json, RejectsMalformedText) {
    // Besides truncated text, these cover a trailing comma, a second value after a complete one,
    // an unquoted key, an unknown escape, a raw tab inside a string and a point with no digit
    // after it.
    const char* cases[] = {"", "{", "{\"a\" 1}", "{\"a\": 1,}", "[1, 2", "tru", "\"abc",
                           "{\"a\": 01x}", "1 2", "{a: 1}", "\"\\q\"", "\"tab\there\"", "-",
                           "[1.]", "\"\\u12\""};
    for (const char* text : cases) {
        Value v;
        std::string err;
        EXPECT_FALSE(sim::json::parse(text, &v, &err)) << text;
        EXPECT_FALSE(err.empty()) << text;
    }
}

TEST(Json, DeepNestingIsRefused) {
    // A parser that recursed for each bracket without a bound could exhaust the stack here; this
    // call has to return false instead.
    std::string deep(10000, '[');
    Value v;
    std::string err;
    EXPECT_FALSE(sim::json::parse(deep, &v, &err));
}

TEST(Json, DumpEscapesAndRoundTrips) {
    Value obj = Value::object();
    obj.set("ok", true);
    obj.set("data", std::string("\x01\"\\\n\t", 5));
    obj.set("n", -7);
    obj.set("half", 0.5);
    Value arr = Value::array();
    arr.push(Value());
    arr.push("x");
    obj.set("arr", arr);
    obj.set("n", 8);   // replaces, keeps one key
    std::string text = obj.dump();
    // Keys come out in the order they were first set, so the replaced n keeps its place between
    // data and half.
    EXPECT_EQ(text, R"({"ok": true, "data": "\u0001\"\\\n\t", "n": 8, "half": 0.5, "arr": [null, "x"]})");
    EXPECT_EQ(text.find('\n'), std::string::npos);   // one line on the wire
    Value back;
    std::string err;
    ASSERT_TRUE(sim::json::parse(text, &back, &err)) << err;
    EXPECT_EQ(back.dump(), text);
}

sim::Options parse_ok(std::vector<std::string> args) {
    sim::Options o;
    std::string err;
    // EXPECT and not ASSERT, because a gtest ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(sim::parse_options(args, &o, &err)) << err;
    return o;
}

TEST(Options, Defaults) {
    sim::Options o = parse_ok({});
    EXPECT_EQ(o.console, sim::ConsoleKind::Stdio);
    EXPECT_EQ(o.clock, sim::ClockMode::Real);
    EXPECT_FALSE(o.direct);
    EXPECT_TRUE(o.flash_path.empty());
}

TEST(Options, EveryOption) {
    // Values are accepted both as the next argument and after an equals sign, and the bare prog.py
    // becomes run_file and turns direct on.
    sim::Options o = parse_ok({"--flash", "f.img", "--console", "unix:/tmp/c.sock", "--bench=/tmp/b.sock",
                               "--drive", "/tmp/d.sock", "--clock", "virtual", "--log", "l.txt",
                               "--device-id", "0123456789abcDEF", "--seed", "0x10", "prog.py"});
    EXPECT_EQ(o.flash_path, "f.img");
    EXPECT_EQ(o.console, sim::ConsoleKind::Unix);
    EXPECT_EQ(o.console_path, "/tmp/c.sock");
    EXPECT_EQ(o.bench_path, "/tmp/b.sock");
    EXPECT_EQ(o.drive_path, "/tmp/d.sock");
    EXPECT_EQ(o.clock, sim::ClockMode::Virtual);
    EXPECT_EQ(o.log_path, "l.txt");
    EXPECT_TRUE(o.direct);
    EXPECT_EQ(o.run_file, "prog.py");
    // Sixteen hex digits in either case make eight bytes, the leftmost pair first.
    const uint8_t id[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    EXPECT_EQ(0, memcmp(o.device_id, id, 8));
    EXPECT_EQ(o.seed, 16u);

    sim::BoardConfig cfg;
    sim::apply_options(o, &cfg);
    EXPECT_EQ(cfg.flash_path, "f.img");
    EXPECT_EQ(0, memcmp(cfg.device_id, id, 8));
    EXPECT_EQ(cfg.entropy_seed, 16u);

    sim::Options c = parse_ok({"-c", "print(1)", "--console", "pty"});
    EXPECT_TRUE(c.direct);
    ASSERT_TRUE(c.code.has_value());
    EXPECT_EQ(*c.code, "print(1)");
    EXPECT_EQ(c.console, sim::ConsoleKind::Pty);
}

TEST(Options, UnsetDeviceSettingsKeepTheBoardDefaults) {
    sim::BoardConfig cfg, defaults;
    sim::apply_options(parse_ok({}), &cfg);
    // Both configs start out alike and only cfg went through apply_options, so a difference means
    // an unset option overwrote a default.
    EXPECT_EQ(0, memcmp(cfg.device_id, defaults.device_id, 8));
    EXPECT_EQ(cfg.entropy_seed, defaults.entropy_seed);
}

TEST(Options, BadCommandLines) {
    // The second device id has the right length but ends in a non-hex digit, and the long seed
    // exceeds 64 bits. Two programs, or code together with a file, are refused as conflicting.
    const std::vector<std::vector<std::string>> cases = {
        {"--nope"}, {"-x"}, {"--flash"}, {"--clock", "fast"}, {"--console", "unix:"},
        {"--console", "tty"}, {"--device-id", "0123"}, {"--device-id", "0123456789abcdeg"},
        {"--seed", "-3"}, {"--seed", "99999999999999999999999"}, {"--seed", ""},
        {"readme.txt"}, {"a.py", "b.py"}, {"--run", "a.py", "b.py"}, {"-c", "x", "--run", "y.py"},
        {"--help=yes"},
    };
    for (const auto& args : cases) {
        sim::Options o;
        std::string err;
        EXPECT_FALSE(sim::parse_options(args, &o, &err)) << args[0];
        EXPECT_FALSE(err.empty()) << args[0];
    }
}

TEST(Options, HelpNamesEveryOption) {
    std::string text = sim::usage_text("emberlyn");
    // "-c" is looked up with its argument, since on its own it would also match inside "--console"
    // and "--clock".
    for (const char* opt : {"--flash", "--console", "--bench", "--drive", "--clock", "--log", "--run",
                            "-c CODE", "--device-id", "--seed", "--help", "Ctrl-]"})
        EXPECT_NE(text.find(opt), std::string::npos) << opt;
}

}  // namespace
