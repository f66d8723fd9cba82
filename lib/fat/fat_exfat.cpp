// exFAT specifics: entry-set and boot-region checksums, the up-case table we write.
#include "fat/fat_internal.h"

namespace fatint {

WORD exfat_set_checksum(const BYTE* set, UINT nent) {
    WORD sum = 0;
    for (UINT i = 0; i < nent * SZDIRE; i++) {
        if (i == 2 || i == 3) continue;
        sum = WORD(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + set[i]);
    }
    return sum;
}

DWORD exfat_boot_checksum(const BYTE* sect, UINT idx, DWORD sum) {
    for (UINT i = 0; i < FF_SS; i++) {
        if (idx == 0 && (i == 106 || i == 107 || i == 112)) continue;
        sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + sect[i];
    }
    return sum;
}

// The table maps every UTF-16 unit through wtoupper; long stretches that map to
// themselves are stored compressed (0xFFFF, run length) as the format allows.
UINT exfat_upcase_table(BYTE* out, UINT from, UINT cap, DWORD* checksum) {
    UINT o = 0;
    DWORD sum = 0;
    auto put = [&](WCHAR w) {
        BYTE b[2] = {BYTE(w), BYTE(w >> 8)};
        for (BYTE x : b) {
            if (out && o >= from && o - from < cap) out[o - from] = x;
            o++;
            sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + x;
        }
    };
    DWORD c = 0;
    while (c < 0x10000) {
        DWORD run = 0;
        while (c + run < 0x10000 && wtoupper(WCHAR(c + run)) == c + run) run++;
        if (run >= 3) {
            put(0xFFFF);
            put(WCHAR(run));
            c += run;
            continue;
        }
        if (run == 0) run = 1;
        for (DWORD k = 0; k < run; k++) put(wtoupper(WCHAR(c + k)));
        c += run;
    }
    if (checksum) *checksum = sum;
    return o;
}

}  // namespace fatint
