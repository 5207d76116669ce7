#include "base/box_id.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "base/error_text.h"
#include "base/write_fully.h"

namespace {

constexpr std::size_t kIdBytes = 16;
constexpr std::size_t kIdDigits = 2 * kIdBytes;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Hex(const std::uint8_t* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < count; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0xf];
  }
  return hex;
}

// 32 hex digits and an optional line feed, as the id files are written; the
// 16 bytes they stand for.
std::optional<std::array<std::uint8_t, kIdBytes>> ParseId(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.size() != kIdDigits) return std::nullopt;
  std::array<std::uint8_t, kIdBytes> id{};
  for (std::size_t i = 0; i < kIdBytes; ++i) {
    int high = HexValue(text[2 * i]);
    int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    id[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return id;
}

// Up to 64 bytes of a small file: enough to tell an id from anything else.
// 0, or the errno of the open or read.
int ReadSmallFile(const std::string& path, std::string& text) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno;
  char buffer[64];
  ssize_t n;
  do {
    n = read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  int error = n < 0 ? errno : 0;
  close(fd);
  if (error == 0) text.assign(buffer, static_cast<std::size_t>(n));
  return error;
}

std::string Folder(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Written whole and flushed under a name of its own in the same folder, then
// put in place in one step, so that a reader never sees half an id, and a
// power loss leaves the old file or the new one. link() puts it in place only
// where there is no file yet: testers that start together on a new box all
// end up with the first one's id. A file that is there but not an id is
// replaced (rename).
Result<> WriteIdFile(const std::string& path, const std::string& id, bool replace) {
  std::string folder = Folder(path);
  if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
    return Failure{"cannot make the folder " + folder + ": " + ErrorText(errno)};
  std::array<std::uint8_t, 8> nonce{};
  if (getrandom(nonce.data(), nonce.size(), 0) != static_cast<ssize_t>(nonce.size()))
    return Failure{"cannot draw a random name for " + path + ": " + ErrorText(errno)};
  std::string temporary = path + ".new-" + Hex(nonce.data(), nonce.size());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Failure{"cannot create " + temporary + ": " + ErrorText(errno)};
  std::string line = id + "\n";
  int error = WriteFully(fd, line);
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0) {
    bool placed = !replace && link(temporary.c_str(), path.c_str()) == 0;
    if (!placed && (replace || errno != EEXIST) && rename(temporary.c_str(), path.c_str()) != 0)
      error = errno;
  }
  unlink(temporary.c_str());  // after link() the name is spare; after rename() it is gone already
  if (error != 0) return Failure{"cannot write " + path + ": " + ErrorText(error)};
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return Done{};
}

Result<std::string> KeptRandomId(const std::string& path) {
  std::string text;
  int error = ReadSmallFile(path, text);
  if (error == 0) {
    if (auto kept = ParseId(text)) return Hex(kept->data(), kept->size());
  }
  if (error != 0 && error != ENOENT) return Failure{"cannot read " + path + ": " + ErrorText(error)};
  std::array<std::uint8_t, kIdBytes> random{};
  if (getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size()))
    return Failure{"cannot draw a random id: " + ErrorText(errno)};
  std::string id = Hex(random.data(), random.size());
  if (Result<> written = WriteIdFile(path, id, error == 0); !written) return Failure{written.error()};
  // Another process may have put its id there first: that one counts.
  text.clear();
  if (ReadSmallFile(path, text) == 0) {
    if (auto kept = ParseId(text)) return Hex(kept->data(), kept->size());
  }
  return Failure{"cannot read back " + path};
}

}  // namespace

std::string AppSpecificId(const std::string& machine_id, const AppId& app_id) {
  std::optional<std::array<std::uint8_t, kIdBytes>> machine = ParseId(machine_id);
  if (!machine) return "";
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), machine->data(), static_cast<int>(machine->size()), app_id.data(), app_id.size(),
           mac.data(), &length) == nullptr) {
    return "";
  }
  return Hex(mac.data(), kIdBytes);
}

Result<std::string> MachineBoxId(const BoxIdPlaces& places) {
  std::string machine_id;
  if (ReadSmallFile(places.machine_id_file, machine_id) == 0) {
    std::string id = AppSpecificId(machine_id, places.app_id);
    // An all-zero machine id is no id: cloned from an image that was never booted.
    if (!id.empty() && machine_id.find_first_not_of("0\n") != std::string::npos) return id;
  }
  return KeptRandomId(places.id_file);
}
