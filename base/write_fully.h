// Writing a whole buffer to a descriptor.
#pragma once

#include <string_view>

// Writes all of text, going on after short writes and EINTR. Returns 0, or
// the errno of the failure that stopped it.
int WriteFully(int fd, std::string_view text);
