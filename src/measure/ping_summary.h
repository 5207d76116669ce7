// Reading the loss figure out of ping's standard output.
#pragma once

#include <string>
#include <string_view>

// Which blank-separated field of a summary line holds the loss when the
// line has no "N% packet loss" of its own: 7 when the probe run's filtered
// output mentions "received" (the "M packets received" form), else 6.
int LossFieldNumber(std::string_view probe_capture);

// What one line of ping's standard output contributes to the capture:
// nothing for a line without "packet loss"; otherwise the loss percentage
// that stands right before "packet loss", or, for a summary of some other
// shape, the line's field_number-th field (empty when it has fewer).
bool LossFieldOfLine(std::string_view line, int field_number, std::string& field);

// Cuts ping's standard output into lines as it arrives and appends, for
// every summary line, its loss field and a line feed to the capture.
struct PingOutputFilter {
  int field_number;
  std::string& capture;
  std::string partial_line{};

  void Feed(std::string_view chunk);
  void Finish();  // the last line may lack its line feed
};
