// Turning the -nic value into the list of interface names.
#pragma once

#include <string>
#include <vector>

// The names selected by nic (never empty): a comma list split at every
// comma, keeping blanks and empty pieces, or a single name as given.
std::vector<std::string> ListInterfaces(const std::string& nic);
