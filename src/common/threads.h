// Starting the run's own threads.
#pragma once

#include <cstddef>

// Starts a detached thread running body(arg) on a stack of the given size.
// Returns false when no thread could be had.
bool StartDetachedThread(void* (*body)(void*), void* arg, std::size_t stack_bytes);
