// The cryptography of the users file and of the request checks, from OpenSSL's libcrypto. A build
// without OpenSSL (Windows) has none: there every routine fails, and no users file is loaded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// True when this build has the routines below.
bool havecrypto();

// The scrypt hash of `password` with `salt`, N `n`, r `r` and p `p`, `length` bytes, using at
// most `maxmemory` bytes; empty when it cannot be made. Prints nothing.
std::string scrypthash(std::string_view password, std::string_view salt, uint64_t n, uint32_t r,
                       uint32_t p, uint64_t maxmemory, size_t length);

// Fills *bytes (its size unchanged) with random bytes fit for keys and salts. False when the
// system's random source fails.
bool randombytes(std::string* bytes);

// The HMAC-SHA256 of `data` under `key`; empty when it cannot be made.
std::string hmacsha256(std::string_view key, std::string_view data);

// True when `a` and `b` are the same bytes, taking the same time wherever they differ.
bool sameinconstanttime(std::string_view a, std::string_view b);
