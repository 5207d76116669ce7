// Starting the two measurement tasks of one interface.
#pragma once

#include <cstddef>
#include <string>

#include "common/wait_group.h"

// The stack of one task. Its buffers live on the heap or are at most 64 KiB
// (the read buffer); the deepest path, the tester's JSON read and the start
// of a child, uses about 72 KiB (see task_stack_test). Small stacks let
// thousands of tasks run without reserving gigabytes.
// Sanitizers need far more (gcc says so with __SANITIZE_*__, clang only
// through __has_feature).
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NICPROBE_SANITIZED_STACKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(NICPROBE_SANITIZED_STACKS)
inline constexpr bool kSanitizedBuild = true;
inline constexpr std::size_t kTaskStackBytes = 4 << 20;
#else
inline constexpr bool kSanitizedBuild = false;
inline constexpr std::size_t kTaskStackBytes = 256 << 10;
#endif

// Starts RunSpeedTest and then RunPingTest for name, each as a task of its
// own, counting each in wg before it starts. Returns without waiting.
void StartTests(WaitGroup& wg, const std::string& name, const std::string& speed,
                const std::string& time);
