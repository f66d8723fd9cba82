// Names: UTF-8 and UTF-16, case folding, 8.3 short names and their case bits.
#include "fat/fat_internal.h"

using namespace fatint;

namespace fatint {

// Simple upper-case mapping for the scripts names are commonly written in; characters
// outside these ranges compare as they are.
WCHAR wtoupper(WCHAR c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? WCHAR(c - 0x20) : c;
    if (c < 0x100) {
        if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return WCHAR(c - 0x20);
        if (c == 0xFF) return 0x178;
        if (c == 0xB5) return 0x39C;
        return c;
    }
    if (c < 0x180) {
        if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
            return (c & 1) ? WCHAR(c - 1) : c;
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : WCHAR(c - 1);
        if (c == 0x131) return 'I';
        return c;
    }
    if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return WCHAR(c - 0x20);
    if (c == 0x3C2) return 0x3A3;
    if (c == 0x3AC) return 0x386;
    if (c >= 0x3AD && c <= 0x3AF) return WCHAR(c - 0x25);
    if (c == 0x3CC) return 0x38C;
    if (c == 0x3CD || c == 0x3CE) return WCHAR(c - 0x3F);
    if (c >= 0x430 && c <= 0x44F) return WCHAR(c - 0x20);
    if (c >= 0x450 && c <= 0x45F) return WCHAR(c - 0x50);
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F))
        return (c & 1) ? WCHAR(c - 1) : c;
    if (c >= 0x561 && c <= 0x586) return WCHAR(c - 0x30);
    if ((c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF)) return (c & 1) ? WCHAR(c - 1) : c;
    if (c >= 0x2170 && c <= 0x217F) return WCHAR(c - 0x10);
    if (c >= 0x24D0 && c <= 0x24E9) return WCHAR(c - 0x1A);
    if (c >= 0xFF41 && c <= 0xFF5A) return WCHAR(c - 0x20);
    return c;
}

