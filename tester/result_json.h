// The one JSON object the tester prints.
#pragma once

#include <string>

#include "tester_result.h"

// The whole output of the tester: one JSON object and a line feed.
std::string FormatResult(const TesterResult& result);

// Writes that text whole to standard output; nothing else is ever printed.
void WriteResult(const TesterResult& result);
