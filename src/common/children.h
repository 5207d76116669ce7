// The registry of a run's children, from their start until they are reaped,
// so that a run that must end early can end them first: no tester may keep
// sending traffic after the tool is gone.
#pragma once

#include <sys/types.h>

#include <chrono>

// Brackets every start of a child. BeginSpawn returns false once spawning
// has stopped: start nothing then. EndSpawn records the child just started
// (pid, in a process group of its own; -1 when the start failed), killing it
// at once when spawning stopped meanwhile. Between the two, TerminateChildren
// waits, so that no child started at that moment escapes it.
bool BeginSpawn();
void EndSpawn(pid_t pid);

// Waits for the child to end and reaps it. It stays registered until then,
// so its pid cannot be reused while it might still be signalled.
void ReapChild(pid_t pid);

// Called after every start and every reap of a child, outside the
// registry's lock: what they took or freed may decide whether something
// waiting for a pipe or a process can start now. The run sets it once,
// before its first child; by default nothing is called.
void SetChildrenChangedHook(void (*hook)());

// From now on BeginSpawn refuses.
void StopSpawning();

// Ends every registered child's process group: SIGTERM, then SIGKILL for
// those still there after term_grace, then waits up to kill_grace for them
// to be reaped.
void TerminateChildren(std::chrono::milliseconds term_grace, std::chrono::milliseconds kill_grace);
