#pragma once

#include <string>

struct NicInfo {
  unsigned Index = 0;
  unsigned Flags = 0;      // IFF_*
  int Mtu = 0;
  int HardwareType = 0;    // ARPHRD_*
};

struct NicLookup {
  int Code = 0;            // a ResultCode; 0 when Info is filled
  std::string Error;
  NicInfo Info;
};

// Looked up in the caller's network namespace (ioctl), never through /sys,
// which may show another namespace's interfaces of the same name.
NicLookup LookUpNic(const std::string& name);

// Bytes that the interface's transmit counter sees in front of the IP header.
int LinkHeaderBytes(const NicInfo& info);
