// Fuzz target: settings text through the settings scanner. The input's first line is
// the key, the rest the file. Findings: crashes, sanitizer reports (a fixed buffer
// written past its end), and answers that depend on the buffer size other than
// through SETTINGS_ERR_LENGTH.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "supervisor/shared/settings.h"

namespace {

char big[8192];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint8_t *nl = static_cast<const uint8_t *>(std::memchr(data, '\n', size));
    size_t key_len = nl != nullptr ? size_t(nl - data) : 0;
    if (key_len > 64 || std::memchr(data, 0, key_len) != nullptr) key_len = 0;
    char key[65];
    std::memcpy(key, data, key_len);
    key[key_len] = '\0';
    const uint8_t *text = nl != nullptr ? nl + 1 : data;
    size_t text_len = size_t(data + size - text);

    bool quoted_big = false;
    settings_err_t r_big = settings_scan_text(text, text_len, key, big, sizeof big, &quoted_big);
    size_t len_big = r_big == SETTINGS_OK ? std::strlen(big) : 0;
    if (r_big == SETTINGS_OK && len_big >= sizeof big) std::abort();

    // The same scan into buffers of every small size, each exactly as large as asked
    // (a heap block, so an overrun is reported), must agree with the big one.
    for (size_t room = 1; room <= 24; ++room) {
        char *small = static_cast<char *>(std::malloc(room));
        bool quoted = false;
        settings_err_t r = settings_scan_text(text, text_len, key, small, room, &quoted);
        if (r_big == SETTINGS_OK && len_big + 1 > room) {
            if (r != SETTINGS_ERR_LENGTH) std::abort();
        } else if (r_big != SETTINGS_ERR_LENGTH) {
            if (r != r_big) std::abort();
            if (r == SETTINGS_OK && (quoted != quoted_big || std::strcmp(small, big) != 0)) std::abort();
        }
        std::free(small);
    }
    return 0;
}
