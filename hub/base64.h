// Standard base64 with padding: the users file's salts and hashes, and Basic credentials.
#pragma once

#include <string>
#include <string_view>

// `bytes` in standard base64 with padding.
std::string encodebase64(std::string_view bytes);
// Decodes standard base64 with padding into *bytes. False, with *bytes unspecified, for anything
// else: whitespace, a missing or misplaced '=', a character outside the alphabet, stray bits.
bool decodebase64(std::string_view text, std::string* bytes);
