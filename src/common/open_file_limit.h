// The limit of open files: raised for nicprobe itself, given back to children.
#pragma once

#include <sys/types.h>

// Run once at start-up, before any thread. Every running child holds one or
// two pipes in this process, so a few hundred interfaces already exceed the
// common default soft limit of 1024 open files: raise the soft limit to the
// hard limit, remembering the original for the children.
void RaiseOpenFileLimit();

// Gives a child just started the soft limit this process started with, so
// that raising our own limit does not change what the children get.
void GiveBackOpenFileLimit(pid_t child);
