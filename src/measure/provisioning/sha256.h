// SHA-256 of a byte stream fed in pieces, through OpenSSL's EVP interface.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

struct Sha256Stream {
  EVP_MD_CTX* context;

  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Update(std::string_view bytes);
  // The digest of everything fed so far, as 64 lower-case hex digits.
  // Call once, at the end.
  std::string HexDigest();
};
