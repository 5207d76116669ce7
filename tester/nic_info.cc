#include "nic_info.h"

#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/error_text.h"
#include "tester_result.h"

namespace {

Failure Missing(const std::string& name) {
  return Failure{.text = "interface \"" + name + "\" does not exist", .code = kUnknownInterface};
}

Failure SystemFailure(std::string text) { return Failure{.text = std::move(text), .code = kSystemError}; }

}  // namespace

Result<NicInfo> LookUpNic(const std::string& name) {
  if (name.size() >= IFNAMSIZ || name.find('\0') != std::string::npos) return Missing(name);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return SystemFailure("cannot open a socket: " + ErrorText(errno));
  }
  NicInfo info;
  Failure failure;
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  auto query = [&](unsigned long what) {
    if (ioctl(fd, what, &request) == 0) return true;
    if (errno == ENODEV || errno == ENXIO) {
      failure = Missing(name);
    } else {
      failure = SystemFailure("cannot query interface \"" + name + "\": " + ErrorText(errno));
    }
    return false;
  };
  // Each query overwrites the request's union, so each answer is kept first.
  bool found = query(SIOCGIFINDEX);
  if (found) {
    info.index = static_cast<unsigned>(request.ifr_ifindex);
    found = query(SIOCGIFFLAGS);
  }
  if (found) {
    info.flags = static_cast<unsigned short>(request.ifr_flags);
    found = query(SIOCGIFMTU);
  }
  if (found) {
    info.mtu = request.ifr_mtu;
    found = query(SIOCGIFHWADDR);
  }
  close(fd);
  if (!found) return failure;
  info.hardware_type = request.ifr_hwaddr.sa_family;
  return info;
}

int LinkHeaderBytes(const NicInfo& info) {
  // Ethernet drivers (and veth) count the 14-byte header; PPP and tunnels
  // count the bare IP packet. Anything else is corrected by pacing on the
  // counter itself.
  return info.hardware_type == ARPHRD_ETHER ? 14 : 0;
}
