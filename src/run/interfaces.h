// Turning the -nic value into the list of interface names.
#pragma once

#include <string>
#include <vector>

// The names selected by nic (never empty). A group keyword ("allppp",
// "allmvi", "alleth", "allvireth", "allwan4sr") selects every interface of
// its kind from ifconfig's output; otherwise a comma list is split at every
// comma, keeping blanks and empty pieces, and anything else is one name.
std::vector<std::string> ListInterfaces(const std::string& nic);

// Whether nic is one of the group keywords above.
bool IsGroupKeyword(const std::string& nic);
