// The sink's admission cookie: a value for a session id that only this sink
// can compute, sent in its answer to a tester's request. A tester that
// shows it back has received that answer at the address it sent from, so
// its session cannot be one of a spoofed flood's. Bound to the session id
// alone, so that a NAT rebinding mid-run keeps it valid.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>

struct CookieKey {
  std::array<std::uint8_t, 16> bytes{};
};

// A fresh random key; every restart of the sink chooses a new one.
CookieKey NewCookieKey();

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// One per thread: an OpenSSL context is not shared between threads.
struct CookieMaker {
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context;
};

// False when OpenSSL cannot set up the cipher.
bool OpenCookieMaker(CookieMaker& maker, const CookieKey& key);

// The first 8 bytes of AES-128 of the session id under the key: a
// pseudo-random function of the id. 0 ("no cookie") only when OpenSSL
// failed, and then no presented cookie matches.
std::uint64_t CookieOf(CookieMaker& maker, std::uint64_t session_id);
