// The children of a run, tracked from their start until they are reaped, so
// that a run that must end early can end them first: no tester may keep
// sending traffic after the tool is gone.
#pragma once

#include <sys/types.h>

#include <string>

// Brackets every start of a child. BeginSpawn returns false once the run is
// ending: start nothing then. EndSpawn records the child just started (pid,
// in a process group of its own; -1 when the start failed), ending it at
// once when the run began to end meanwhile. Between the two, an early end
// waits, so that no child started at that moment escapes it.
bool BeginSpawn();
void EndSpawn(pid_t pid);

// Waits for the child to end and reaps it. It stays tracked until then, so
// its pid cannot be reused while the run might still signal it.
void ReapChild(pid_t pid);

// A file that an early end removes (the tester while it is being fetched,
// so that Ctrl-C leaves nothing half-written behind); empty for none.
void RemoveOnEarlyEnd(const std::string& path);

// True once EndRunEarly has begun: results after that point are not printed.
bool RunIsEnding();

// Ends every tracked child's process group (SIGTERM, then SIGKILL for those
// still there after a grace period) and exits with the given status. The
// first caller does it; later callers wait for the process to end.
[[noreturn]] void EndRunEarly(int status);
