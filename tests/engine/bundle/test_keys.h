/*
 * Each TestKey generates its own Ed25519 key pair with OpenSSL when constructed, and gives tests
 * its 32-byte raw public key and its signatures in hex, the form the code under test takes.
 */
#pragma once
// Ed25519 key pairs made for one test, and signatures with them.
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/crypto/crypto.h"

namespace test_support {

class TestKey {
 public:
  // The key generation function returns null on failure, which is turned into an exception; the
  // unique_ptr frees the key with EVP_PKEY_free.
  TestKey() : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {
    if (!m_key) throw std::runtime_error("Ed25519 key generation failed");
  }

  std::string public_key_hex() const {
    unsigned char raw[32];
    std::size_t length = sizeof raw;
    // Ed25519 raw public keys are 32 bytes; any other length is refused rather than encoded.
    if (EVP_PKEY_get_raw_public_key(m_key.get(), raw, &length) != 1 || length != 32) {
      throw std::runtime_error("no raw public key");
    }
    return base::crypto::hex_encode(std::string_view(reinterpret_cast<const char*>(raw), length));
  }

  // The 64-byte signature, raw.
  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    // Ed25519 signs the whole message in one pass, so no digest is given to EVP_DigestSignInit and
    // EVP_DigestSign is called once.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, m_key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature, &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
      throw std::runtime_error("Ed25519 signing failed");
    }
    return std::string(reinterpret_cast<const char*>(signature), length);
  }

  // 64 signature bytes encode to 128 hex characters.
  std::string sign_hex(std::string_view message) const { return base::crypto::hex_encode(sign(message)); }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> m_key;
};

}  // namespace test_support
