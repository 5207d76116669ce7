// Running external programs and collecting what they print.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Runs argv[0] (looked up through PATH when it holds no slash) with the
// given arguments, standard input from /dev/null, standard output and
// standard error joined into one pipe. Blocks until the output pipe reaches
// end of file (the program and everything it started have closed it) and
// the program has been reaped. Returns everything written, in write order;
// empty when the program could not be started.
std::string CaptureOutput(const std::vector<std::string>& argv);

// Like CaptureOutput, but keeps the two streams apart: every chunk read from
// the program's standard output goes to on_stdout, every chunk of standard
// error to on_stderr, in the order they arrive. Returns false when the
// program could not be started.
using ChunkSink = std::function<void(std::string_view chunk)>;
bool RunWithSplitOutput(const std::vector<std::string>& argv,
                        const ChunkSink& on_stdout, const ChunkSink& on_stderr);

// Run once at start-up. Makes sure descriptors 0, 1 and 2 are taken, so that
// no pipe created later lands on them (a closed one gets /dev/null opened
// read-only, so writing to it still fails), and marks every other inherited
// descriptor close-on-exec: children see only their three standard streams,
// and a pipe that our own parent leaked to us cannot be held open by them.
// Also raises the limit of open files for the run (see open_file_limit.h).
void PrepareDescriptors();
