// Writing a file under a fresh private name, then putting it in place with
// one rename: a symbolic link planted at the final path is replaced, never
// followed, and no half-written file ever stands there.
#pragma once

#include <string>
#include <string_view>

struct PrivateFile {
  int fd = -1;
  std::string path;  // the private name, beside the final path
};

// Creates a new file exclusively in the directory of final_path, with the
// given permission bits as reduced by the umask. Returns 0 with file set,
// or the errno.
int CreatePrivateFileBeside(const std::string& final_path, unsigned mode, PrivateFile& file);

// Appends bytes. Returns 0, or the errno of the failed write.
int AppendToPrivateFile(const PrivateFile& file, std::string_view bytes);

// Closes the file and renames it to final_path. Returns 0, or the errno of
// the failure, in which case nothing is left behind.
int InstallPrivateFile(PrivateFile& file, const std::string& final_path);

// Closes and removes the file.
void DiscardPrivateFile(PrivateFile& file);
