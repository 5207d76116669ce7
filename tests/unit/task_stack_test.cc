// How much of its stack a task really uses, measured on a thread of the
// task's stack size: the unused part is painted before the task's work and
// the deepest overwritten byte is found afterwards. Catches a large buffer
// or a recursion put on the task's path.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "common/capture_output.h"
#include "measure/bandwidth.h"
#include "measure/measurement.h"
#include "run/process_setup.h"

namespace {

constexpr unsigned char kPaint = 0xa5;

struct Probe {
  std::function<void()> body;
  size_t used = 0;
};

void* MeasureOnThisThread(void* arg) {
  auto* probe = static_cast<Probe*>(arg);
  pthread_attr_t attr;
  void* low = nullptr;
  size_t size = 0;
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  auto* bottom = static_cast<unsigned char*>(low);
  auto* here = static_cast<unsigned char*>(__builtin_frame_address(0));
  std::memset(bottom, kPaint, static_cast<size_t>(here - bottom) - 512);
  probe->body();
  unsigned char* deepest = bottom;
  while (deepest < here && *deepest == kPaint) ++deepest;
  probe->used = static_cast<size_t>(bottom + size - deepest);
  return nullptr;
}

size_t StackUsedBy(std::function<void()> body) {
  Probe probe{std::move(body)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kTaskStackBytes);
  pthread_t thread;
  EXPECT_EQ(pthread_create(&thread, &attr, MeasureOnThisThread, &probe), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return probe.used;
}

// Every step on the calling thread, as a task would run them with all it
// needs at hand.
std::string LineOf(Measurement measurement, const MeasureRequest& request) {
  StepOutcome outcome{.end = StepEnd::kMore};
  while (outcome.end == StepEnd::kMore) {
    if (int start_error = RunStep(measurement, request, outcome); start_error != 0)
      return GiveUpLine(measurement, request, start_error);
  }
  return outcome.line;
}

TEST(TaskStack, EachTaskUsesLessThanHalfOfItsStack) {
  // Sanitizers keep their own shadow of the stack and give tasks far larger
  // stacks: the painting measures the plain build only.
  if (kSanitizedBuild) GTEST_SKIP() << "stack use is measured in the plain build";
  // A stand-in ping first in PATH; the tester's part runs the same reading
  // of its output on a program given by path.
  std::string dir = testing::TempDir() + "task_stack_bin";
  ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
  std::ofstream(dir + "/ping") << "#!/bin/sh\necho \"$5 packets transmitted, $5 received, 0% packet loss\"\n";
  ASSERT_EQ(system(("chmod 755 " + dir + "/ping").c_str()), 0);
  std::string old_path = getenv("PATH");
  setenv("PATH", (dir + ":" + old_path).c_str(), 1);

  // Deep nesting shows a parser that recurses; a long Message, large buffers.
  const char* testers[] = {
      "printf '{\"Code\":0,\"Message\":\"run normally\",\"SendNicBitps\":95500000}'",
      "printf '{\"Message\":\"%0100000d\"}' 0",
      "printf '[%.0s' $(seq 20000)",
  };
  size_t deepest = 0;
  for (const char* tester : testers) {
    std::string line;
    deepest = std::max(deepest, StackUsedBy([&] {
                         line = SpeedReport("eth0", CaptureOutput({"sh", "-c", tester}));
                       }));
    EXPECT_EQ(line.rfind("网卡eth0测速", 0), 0u) << line;
  }
  std::string loss;
  deepest = std::max(deepest, StackUsedBy([&] { loss = LineOf(PacketLoss{}, {.nic = "eth0"}); }));
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(loss, "网卡eth0丢包率为0%\n");

  std::printf("deepest task stack use: %zu KiB of %zu KiB\n", deepest >> 10, kTaskStackBytes >> 10);
  EXPECT_LT(deepest, kTaskStackBytes / 2);
}

}  // namespace
