// The proxy settings of the tester download, taken from the environment.
#pragma once

#include <functional>
#include <string>

struct ProxyChoice {
  std::string proxy;     // empty: connect directly
  std::string no_proxy;  // hosts reached directly even when proxy is set
};

// HTTP_PROXY, else http_proxy; NO_PROXY, else no_proxy. An empty variable
// counts as unset. Only these four are looked at: libcurl on its own would
// read only the lower-case proxy name, and would also pick up https_proxy
// and ALL_PROXY, which this download does not use.
using EnvLookup = std::function<const char*(const char* name)>;
ProxyChoice ProxyFromEnvironment(const EnvLookup& lookup);
