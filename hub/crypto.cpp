// The cryptography of the users file and of the request checks: OpenSSL's libcrypto, or, in a
// build without it, routines that fail.
#include "hub/crypto.h"

#ifdef ORRELIN_HAVE_USERS
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

bool havecrypto() {
    return true;
}

std::string scrypthash(std::string_view password, std::string_view salt, uint64_t n, uint32_t r,
                       uint32_t p, uint64_t maxmemory, size_t length) {
    std::string hash(length, '\0');
    if (EVP_PBE_scrypt(password.data(), password.size(),
                       reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), n, r, p,
                       maxmemory, reinterpret_cast<unsigned char*>(hash.data()), length) != 1) {
        return "";
    }
    return hash;
}

bool randombytes(std::string* bytes) {
    return RAND_bytes(reinterpret_cast<unsigned char*>(bytes->data()), int(bytes->size())) == 1;
}

std::string hmacsha256(std::string_view key, std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.data(), int(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest,
             &length) == nullptr) {
        return "";
    }
    return std::string(reinterpret_cast<const char*>(digest), length);
}

bool sameinconstanttime(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

#else

bool havecrypto() {
    return false;
}

std::string scrypthash(std::string_view, std::string_view, uint64_t, uint32_t, uint32_t, uint64_t,
                       size_t) {
    return "";
}

bool randombytes(std::string*) {
    return false;
}

std::string hmacsha256(std::string_view, std::string_view) {
    return "";
}

bool sameinconstanttime(std::string_view, std::string_view) {
    return false;
}

#endif
