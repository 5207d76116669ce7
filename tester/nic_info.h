// What the tester needs to know of an interface: index, flags, MTU, link type.
#pragma once

#include <string>

#include "base/result.h"

struct NicInfo {
  unsigned index = 0;
  unsigned flags = 0;  // IFF_*
  int mtu = 0;
  int hardware_type = 0;  // ARPHRD_*
};

// Looked up in the caller's network namespace (ioctl), never through /sys,
// which may show another namespace's interfaces of the same name. A
// failure's code is a ResultCode: kUnknownInterface or kSystemError.
Result<NicInfo> LookUpNic(const std::string& name);

// Bytes that the interface's transmit counter sees in front of the IP header.
int LinkHeaderBytes(const NicInfo& info);
