// Names: UTF-8 and UTF-16, case folding, 8.3 short names and their case bits.
#include "fat/fat_internal.h"

using namespace fatint;

namespace {

// Code page 850 (what DOS and the common tools use for short names), bytes 0x80..0xFF.
constexpr WCHAR CP850[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

// Lets sfn_to_wide apply the case bits. Handles ASCII and Latin-1 letters, skipping the
// multiplication sign at 0xD7; other characters, such as box drawing, pass through.
WCHAR wtolower_latin(WCHAR c) {
    if (c >= 'A' && c <= 'Z') return WCHAR(c + 0x20);
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return WCHAR(c + 0x20);
    return c;
}

}  // namespace

namespace fatint {

// Simple upper-case mapping for the scripts names are commonly written in; characters
// outside these ranges compare as they are.
WCHAR wtoupper(WCHAR c) {
    // name_equal and exfat_name_hash both fold through this function, so names that compare equal
    // also hash alike. A change here affects both.
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? WCHAR(c - 0x20) : c;
    if (c < 0x100) {
        if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return WCHAR(c - 0x20);
        if (c == 0xFF) return 0x178;
        // The micro sign folds to the Greek capital mu, the same result as for the small mu at
        // 0x3BC.
        if (c == 0xB5) return 0x39C;
        return c;
    }
    if (c < 0x180) {
        // In these ranges capitals are even and the small letter follows: 0x101 becomes 0x100. In
        // the ranges tested next, capitals are odd: 0x13A becomes 0x139.
        if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
            return (c & 1) ? WCHAR(c - 1) : c;
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : WCHAR(c - 1);
        if (c == 0x131) return 'I';
        return c;
    }
    if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return WCHAR(c - 0x20);
    // Final sigma shares its capital with the ordinary one at 0x3C3; subtracting 0x20 would give
    // 0x3A2 instead.
    if (c == 0x3C2) return 0x3A3;
    if (c == 0x3AC) return 0x386;
    if (c >= 0x3AD && c <= 0x3AF) return WCHAR(c - 0x25);
    if (c == 0x3CC) return 0x38C;
    if (c == 0x3CD || c == 0x3CE) return WCHAR(c - 0x3F);
    if (c >= 0x430 && c <= 0x44F) return WCHAR(c - 0x20);
    if (c >= 0x450 && c <= 0x45F) return WCHAR(c - 0x50);
    // The gaps between these ranges hold characters that don't follow the even/odd pairing.
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F))
        return (c & 1) ? WCHAR(c - 1) : c;
    if (c >= 0x561 && c <= 0x586) return WCHAR(c - 0x30);
    if ((c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF)) return (c & 1) ? WCHAR(c - 1) : c;
    if (c >= 0x2170 && c <= 0x217F) return WCHAR(c - 0x10);
    if (c >= 0x24D0 && c <= 0x24E9) return WCHAR(c - 0x1A);
    if (c >= 0xFF41 && c <= 0xFF5A) return WCHAR(c - 0x20);
    return c;
}

