// Float text both ways, checked against the C library: glibc's printf gives the
// correctly rounded digits of the exact value, strtof the correctly rounded float.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "py/obj.h"
#include "py/parsenum.h"

namespace {

// A value the object word holds exactly (its two low mantissa bits copy the two above).
float word_float(uint32_t bits) {
    return zv_obj_float_get(zv_obj_new_float(std::bit_cast<float>(bits)));
}

std::string fmt(float f, char c, int prec, char sign = 0, size_t size = 30) {
    char buf[64];
    std::memset(buf, 'X', sizeof(buf));
    size_t n = zv_format_float(f, buf, size, c, prec, sign);
    EXPECT_EQ(buf[n], '\0');
    EXPECT_LT(n, size);
    return std::string(buf, n);
}

std::string libc(float f, char c, int prec) {
    char spec[24];
    std::snprintf(spec, sizeof(spec), "%%.%d%c", prec, c);
    char buf[128];
    std::snprintf(buf, sizeof(buf), spec, double(f));
    return buf;
}

float parse(const char *s) {
    float r = -1;
    const char *end = zv_parse_float_internal(s, std::strlen(s), &r);
    EXPECT_NE(end, nullptr) << s;
    return r;
}

uint32_t top30(float f) { return std::bit_cast<uint32_t>(f) & ~3u; }

TEST(FloatFormat, Table) {
    struct Case {
        float f;
        char c;
        int prec;
        const char *want;
    } cases[] = {
        {0.1f, 'g', ZV_FLOAT_REPR_PREC, "0.1"},
        {1e16f, 'g', ZV_FLOAT_REPR_PREC, "1e+16"},
        {1e15f, 'g', ZV_FLOAT_REPR_PREC, "1000000000000000"},
        {100.0f, 'g', ZV_FLOAT_REPR_PREC, "100"},
        {1e-5f, 'g', ZV_FLOAT_REPR_PREC, "1e-05"},
        {0.0001f, 'g', -1, "0.0001"},
        {0.00001f, 'g', -1, "1e-05"},
        {50.0f, 'g', 0, "5e+01"},
        {0.0f, 'e', -1, "0.000000e+00"},
        {-0.0f, 'f', 2, "-0.00"},
        {1e20f, 'f', 2, "100000000000000000000.00"},
        {1.5f, 'f', 12, "1.500000000000"},
        {0.125f, 'f', 2, "0.12"},   // an exact half goes to the even digit
        {0.375f, 'f', 2, "0.38"},
        {2.5f, 'f', 0, "2"},
        {9.9999f, 'f', 2, "10.00"}, // the carry adds an integer digit
        {0.000999f, 'f', 3, "0.001"},
        {0.000999f, 'f', 4, "0.0010"},
        {1e-5f, 'f', 12, "0.000010000000"},
        {1e30f, 'f', 2, "1e+30"},   // too wide for the buffer: general, prec + 1 digits
        {999999.5f, 'g', -1, "1e+06"},
        {123456.0f, 'E', 3, "1.235E+05"},
        {INFINITY, 'g', -1, "inf"},
        {-INFINITY, 'F', 2, "-INF"},
        {NAN, 'e', 2, "nan"},
        {-NAN, 'G', 2, "NAN"},     // no sign for NaN
        {1e-40f, 'e', 2, "1.00e-40"},
        {3e38f, 'e', -1, "3.000000e+38"},
        {1.0f, 'e', 0, "1e+00"},
        {12345678.0f, 'g', ZV_FLOAT_REPR_PREC, "12345678"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(fmt(c.f, c.c, c.prec), c.want) << c.c << " " << c.prec << " " << double(c.f);
    }
    EXPECT_EQ(fmt(1.5f, 'f', 1, '+'), "+1.5");
    EXPECT_EQ(fmt(1.5f, 'f', 1, ' '), " 1.5");
    EXPECT_EQ(fmt(-1.5f, 'f', 1, '+'), "-1.5");
}

// Up to six significant digits the result is the correctly rounded text of the exact
// value, which is what printf writes.
TEST(FloatFormat, ShortPrecisionsMatchPrintf) {
    std::mt19937 rng(12345);
    int checked = 0;
    for (int i = 0; i < 20000; ++i) {
        uint32_t exp = 1 + rng() % 254;
        float f = word_float((exp << 23) | (rng() & 0x7fffff));
        if (rng() & 1) {
            f = -f;
        }
        for (char c : {'e', 'g', 'f'}) {
            int prec = int(rng() % 6);
            if (c == 'e' && prec == 5) {
                prec = 4;  // six digits at most
            }
            if (c == 'f') {
                double a = std::fabs(double(f));
                int x = a >= 1 ? int(std::floor(std::log10(a))) : -1;
                if (a >= 1e12 || x + 1 + prec > 6) {
                    continue;
                }
            }
            std::string want = libc(f, c, prec);
            ASSERT_EQ(fmt(f, c, prec), want) << c << prec << " of " << libc(f, 'e', 12);
            ++checked;
        }
    }
    EXPECT_GT(checked, 40000);
}

// repr: reads back (by the C library's correctly rounded strtof) to the same 30-bit
// float, and no shorter text does.
TEST(FloatFormat, ReprIsShortestReadBack) {
    std::mt19937 rng(777);
    for (int i = 0; i < 20000; ++i) {
        uint32_t exp = 1 + rng() % 254;
        float f = word_float((exp << 23) | (rng() & 0x7fffff));
        std::string r = fmt(f, 'g', ZV_FLOAT_REPR_PREC);
        ASSERT_EQ(top30(std::strtof(r.c_str(), nullptr)), top30(f)) << r;
        // count significant digits of r
        std::string mant = r.substr(0, r.find('e'));
        std::string digits;
        for (char ch : mant) {
            if (ch >= '0' && ch <= '9') {
                digits += ch;
            }
        }
        size_t a = digits.find_first_not_of('0');
        size_t b = digits.find_last_not_of('0');
        int n = int(b - a + 1);
        if (n > 1) {
            // no text one digit shorter reads back: the nearest one nor its neighbours
            std::string shorter = libc(f, 'e', n - 2);
            size_t e = shorter.find('e');
            std::string mant = shorter.substr(0, e);
            mant.erase(mant.find('.') == std::string::npos ? mant.size() : mant.find('.'), 1);
            long long digits_value = std::atoll(mant.c_str());
            int exp10 = std::atoi(shorter.c_str() + e + 1) - (n - 2);
            for (long long d = digits_value - 1; d <= digits_value + 1; ++d) {
                char text[40];
                std::snprintf(text, sizeof(text), "%llde%d", d, exp10);
                EXPECT_NE(top30(std::strtof(text, nullptr)), top30(f)) << r << " vs " << text;
            }
        }
    }
}

TEST(FloatParse, MatchesStrtofOnWhatTheWordKeeps) {
    std::mt19937 rng(99);
    char text[64];
    for (int i = 0; i < 20000; ++i) {
        uint32_t exp = 1 + rng() % 254;
        float f = std::bit_cast<float>((exp << 23) | (rng() & 0x7fffff));
        int digits = 1 + int(rng() % 12);
        std::snprintf(text, sizeof(text), "%.*e", digits - 1, double(f));
        float want = std::strtof(text, nullptr);
        if (!std::isfinite(want)) {
            continue;
        }
        float got = parse(text);
        // one rounding in double then one to float: the last bit may differ only
        // at a double-rounding tie, which these random texts practically never hit
        ASSERT_EQ(top30(got), top30(want)) << text;
    }
}

TEST(FloatParse, Syntax) {
    struct Case {
        const char *text;
        size_t consumed;
        float value;
    } cases[] = {
        {"1_000.5", 7, 1000.5f},
        {"5.", 2, 5.0f},
        {".5", 2, 0.5f},
        {"1e3x", 3, 1000.0f},
        {"1E+2", 4, 100.0f},
        {"12.50e-1", 8, 1.25f},
        {"000000000000000000000000001", 27, 1.0f},
        {"1234567890123456789012345", 25, 1.2345679e24f},  // digits beyond the mantissa scale
        {"0.00000000000000000000000000000000000000000000001", 49, 0.0f},
        {"1e100000000000", 14, INFINITY},
        {"1e-100000000000", 15, 0.0f},
    };
    for (const Case &c : cases) {
        float r = -1;
        const char *end = zv_parse_float_internal(c.text, std::strlen(c.text), &r);
        ASSERT_NE(end, nullptr) << c.text;
        EXPECT_EQ(size_t(end - c.text), c.consumed) << c.text;
        EXPECT_EQ(top30(r), top30(c.value)) << c.text;
    }
    float r;
    EXPECT_EQ(zv_parse_float_internal("1e", 2, &r), nullptr);
    EXPECT_EQ(zv_parse_float_internal("1e+", 3, &r), nullptr);
}

TEST(FloatFormat, SmallBuffersStayInside) {
    // the smallest buffer allowed: every presentation and precision fits
    std::mt19937 rng(5);
    for (int i = 0; i < 3000; ++i) {
        float f = word_float(rng());
        for (char c : {'e', 'f', 'g'}) {
            for (int prec : {-1, 0, 3, 9, 15, 30, ZV_FLOAT_REPR_PREC}) {
                char buf[19 + 8];
                std::memset(buf, 'X', sizeof(buf));
                size_t n = zv_format_float(f, buf, 19, c, prec, '+');
                ASSERT_LT(n, 19u);
                ASSERT_EQ(buf[n], '\0');
                ASSERT_EQ(buf[19], 'X');
                if (std::isfinite(f)) {
                    // whatever was cut, the text still reads back close to the value
                    float back = std::strtof(buf, nullptr);
                    if (c != 'f' && prec >= 6) {
                        ASSERT_NEAR(back, f, std::fabs(f) * 1e-5f) << buf;
                    }
                }
            }
        }
    }
}

}  // namespace
