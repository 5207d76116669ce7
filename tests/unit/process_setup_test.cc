// The process set-up as the children of a run see it.
#include "run/process_setup.h"

#include <gtest/gtest.h>

#include "common/capture_output.h"

namespace {

std::string Sh(const std::string& script) { return CaptureOutput({"sh", "-c", script}); }

TEST(CaptureOutput, GivesTheChildNullInputAndOnlyStandardDescriptors) {
  PrepareDescriptors();
  EXPECT_EQ(Sh("cat; echo end"), "end\n");
  // Every descriptor of ours is close-on-exec: the child sees 0, 1 and 2
  // (ls itself opens one more to read the directory).
  // Looked up one by one with builtins: a pipeline, or a listing of the
  // directory, would show descriptors of the shell's own.
  std::string fds = Sh("for f in $(seq 0 63); do [ -e /proc/$$/fd/$f ] && printf '%s ' $f; done; true");
  EXPECT_EQ(fds, "0 1 2 ");
}

}  // namespace
