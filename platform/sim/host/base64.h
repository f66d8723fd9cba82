// Base64 (RFC 4648, with padding) for binary data in bench messages.
#pragma once
#include <string>

namespace sim {

std::string base64_encode(const std::string& bytes);
// False on characters outside the alphabet or a bad length.
bool base64_decode(const std::string& text, std::string* bytes);

}  // namespace sim
