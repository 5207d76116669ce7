/*
 * Creates a hidden file beside the final path, takes appended bytes, then renames it into place or
 * removes it. PrivateFile carries the state between calls: fd -1 means closed and an empty path
 * means nothing to unlink, so a repeated discard does nothing.
 */
#include "measure/provisioning/private_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>

#include "base/write_fully.h"

namespace {

constexpr int kNameAttempts = 100;

// Unpredictable names only keep a crowded directory from costing many
// attempts: the exclusive create is what keeps the file ours.
std::string RandomSuffix() {
  static unsigned long long fallback = 0;
  unsigned long long value = 0;
  // GRND_NONBLOCK fails instead of waiting for entropy; process id and counter then form the
  // value.
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value))
    value = (static_cast<unsigned long long>(getpid()) << 32) ^ ++fallback;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", value);
  return text;
}

// Returns 0, or the errno of a close that reported a failure (Linux
// releases the descriptor all the same).
int CloseFile(PrivateFile& file) {
  if (file.fd < 0) return 0;
  int error = close(file.fd) != 0 && errno != EINTR ? errno : 0;
  file.fd = -1;
  return error;
}

}  // namespace

int CreatePrivateFileBeside(const std::string& final_path, unsigned mode, PrivateFile& file) {
  std::string::size_type slash = final_path.rfind('/');
  std::string directory = slash == std::string::npos ? "." : final_path.substr(0, slash);
  std::string base = slash == std::string::npos ? final_path : final_path.substr(slash + 1);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    // For "/tmp/speedtest" this gives "/tmp/.speedtest." plus 16 hex digits. Sharing the directory
    // matters because rename can't cross filesystems.
    std::string path = directory + "/." + base + "." + RandomSuffix();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      file = {.fd = fd, .path = path};
      return 0;
    }
    // Only a name already taken is worth another try.
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

int AppendToPrivateFile(const PrivateFile& file, std::string_view bytes) {
  return file.fd < 0 ? EBADF : WriteFully(file.fd, bytes);
}

int InstallPrivateFile(PrivateFile& file, const std::string& final_path) {
  int error = CloseFile(file);
  // A failed close may mean lost data, so the rename is skipped and the file discarded.
  if (error == 0 && rename(file.path.c_str(), final_path.c_str()) != 0) error = errno;
  if (error != 0) {
    DiscardPrivateFile(file);
  } else {
    file.path.clear();
  }
  return error;
}

void DiscardPrivateFile(PrivateFile& file) {
  CloseFile(file);
  if (!file.path.empty()) unlink(file.path.c_str());
  file.path.clear();
}
