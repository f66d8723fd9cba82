// The one way every error and status text enters the firmware.
//
// Call sites write ZV_ERROR_TEXT("...") and pass the result around as a
// zv_rom_error_text_t; only decompress_length()/decompress() look inside. Today the
// storage is the plain NUL-terminated text; the compressed message table replaces
// the macro's storage and those two functions without touching any call site.
#pragma once
#include <cstddef>

struct compressed_string;  // opaque: never dereferenced outside messages.cpp
typedef const compressed_string *zv_rom_error_text_t;

#define ZV_ERROR_TEXT(s) (reinterpret_cast<zv_rom_error_text_t>(static_cast<const char *>(s)))

// Bytes needed to hold the expanded text including its NUL.
size_t decompress_length(zv_rom_error_text_t msg);
// Expand msg into buf (at least decompress_length(msg) bytes); returns buf.
char *decompress(zv_rom_error_text_t msg, char *buf);
