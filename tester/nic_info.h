// What the tester needs to know of an interface: index, flags, MTU, link type.
#pragma once

#include <string>

struct NicInfo {
  unsigned index = 0;
  unsigned flags = 0;  // IFF_*
  int mtu = 0;
  int hardware_type = 0;  // ARPHRD_*
};

struct NicLookup {
  int code = 0;  // a ResultCode; 0 when info is filled
  std::string error;
  NicInfo info;
};

// Looked up in the caller's network namespace (ioctl), never through /sys,
// which may show another namespace's interfaces of the same name.
NicLookup LookUpNic(const std::string& name);

// Bytes that the interface's transmit counter sees in front of the IP header.
int LinkHeaderBytes(const NicInfo& info);