// `out` needs room for FF_MAX_LFN + 1 units. On failure it may be partly filled and `*outlen` is
// not set. The bytes C3 A9 give 3 << 6 | 0x29, which is 0xE9.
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
            // The sequence is cut off by the end of the input.
            if (i + k >= n) return false;
            BYTE d = BYTE(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = cp << 6 | (d & 0x3F);
        }
        static constexpr DWORD minv[4] = {0, 0x80, 0x800, 0x10000};
        // Rejects overlong forms, so a character has just one accepted spelling: C0 AF would
        // decode to '/', but 0x2F is below the two-byte minimum of 0x80. Encoded surrogates and
        // values beyond Unicode fail as well.
        if (cp < minv[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += size_t(extra) + 1;
        if (cp >= 0x10000) {
            if (o + 2 > FF_MAX_LFN) return false;
            // U+1F600 leaves 0xF600, which splits into D83D and DE00. The pair counts as two units
            // towards the length limit.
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

// Invalid input doesn't fail: an unpaired surrogate is replaced, so a damaged name can still be
// shown but may not convert back to the same units. False means lack of room.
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
        // The extra byte keeps space for the terminator. On overflow the result becomes an empty
        // string, not a truncated name.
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

// Compares unit by unit, so the lengths must match first; no folding here changes the length.
bool name_equal(const WCHAR* a, UINT na, const WCHAR* b, UINT nb) {
    if (na != nb) return false;
    for (UINT i = 0; i < na; i++)
        if (wtoupper(a[i]) != wtoupper(b[i])) return false;
    return true;
}

// Rotates the sum right by one bit before adding each byte, so order matters. Long-name entries
// carry this value to tie them to their short entry, so it must be taken from the final short
// name, numeric tail included.
BYTE sfn_checksum(const BYTE* sfn) {
    BYTE sum = 0;
    for (int i = 0; i < 11; i++) sum = BYTE(((sum & 1) << 7) + (sum >> 1) + sfn[i]);
    return sum;
}

// Works on one pass over the name, filling bytes 0 to 7, then 8 to 10. "archive.tar.gz" becomes
// "ARCHIVETGZ" with `*lossy` set: the inner dot is dropped and the base is cut at eight.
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
            // Jumps to the last dot, so the extension is still read after an overlong base; the
            // loop's increment lands on the dot itself.
            if (part == 0 && dot < n) { i = dot - 1; continue; }
            break;
        }
        BYTE b;
        // Non-ASCII characters and those not allowed in short names become '_'. Different long
        // names can thus collide, which is what the numeric tail resolves.
        if (c >= 0x80 || std::strchr("+,;=[]", int(c))) { b = '_'; *lossy = true; }
        else if (c >= 'a' && c <= 'z') { b = BYTE(c - 0x20); cases[part] |= 1; }
        else if (c >= 'A' && c <= 'Z') { b = BYTE(c); cases[part] |= 2; }
        else b = BYTE(c);
        sfn[pos++] = b;
    }
    // Happens when nothing is left after the leading dots and spaces, as with "...".
    if (sfn[0] == ' ') { *lossy = true; sfn[0] = '_'; }
    if (sfn[0] == 0xE5) sfn[0] = 0x05;
    if (*lossy) return true;
    if (cases[0] == 3 || cases[1] == 3) return true;  // mixed case needs the long name
    // Each part has one bit for all lower case. "readme.TXT" sets just 0x08 and needs no long
    // name, while "Readme.txt" is mixed and has returned above.
    if (cases[0] == 1) *ntres |= 0x08;
    if (cases[1] == 1) *ntres |= 0x10;
    return false;
}

// Changes the base in place and leaves the extension alone. Start each attempt from the name
// make_sfn built: "AB" with 1 gives "AB~1", but a second call on that would give "AB~1~2".
void add_numeric_tail(BYTE* sfn, const WCHAR* lfn, UINT n, DWORD seq) {
    if (seq > 5) {
        // Many collisions: fold a hash of the long name into the number so tails spread out.
        DWORD h = seq;
        for (UINT i = 0; i < n; i++) h = (h * 31 + lfn[i]) & 0xFFFFF;
        // Gives 5 to 99999, so the tail takes at most six of the eight characters. Different `seq`
        // values can still yield the same number.
        seq = 5 + h % 99995;
    }
    char digits[8];
    int nd = 0;
    do { digits[nd++] = char('0' + seq % 10); seq /= 10; } while (seq && nd < 7);
    UINT len = UINT(nd) + 1;  // "~" and the digits
    UINT base = 0;
    while (base < 8 && sfn[base] != ' ') base++;
    // Puts the tail right after the base, or cuts the base to make room: "LONGFILE" with 1 becomes
    // "LONGFI~1".
    UINT at = base + len <= 8 ? base : 8 - len;
    sfn[at++] = '~';
    while (nd) sfn[at++] = BYTE(digits[--nd]);
    while (at < 8) sfn[at++] = ' ';
}

// Reverses the case bits set by make_sfn: "README  TXT" with 0x08 gives "readme.TXT". `out` needs
// 13 units: eight, a dot, three and the terminator.
UINT sfn_to_wide(const BYTE* sfn, BYTE ntres, WCHAR* out) {
    UINT o = 0;
    auto decode = [](BYTE b, bool lower) {
        WCHAR c = b < 0x80 ? WCHAR(b) : CP850[b - 0x80];
        return lower ? wtolower_latin(c) : c;
    };
    int end = 8;
    while (end > 0 && sfn[end - 1] == ' ') end--;
    for (int i = 0; i < end; i++) {
        BYTE c = sfn[i];
        // 0xE5 as first byte marks a deleted entry, so a name really starting with it is stored
        // with 0x05.
        if (i == 0 && c == 0x05) c = 0xE5;
        out[o++] = decode(c, ntres & 0x08);
    }
    if (sfn[8] != ' ') {
        out[o++] = '.';
        int xend = 11;
        while (xend > 8 && sfn[xend - 1] == ' ') xend--;
        for (int i = 8; i < xend; i++) out[o++] = decode(sfn[i], ntres & 0x10);
    }
    out[o] = 0;
    return o;
}

// Rotates and adds twice per character, low byte first, after upper-casing. For "a" the steps are
// 0x0041, then 0x8020. The order of the bytes is part of the on-disk format.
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
