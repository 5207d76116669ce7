// A text cell of CSV (RFC 4180) that a spreadsheet shows as text: one that
// begins with = + - @, a tab or a carriage return would be taken for a
// formula, so it gets a leading ' (OWASP's rule for CSV injection). For
// text from outside; the writer's own numbers are written as numbers.
#pragma once

#include <string>
#include <string_view>

std::string CsvTextCell(std::string_view text);
