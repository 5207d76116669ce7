// The system's words for an error number.
#pragma once

#include <string>

// E.g. "Too many open files". Safe from any thread, unlike strerror.
std::string ErrorText(int error);
