/*
 * Checks how the proxy settings are picked from the environment, handing ProxyFromEnvironment a
 * lookup over a map in place of the process's own variables, so that the cases do not depend on
 * the machine they run on.
 */
#include "measure/provisioning/download_proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

ProxyChoice ChooseFrom(const std::map<std::string, std::string>& env) {
  // Answers as getenv does, with null for an absent name. The returned pointers point into env,
  // which outlives the call.
  return ProxyFromEnvironment([&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

// Both spellings set at once, or one of them set but empty: cases the
// download tests do not reach.
TEST(ProxyFromEnvironment, UpperCaseFirstAndEmptyCountsAsUnset) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string proxy;
    std::string no_proxy;
  };
  // An empty HTTP_PROXY gives way to http_proxy, and likewise for NO_PROXY. The last case expects
  // no proxy at all: HTTPS_PROXY and both spellings of ALL_PROXY do not count.
  const Case cases[] = {
      {.env = {}, .proxy = "", .no_proxy = ""},
      {.env = {{"HTTP_PROXY", "up:1"}, {"http_proxy", "low:2"}}, .proxy = "up:1", .no_proxy = ""},
      {.env = {{"HTTP_PROXY", ""}, {"http_proxy", "low:2"}}, .proxy = "low:2", .no_proxy = ""},
      {.env = {{"NO_PROXY", "a"}, {"no_proxy", "b"}}, .proxy = "", .no_proxy = "a"},
      {.env = {{"NO_PROXY", ""}, {"no_proxy", "b"}}, .proxy = "", .no_proxy = "b"},
      {.env = {{"HTTPS_PROXY", "s:3"}, {"ALL_PROXY", "all:4"}, {"all_proxy", "all:5"}},
       .proxy = "",
       .no_proxy = ""},
  };
  for (const Case& c : cases) {
    ProxyChoice choice = ChooseFrom(c.env);
    EXPECT_EQ(choice.proxy, c.proxy);
    EXPECT_EQ(choice.no_proxy, c.no_proxy);
  }
}

}  // namespace
