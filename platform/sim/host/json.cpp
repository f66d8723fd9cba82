/*
 * Turns Value trees into one-line JSON text and reads such text back by recursive descent. On the
 * way out, dump() starts a string that dump_to() appends to while it walks nested arrays and
 * objects. On the way in, parse() drives a Parser whose cursor, error text and depth are shared by
 * its methods, with value() choosing one by the first character and calling itself for nested
 * values. A failure travels up as false, and the caller's result is assigned only once the whole
 * text has been accepted.
 */
#include "json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace sim::json {

Value::Value(double v) : type_(Type::Number), num_(v) {
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9.007199254740992e15) {
        int_ = static_cast<int64_t>(v);
        is_int_ = true;
    }
}

// A linear scan, which keeps members in insertion order. Values of other types have no members
// unless set() gave them some, so the loop falls through to null. The pointer refers into
// members_, so a later set() that appends a key can invalidate it.
const Value* Value::find(const std::string& key) const {
    for (const auto& [k, v] : members_)
        if (k == key) return &v;
    return nullptr;
}

// Turns a value of another type into an object first. The returned reference lasts until the next
// append, because members_ may then reallocate.
Value& Value::set(const std::string& key, Value v) {
    type_ = Type::Object;
    for (auto& [k, old] : members_)
        if (k == key) { old = std::move(v); return old; }
    members_.emplace_back(key, std::move(v));
    return members_.back().second;
}

