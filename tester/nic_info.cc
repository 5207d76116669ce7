#include "nic_info.h"

#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error_text.h"
#include "tester_result.h"

namespace {

NicLookup Missing(const std::string& name) {
  return NicLookup{kUnknownInterface, "interface \"" + name + "\" does not exist", {}};
}

}  // namespace

NicLookup LookUpNic(const std::string& name) {
  if (name.size() >= IFNAMSIZ || name.find('\0') != std::string::npos) return Missing(name);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return NicLookup{kSystemError, "cannot open a socket: " + ErrorText(errno), {}};
  }
  NicLookup lookup;
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  auto query = [&](unsigned long what) {
    if (ioctl(fd, what, &request) == 0) return true;
    if (errno == ENODEV || errno == ENXIO) {
      lookup = Missing(name);
    } else {
      lookup = NicLookup{kSystemError, "cannot query interface \"" + name + "\": " + ErrorText(errno), {}};
    }
    return false;
  };
  if (query(SIOCGIFINDEX)) {
    lookup.info.index = static_cast<unsigned>(request.ifr_ifindex);
    if (query(SIOCGIFFLAGS)) {
      lookup.info.flags = static_cast<unsigned short>(request.ifr_flags);
      if (query(SIOCGIFMTU)) {
        lookup.info.mtu = request.ifr_mtu;
        if (query(SIOCGIFHWADDR)) lookup.info.hardware_type = request.ifr_hwaddr.sa_family;
      }
    }
  }
  close(fd);
  return lookup;
}

int LinkHeaderBytes(const NicInfo& info) {
  // Ethernet drivers (and veth) count the 14-byte header; PPP and tunnels
  // count the bare IP packet. Anything else is corrected by pacing on the
  // counter itself.
  return info.hardware_type == ARPHRD_ETHER ? 14 : 0;
}
