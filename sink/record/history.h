// `nicprobe-sink history`: the record read back in a terminal, a
// spreadsheet or a script, newest first, committed beside delivered.
#pragma once

#include <ostream>
#include <string>
#include <vector>

// args: what follows "history" on the command line. Returns the exit
// status: 0, 1 when the record cannot be read, 2 for a bad option.
int RunHistory(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
