#include "cookie.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

CookieKey NewCookieKey() {
  CookieKey key;
  std::size_t filled = 0;
  while (filled < key.bytes.size()) {
    ssize_t n = getrandom(key.bytes.data() + filled, key.bytes.size() - filled, 0);
    if (n > 0) filled += static_cast<std::size_t>(n);
  }
  return key;
}

bool OpenCookieMaker(CookieMaker& maker, const CookieKey& key) {
  maker.context.reset(EVP_CIPHER_CTX_new());
  if (!maker.context) return false;
  // One block at a time, each a whole block: no padding, no chaining.
  if (EVP_EncryptInit_ex(maker.context.get(), EVP_aes_128_ecb(), nullptr, key.bytes.data(), nullptr) != 1) {
    return false;
  }
  EVP_CIPHER_CTX_set_padding(maker.context.get(), 0);
  return true;
}

std::uint64_t CookieOf(CookieMaker& maker, std::uint64_t session_id) {
  std::uint8_t block[16] = {'N', 'P', 'S', 'K', 'c', 'o', 'o', 'k'};
  for (int i = 0; i < 8; ++i) block[8 + i] = static_cast<std::uint8_t>(session_id >> (56 - 8 * i));
  std::uint8_t out[32];
  int length = 0;
  if (EVP_EncryptUpdate(maker.context.get(), out, &length, block, sizeof block) != 1 || length < 8) return 0;
  std::uint64_t cookie = 0;
  for (int i = 0; i < 8; ++i) cookie = cookie << 8 | out[i];
  return cookie == 0 ? 1 : cookie;  // 0 is kept for "none"
}
