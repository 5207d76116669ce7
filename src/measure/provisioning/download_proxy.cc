/*
 * Takes each setting from the first of its two names, upper case before lower, that has a
 * non-empty value, else leaves it empty.
 */
#include "measure/provisioning/download_proxy.h"

namespace {

std::string FirstSet(const EnvLookup& lookup, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = lookup(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

}  // namespace

ProxyChoice ProxyFromEnvironment(const EnvLookup& lookup) {
  return {FirstSet(lookup, "HTTP_PROXY", "http_proxy"), FirstSet(lookup, "NO_PROXY", "no_proxy")};
}