static void dump_string(const std::string& s, std::string& out) {
    out += '"';
    // The unsigned type matters: with a signed char, UTF-8 bytes from 0x80 up would be negative,
    // pass the c < 0x20 test and be escaped as control characters. As it is they are copied
    // through unchanged.
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

void Value::dump_to(std::string& out) const {
    switch (type_) {
    case Type::Null: out += "null"; break;
    case Type::Bool: out += bool_ ? "true" : "false"; break;
    case Type::Number:
        // The integer comes first because num_ is a double and would lose digits above 2^53;
        // 9007199254740993 prints exactly only from int_.
        if (is_int_) {
            out += std::to_string(int_);
        } else if (!std::isfinite(num_)) {
            out += "null";   // JSON has no NaN or infinity
        } else {
            char buf[32];
            // Seventeen significant digits are enough for a double to read back as the same value.
            std::snprintf(buf, sizeof buf, "%.17g", num_);
            out += buf;
        }
        break;
    case Type::String: dump_string(str_, out); break;
    case Type::Array: {
        out += '[';
        bool first = true;
        for (const auto& v : items_) {
            if (!first) out += ", ";
            first = false;
            v.dump_to(out);
        }
        out += ']';
        break;
    }
    case Type::Object: {
        out += '{';
        bool first = true;
        for (const auto& [k, v] : members_) {
            if (!first) out += ", ";
            first = false;
            dump_string(k, out);
            out += ": ";
            v.dump_to(out);
        }
        out += '}';
        break;
    }
    }
}

std::string Value::dump() const {
    std::string out;
    dump_to(out);
    return out;
}

namespace {

// A cursor over the text. s is a reference, so the text must outlive the parser, and i is the
// offset of the next unread byte.
struct Parser {
    explicit Parser(const std::string& text) : s(text) {}
    const std::string& s;
    size_t i = 0;
    std::string err;
    int depth = 0;

    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    }
    // Keeps the first reason, the one closest to the fault, even if an outer level fails again. It
    // returns false so that callers can pass the result straight on.
    bool fail(const char* why) {
        if (err.empty()) err = std::string(why) + " at offset " + std::to_string(i);
        return false;
    }
    bool lit(const char* word) {
        size_t n = std::char_traits<char>::length(word);
        // compare() stops at the end of the text, so a cut-off word such as "tru" simply differs.
        // The cursor does not move on a mismatch, and the reported offset is the start of the
        // word.
        if (s.compare(i, n, word) != 0) return fail("unexpected character");
        i += n;
        return true;
    }
    // Appends one code point as one to four bytes: lead bits first, then six bits per following
    // byte. For example 0x20ac takes the third branch and becomes e2 82 ac.
    static void utf8(uint32_t cp, std::string& out) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }
    bool hex4(uint32_t* v) {
        // Checked once for all four digits, so the loop below can index without further tests.
        if (i + 4 > s.size()) return fail("short \\u escape");
        *v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s[i++];
            *v <<= 4;
            if (c >= '0' && c <= '9') *v |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') *v |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') *v |= static_cast<uint32_t>(c - 'A' + 10);
            else return fail("bad \\u escape");
        }
        return true;
    }
    // Expects the cursor on the opening quote and leaves it just past the closing one. Decoded
    // text is appended to out, which may hold a partial string after a failure.
    bool string(std::string& out) {
        ++i;  // opening quote
        while (true) {
            if (i >= s.size()) return fail("unterminated string");
            unsigned char c = static_cast<unsigned char>(s[i++]);
            if (c == '"') return true;
            if (c < 0x20) return fail("control character in string");
            if (c != '\\') { out += static_cast<char>(c); continue; }
            if (i >= s.size()) return fail("unterminated string");
            char e = s[i++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                uint32_t cp = 0;
                if (!hex4(&cp)) return false;
                if (cp >= 0xd800 && cp < 0xdc00 && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
                    i += 2;
                    uint32_t lo = 0;
                    if (!hex4(&lo)) return false;
                    if (lo < 0xdc00 || lo >= 0xe000) return fail("bad surrogate pair");
                    cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
                }
                utf8(cp, out);
                break;
            }
            default: return fail("bad escape");
            }
        }
    }
    // Scans the extent of the number first and converts afterwards. value() has already checked
    // that a character is there, so s[i] may be read at once.
    bool number(Value* out) {
        size_t start = i;
        if (s[i] == '-') ++i;
        if (i >= s.size() || !(s[i] >= '0' && s[i] <= '9')) return fail("bad number");
        bool integral = true;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i < s.size() && s[i] == '.') {
            integral = false;
            ++i;
            if (i >= s.size() || !(s[i] >= '0' && s[i] <= '9')) return fail("bad number");
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        }
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            integral = false;
            ++i;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
            if (i >= s.size() || !(s[i] >= '0' && s[i] <= '9')) return fail("bad number");
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        }
        std::string text = s.substr(start, i - start);
        // At most 18 characters, sign included, stay below the int64_t limit, so strtoll cannot
        // overflow. Longer integers and anything with a fraction or exponent go through double,
        // where the Value constructor may still mark a whole result such as 1e3 as an integer.
        if (integral && text.size() < 19) *out = Value(static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10)));
        else *out = Value(std::strtod(text.c_str(), nullptr));
        return true;
    }
    // Parses one value and its leading white space, leaving the cursor right after it. Containers
    // are filled in place, so *out may be half built when this returns false.
    bool value(Value* out) {
        ws();
        if (i >= s.size()) return fail("unexpected end");
        // Bounds the recursion and so the stack. Scalars count as a level too: 64 nested arrays
        // pass if the innermost is empty, but an element inside it would be level 65. Early
        // returns need not restore depth, since a failure ends the whole parse.
        if (++depth > 64) return fail("nested too deeply");
        bool ok = true;
        char c = s[i];
        if (c == '{') {
            ++i;
            *out = Value::object();
            ws();
            if (i < s.size() && s[i] == '}') { ++i; }
            else {
                while (ok) {
                    ws();
                    // Also reached after a comma, so a trailing comma as in {"a":1,} is rejected
                    // here.
                    if (i >= s.size() || s[i] != '"') { ok = fail("expected a key"); break; }
                    std::string key;
                    if (!string(key)) { ok = false; break; }
                    ws();
                    if (i >= s.size() || s[i] != ':') { ok = fail("expected ':'"); break; }
                    ++i;
                    Value v;
                    if (!value(&v)) { ok = false; break; }
                    // With a duplicate key the last value wins, in the position of the first.
                    out->set(key, std::move(v));
                    ws();
                    if (i < s.size() && s[i] == ',') { ++i; continue; }
                    if (i < s.size() && s[i] == '}') { ++i; break; }
                    ok = fail("expected ',' or '}'");
                }
            }
        } else if (c == '[') {
            ++i;
            *out = Value::array();
            ws();
            if (i < s.size() && s[i] == ']') { ++i; }
            else {
                while (ok) {
                    Value v;
                    if (!value(&v)) { ok = false; break; }
                    out->push(std::move(v));
                    ws();
                    if (i < s.size() && s[i] == ',') { ++i; continue; }
                    if (i < s.size() && s[i] == ']') { ++i; break; }
                    ok = fail("expected ',' or ']'");
                }
            }
        } else if (c == '"') {
            std::string str;
            ok = string(str);
            if (ok) *out = Value(std::move(str));
        } else if (c == 't') {
            ok = lit("true");
            if (ok) *out = Value(true);
        } else if (c == 'f') {
            ok = lit("false");
            if (ok) *out = Value(false);
        } else if (c == 'n') {
            ok = lit("null");
            if (ok) *out = Value();
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            ok = number(out);
        } else {
            ok = fail("unexpected character");
        }
        --depth;
        return ok;
    }
};

}  // namespace

// Builds into a local value so that *out keeps its old content on failure. error may be null.
bool parse(const std::string& text, Value* out, std::string* error) {
    Parser p(text);
    Value v;
    if (!p.value(&v)) {
        if (error) *error = p.err;
        return false;
    }
    p.ws();
    // Only white space may follow the value: "1 2" fails with offset 2.
    if (p.i != text.size()) {
        if (error) *error = "trailing characters at offset " + std::to_string(p.i);
        return false;
    }
    *out = std::move(v);
    return true;
}

}  // namespace sim::json
