// Starting the run's own threads.
#pragma once

#include <cstddef>

// Starts a detached thread running body(arg) on a stack of the given size.
// Returns 0, or the error when no thread could be had (EAGAIN when the
// process limit or memory ran out).
int StartDetachedThread(void* (*body)(void*), void* arg, std::size_t stack_bytes);
