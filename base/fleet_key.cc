/*
 * Reads a shared key from a file and uses it to compute and check HMAC-SHA256 signatures.
 * ReadFleetKey opens and closes the file and leaves the checks and the trimming to ReadOpenKey, so
 * that one close serves success and failure alike. Sign and Verify work from the key they are
 * handed and keep no state.
 */
#include "base/fleet_key.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "base/error_text.h"

namespace {

// Reads at most `limit` + 1 bytes, so that a file over the limit shows as one.
int ReadBounded(int fd, std::size_t limit, std::vector<std::uint8_t>& bytes) {
  bytes.resize(limit + 1);
  std::size_t have = 0;
  while (have < bytes.size()) {
    ssize_t n = read(fd, bytes.data() + have, bytes.size() - have);
    // An interrupted or short read only continues the loop; end of file or a full buffer ends it.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  return 0;
}

Result<FleetKey> ReadOpenKey(int fd, const std::string& path) {
  struct stat info {};
  // Asked of the open descriptor, so that what is checked is what is read, even if the path
  // changes meanwhile.
  if (fstat(fd, &info) != 0) return Failure{"cannot read the fleet key " + path + ": " + ErrorText(errno)};
  if (!S_ISREG(info.st_mode)) return Failure{"the fleet key " + path + " is not a regular file"};
  FleetKey key;
  if (int error = ReadBounded(fd, kFleetKeyMaxBytes, key.bytes); error != 0)
    return Failure{"cannot read the fleet key " + path + ": " + ErrorText(error)};
  while (!key.bytes.empty() && std::isspace(key.bytes.back())) key.bytes.pop_back();
  // Trimming comes before this test: 4096 key bytes and a line feed are read as 4097 and pass as
  // 4096.
  if (key.bytes.size() > kFleetKeyMaxBytes) {
    // Wipes the bytes before the vector frees them; a plain fill could be optimised away.
    OPENSSL_cleanse(key.bytes.data(), key.bytes.size());
    return Failure{"the fleet key " + path + " is longer than " + std::to_string(kFleetKeyMaxBytes) +
                   " bytes"};
  }
  if (key.bytes.size() < kFleetKeyMinBytes) {
    OPENSSL_cleanse(key.bytes.data(), key.bytes.size());
    return Failure{"the fleet key " + path + " is shorter than " + std::to_string(kFleetKeyMinBytes) +
                   " bytes (trailing whitespace left out)"};
  }
  return key;
}

}  // namespace

Result<FleetKey> ReadFleetKey(const std::string& path) {
  // O_NONBLOCK: a FIFO put in the key's place must not hang the reader.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Failure{"cannot open the fleet key " + path + ": " + ErrorText(errno)};
  Result<FleetKey> key = ReadOpenKey(fd, path);
  close(fd);
  return key;
}

FleetSignature Sign(const FleetKey& key, std::span<const std::uint8_t> data) {
  FleetSignature mac{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.bytes.data(), static_cast<int>(key.bytes.size()), data.data(), data.size(),
       mac.data(), &length);
  return mac;
}

bool Verify(const FleetKey& key, std::span<const std::uint8_t> data,
            std::span<const std::uint8_t> signature) {
  // CRYPTO_memcmp reads expected.size() bytes from both sides, so the lengths must agree first.
  if (signature.size() != FleetSignature().size()) return false;
  FleetSignature expected = Sign(key, data);
  return CRYPTO_memcmp(expected.data(), signature.data(), expected.size()) == 0;
}
