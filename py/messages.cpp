// Message texts, stored plain until the compressed table takes over this file's job.
#include "py/messages.h"

#include <cstring>

size_t decompress_length(zv_rom_error_text_t msg) {
    return std::strlen(reinterpret_cast<const char *>(msg)) + 1;
}

char *decompress(zv_rom_error_text_t msg, char *buf) {
    const char *text = reinterpret_cast<const char *>(msg);
    std::memcpy(buf, text, std::strlen(text) + 1);
    return buf;
}
