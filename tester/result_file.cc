#include "result_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error_text.h"
#include "base/write_fully.h"

namespace {

// Interface names become file names only when they cannot climb out of the
// folder or hide a line feed in a listing.
bool UsableInFileName(const std::string& nic) {
  if (nic.empty() || nic.size() > 15 || nic[0] == '.') return false;
  for (unsigned char c : nic) {
    if (c == '/' || c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

Result<> CheckFolder(int dir_fd, const std::string& dir) {
  struct stat st;
  if (fstat(dir_fd, &st) != 0) return Failure{"cannot read the status of " + dir + ": " + ErrorText(errno)};
  if (st.st_uid != 0) return Failure{dir + " is not owned by root"};
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Failure{dir + " is writable by group or others"};
  return Done{};
}

}  // namespace

Result<> WriteResultFile(const std::string& dir, const std::string& nic, const std::string& text) {
  if (!UsableInFileName(nic)) return Failure{"the interface name cannot name a file"};
  int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return Failure{"cannot open " + dir + ": " + ErrorText(errno)};
  Result<> folder = CheckFolder(dir_fd, dir);
  if (!folder) {
    close(dir_fd);
    return folder;
  }
  std::string name = nic + "." + std::to_string(getpid()) + ".json";
  int fd = openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  int open_error = errno;
  close(dir_fd);
  if (fd < 0) return Failure{"cannot create " + dir + "/" + name + ": " + ErrorText(open_error)};
  int write_error = WriteFully(fd, text);
  if (close(fd) != 0 && write_error == 0) write_error = errno;
  if (write_error != 0) return Failure{"cannot write " + dir + "/" + name + ": " + ErrorText(write_error)};
  return Done{};
}
