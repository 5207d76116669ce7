// What the process sets up about itself before it starts anything: every
// process-wide setting of a run lives here.
#pragma once

#include <cstddef>

// The stack of one measurement task. Its buffers live on the heap or are at
// most 64 KiB (the read buffer); the deepest path, the tester's JSON read and
// the start of a child, uses about 72 KiB (see task_stack_test). Small stacks
// let thousands of tasks run without reserving gigabytes. Sanitizers need far
// more (gcc says so with __SANITIZE_*__, clang only through __has_feature).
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

// Makes sure descriptors 0, 1 and 2 are taken, so that no pipe created later
// lands on them (a closed one gets /dev/null opened read-only, so writing to
// it still fails), and marks every other inherited descriptor close-on-exec:
// children see only their three standard streams, and a pipe that our own
// parent leaked to us cannot be held open by them.
void PrepareDescriptors();

// Run once at the very start, before any thread: the descriptors above, a
// raised open-file limit (children get the original back), SIGPIPE ignored
// (a reader that goes away shows as EPIPE on the next report, which ends the
// run cleanly; children get the default back when they start), two malloc
// arenas for thousands of small tasks, a PATH without the current
// directory, and the run's task queue woken by every start and reap of a
// child: what they took or freed may decide whether a waiting task can
// start.
void PrepareProcess();