bool utf8_to_utf16(const char* s, size_t n, WCHAR* out, UINT* outlen) {
    UINT o = 0;
    for (size_t i = 0; i < n;) {
        BYTE c = BYTE(s[i]);
        DWORD cp;
        int extra;
        if (c < 0x80) { cp = c; extra = 0; }
        else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; extra = 1; }
        else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; extra = 2; }
        else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; extra = 3; }
        else return false;
        for (int k = 1; k <= extra; k++) {
            if (i + k >= n) return false;
            BYTE d = BYTE(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = cp << 6 | (d & 0x3F);
        }
        static constexpr DWORD minv[4] = {0, 0x80, 0x800, 0x10000};
        if (cp < minv[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += size_t(extra) + 1;
        if (cp >= 0x10000) {
            if (o + 2 > FF_MAX_LFN) return false;
            cp -= 0x10000;
            out[o++] = WCHAR(0xD800 | (cp >> 10));
            out[o++] = WCHAR(0xDC00 | (cp & 0x3FF));
        } else {
            if (o + 1 > FF_MAX_LFN) return false;
            out[o++] = WCHAR(cp);
        }
    }
    out[o] = 0;
    *outlen = o;
    return true;
}

bool utf16_to_utf8(const WCHAR* s, UINT n, char* out, UINT cap) {
    UINT o = 0;
    for (UINT i = 0; i < n; i++) {
        DWORD cp = s[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            i++;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;  // a lone surrogate on disk
        }
        BYTE tmp[4];
        UINT k;
        if (cp < 0x80) { tmp[0] = BYTE(cp); k = 1; }
        else if (cp < 0x800) { tmp[0] = BYTE(0xC0 | cp >> 6); tmp[1] = BYTE(0x80 | (cp & 0x3F)); k = 2; }
        else if (cp < 0x10000) {
            tmp[0] = BYTE(0xE0 | cp >> 12); tmp[1] = BYTE(0x80 | ((cp >> 6) & 0x3F)); tmp[2] = BYTE(0x80 | (cp & 0x3F)); k = 3;
        } else {
            tmp[0] = BYTE(0xF0 | cp >> 18); tmp[1] = BYTE(0x80 | ((cp >> 12) & 0x3F));
            tmp[2] = BYTE(0x80 | ((cp >> 6) & 0x3F)); tmp[3] = BYTE(0x80 | (cp & 0x3F)); k = 4;
        }
        if (o + k + 1 > cap) {
            if (cap) out[0] = 0;
            return false;
        }
        std::memcpy(out + o, tmp, k);
        o += k;
    }
    if (cap == 0) return false;
    out[o] = 0;
    return true;
}

bool name_equal(const WCHAR* a, UINT na, const WCHAR* b, UINT nb) {
    if (na != nb) return false;
    for (UINT i = 0; i < na; i++)
        if (wtoupper(a[i]) != wtoupper(b[i])) return false;
    return true;
}

BYTE sfn_checksum(const BYTE* sfn) {
    BYTE sum = 0;
    for (int i = 0; i < 11; i++) sum = BYTE(((sum & 1) << 7) + (sum >> 1) + sfn[i]);
    return sum;
}

bool make_sfn(const WCHAR* lfn, UINT n, BYTE* sfn, BYTE* ntres, bool* lossy) {
    std::memset(sfn, ' ', 11);
    *ntres = 0;
    *lossy = false;
    UINT si = 0;
    while (si < n && (lfn[si] == '.' || lfn[si] == ' ')) { si++; *lossy = true; }
    UINT dot = n;  // the extension starts after the last dot
    for (UINT i = n; i > si; i--)
        if (lfn[i - 1] == '.') { dot = i - 1; break; }
    int cases[2] = {0, 0};  // per part: bit0 lower seen, bit1 upper seen
    UINT pos = 0, limit = 8;
    int part = 0;
    for (UINT i = si; i < n; i++) {
        if (i == dot) {
            if (part == 0) { part = 1; pos = 8; limit = 11; }
            continue;
        }
        WCHAR c = lfn[i];
        if (c == ' ' || (c == '.' && part == 0)) { *lossy = true; continue; }
        if (pos >= limit) {
            *lossy = true;
            if (part == 0 && dot < n) { i = dot - 1; continue; }
            break;
        }
        BYTE b;
        if (c >= 0x80 || std::strchr("+,;=[]", int(c))) { b = '_'; *lossy = true; }
        else if (c >= 'a' && c <= 'z') { b = BYTE(c - 0x20); cases[part] |= 1; }
        else if (c >= 'A' && c <= 'Z') { b = BYTE(c); cases[part] |= 2; }
        else b = BYTE(c);
        sfn[pos++] = b;
    }
    if (sfn[0] == ' ') { *lossy = true; sfn[0] = '_'; }
    if (sfn[0] == 0xE5) sfn[0] = 0x05;
    if (*lossy) return true;
    if (cases[0] == 3 || cases[1] == 3) return true;  // mixed case needs the long name
    if (cases[0] == 1) *ntres |= 0x08;
    if (cases[1] == 1) *ntres |= 0x10;
    return false;
}

void add_numeric_tail(BYTE* sfn, const WCHAR* lfn, UINT n, DWORD seq) {
    if (seq > 5) {
        // Many collisions: fold a hash of the long name into the number so tails spread out.
        DWORD h = seq;
        for (UINT i = 0; i < n; i++) h = (h * 31 + lfn[i]) & 0xFFFFF;
        seq = 5 + h % 99995;
    }
    char digits[8];
    int nd = 0;
    do { digits[nd++] = char('0' + seq % 10); seq /= 10; } while (seq && nd < 7);
    UINT len = UINT(nd) + 1;  // "~" and the digits
    UINT base = 0;
    while (base < 8 && sfn[base] != ' ') base++;
    UINT at = base + len <= 8 ? base : 8 - len;
    sfn[at++] = '~';
    while (nd) sfn[at++] = BYTE(digits[--nd]);
    while (at < 8) sfn[at++] = ' ';
}

UINT sfn_to_wide(const BYTE* sfn, BYTE ntres, WCHAR* out) {
    UINT o = 0;
    for (int i = 0; i < 8 && sfn[i] != ' '; i++) {
        BYTE c = sfn[i];
        if (i == 0 && c == 0x05) c = 0xE5;
        if ((ntres & 0x08) && c >= 'A' && c <= 'Z') c = BYTE(c + 0x20);
        out[o++] = c;
    }
    if (sfn[8] != ' ') {
        out[o++] = '.';
        for (int i = 8; i < 11 && sfn[i] != ' '; i++) {
            BYTE c = sfn[i];
            if ((ntres & 0x10) && c >= 'A' && c <= 'Z') c = BYTE(c + 0x20);
            out[o++] = c;
        }
    }
    out[o] = 0;
    return o;
}

WORD exfat_name_hash(const WCHAR* name, UINT n) {
    WORD h = 0;
    for (UINT i = 0; i < n; i++) {
        WCHAR c = wtoupper(name[i]);
        h = WORD(((h & 1) ? 0x8000 : 0) + (h >> 1) + (c & 0xFF));
        h = WORD(((h & 1) ? 0x8000 : 0) + (h >> 1) + (c >> 8));
    }
    return h;
}

}  // namespace fatint
