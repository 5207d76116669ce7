#include "measure/tester_check.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace {

bool TrustedOwner(uid_t owner) { return owner == 0 || owner == geteuid(); }

std::string OctalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

TesterInspection Refused(std::string reason) { return {TesterState::kRefused, std::move(reason)}; }

// "what" names the file in the reason: empty for the path itself.
TesterInspection CheckFile(const struct stat& st, const std::string& what) {
  std::string subject = what.empty() ? "it" : what;
  if (!TrustedOwner(st.st_uid))
    return Refused(subject + " is owned by uid " + std::to_string(st.st_uid) +
                   ", neither root nor the user running nicprobe");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return Refused(subject + " is writable by group or others (mode " + OctalMode(st.st_mode) + ")");
  return {TesterState::kTrusted, ""};
}

TesterInspection StatusFailed(int error) {
  return {error == ENOENT ? TesterState::kMissing : TesterState::kUnknown, ""};
}

}  // namespace

TesterInspection InspectTester(const std::string& path) {
  struct stat entry;
  if (lstat(path.c_str(), &entry) != 0) return StatusFailed(errno);
  if (!S_ISLNK(entry.st_mode)) return CheckFile(entry, "");

  // A link that leads nowhere is missing, whoever owns it: it is replaced,
  // never followed.
  struct stat target;
  if (stat(path.c_str(), &target) != 0) return StatusFailed(errno);
  // A link's own bits mean nothing, but whoever owns it can aim it elsewhere.
  if (!TrustedOwner(entry.st_uid))
    return Refused("it is a symbolic link owned by uid " + std::to_string(entry.st_uid) +
                   ", neither root nor the user running nicprobe");
  char resolved[PATH_MAX];
  std::string target_name = realpath(path.c_str(), resolved) != nullptr
                                ? std::string("its link target ") + resolved
                                : std::string("its link target");
  return CheckFile(target, target_name);
}
