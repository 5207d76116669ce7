#include "measure/provisioning/tester_check.h"

#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "base/error_text.h"

namespace {

// As many links as the kernel follows in one lookup before it gives ELOOP.
constexpr int kMaxLinks = 40;

bool TrustedOwner(uid_t owner) { return owner == 0 || owner == geteuid(); }

std::string OctalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string NotTrustedOwner(const std::string& subject, uid_t owner) {
  return subject + " owned by uid " + std::to_string(owner) + ", neither root nor the user running nicprobe";
}

Result<> JudgeDirectory(const std::string& path, const struct stat& st) {
  std::string subject = "the directory " + path + " on the way is";
  if (!TrustedOwner(st.st_uid)) return Failure{NotTrustedOwner(subject, st.st_uid)};
  // In a sticky directory others may add entries but cannot rename or
  // remove ours; every entry we pass through is checked for its owner.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
    return Failure{subject + " writable by group or others and not sticky (mode " + OctalMode(st.st_mode) +
                   ")"};
  return Done{};
}

Result<> JudgeLink(const std::string& path, bool is_own_entry, const struct stat& st) {
  if (TrustedOwner(st.st_uid)) return Done{};
  // A link's own bits mean nothing, but whoever owns it can aim it elsewhere.
  return Failure{NotTrustedOwner(
      is_own_entry ? "it is a symbolic link" : "the symbolic link " + path + " on the way is", st.st_uid)};
}

// Of any kind: what is not a regular file cannot be started, and its
// bandwidth lines will say so.
Result<> JudgeFile(const std::string& subject, const struct stat& st) {
  if (!TrustedOwner(st.st_uid)) return Failure{NotTrustedOwner(subject + " is", st.st_uid)};
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return Failure{subject + " is writable by group or others (mode " + OctalMode(st.st_mode) + ")"};
  return Done{};
}

// Splits a path into its names, last first, so that the next one to walk is
// at the back and a link's target can be pushed in its place.
void PushComponents(const std::string& path, std::vector<std::string>& pending) {
  std::vector<std::string> names;
  std::string::size_type start = 0;
  while (start <= path.size()) {
    std::string::size_type slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) names.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  pending.insert(pending.end(), names.rbegin(), names.rend());
}

std::string Parent(const std::string& directory) {
  std::string::size_type slash = directory.rfind('/');
  return slash == std::string::npos || slash == 0 ? "" : directory.substr(0, slash);
}

Failure CannotRead(const std::string& path, int error) {
  return {"the status of " + path + " cannot be read: " + ErrorText(error)};
}

}  // namespace

Result<TesterState> InspectTester(const std::string& path) {
  if (path.empty() || path[0] != '/') return Failure{"the path " + path + " is not absolute"};
  struct stat st;
  if (lstat("/", &st) != 0) return CannotRead("/", errno);
  if (Result<> root = JudgeDirectory("/", st); !root) return Failure{root.error()};

  std::vector<std::string> pending;
  PushComponents(path, pending);
  const size_t own_entry_depth = 1;  // pending.size() when the path's own name is next
  std::string directory;             // resolved so far, without links; "" is the root
  bool past_own_entry = false;
  bool followed_link = false;
  int links = 0;
  // What is wrong at or behind the path's own entry is forgiven when the
  // walk ends nowhere: the tester is then fetched and renamed over that
  // entry, never written through it. The first such doubt counts.
  Result<> doubt = Done{};
  while (!pending.empty()) {
    std::string name = pending.back();
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      directory = Parent(directory);
      continue;
    }
    bool is_own_entry = !past_own_entry && pending.size() + 1 == own_entry_depth;
    past_own_entry = past_own_entry || is_own_entry;
    std::string current = directory + "/" + name;
    if (lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT && past_own_entry) return TesterState::kMissing;
      return CannotRead(current, errno);
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return CannotRead(path, ELOOP);
      if (Result<> link = JudgeLink(current, is_own_entry, st); !link) {
        if (!past_own_entry) return Failure{link.error()};
        if (doubt) doubt = link;
      }
      char target[PATH_MAX];
      ssize_t length = readlink(current.c_str(), target, sizeof target);
      if (length < 0) return CannotRead(current, errno);
      if (static_cast<size_t>(length) >= sizeof target) return CannotRead(current, ENAMETOOLONG);
      std::string aim(target, static_cast<size_t>(length));
      if (aim.empty()) return CannotRead(current, ENOENT);
      if (aim[0] == '/') directory.clear();
      PushComponents(aim, pending);
      followed_link = true;
      continue;
    }
    if (!pending.empty()) {
      if (!S_ISDIR(st.st_mode)) return CannotRead(current + "/" + pending.back(), ENOTDIR);
      if (Result<> directory_judged = JudgeDirectory(current, st); !directory_judged) {
        if (!past_own_entry) return Failure{directory_judged.error()};
        if (doubt) doubt = directory_judged;
      }
      directory = current;
      continue;
    }
    if (doubt) doubt = JudgeFile(followed_link ? "its link target " + current : "it", st);
  }
  if (!doubt) return Failure{doubt.error()};
  return TesterState::kTrusted;
}
