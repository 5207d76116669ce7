// The search path that programs are looked up in.
#pragma once

#include <string>

// The entries of a PATH value that name absolute directories, in order. An
// empty or relative entry would make the C library and the shell look in
// the current directory, which for a tool run as root from anywhere means
// running whatever a user left there.
std::string AbsoluteSearchPath(const std::string& path);

// Run once at start-up, before any program is started: PATH keeps only its
// absolute entries (so do the shells and programs we start). When none is
// left, or PATH is unset, it becomes the C library's default: an empty PATH
// would again mean the current directory, and bash's default for an unset
// one ends in ".".
void KeepAbsoluteSearchPath();
