#include "netif.h"

// winsock2.h must come before iphlpapi.h.
#include <winsock2.h>

#include <iphlpapi.h>
#include <ws2tcpip.h>

#include "dynlib.h"
#include "wintext.h"

namespace kc {

namespace {

// IPHLPAPI.DLL is not one of Windows' KnownDLLs: imported at load time it
// would be looked for beside the executable first. Bound here from System32
// on first use instead, and kept.
decltype(&::GetAdaptersAddresses) getAdaptersAddresses() {
  static DynamicLibrary iphlpapi("iphlpapi.dll");
  static LibraryFunction<decltype(&::GetAdaptersAddresses)> fn(iphlpapi, "GetAdaptersAddresses");
  LoadFailure failure;
  return fn.get(failure);
}

}  // namespace

std::vector<NetInterface> listInterfaces() {
  std::vector<NetInterface> out;
  auto GetAdaptersAddresses = getAdaptersAddresses();
  if (!GetAdaptersAddresses) return out;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  std::vector<unsigned char> buf(16 * 1024);
  ULONG size = ULONG(buf.size());
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the size query and the call: try a few times.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    if (rc == ERROR_BUFFER_OVERFLOW) buf.resize(size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    NetInterface iface;
    iface.name = a->FriendlyName ? narrow(a->FriendlyName) : std::string();
    iface.up = a->OperStatus == IfOperStatusUp;
    iface.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    // Unicast addresses come with their on-link prefix.
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa) continue;
      NetAddress addr;
      addr.hasPrefix = true;
      if (sa->sa_family == AF_INET) {
        const auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
        addr.bytes.assign(b, b + 4);
      } else if (sa->sa_family == AF_INET6) {
        const auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
        addr.bytes.assign(b, b + 16);
      } else {
        continue;
      }
      iface.addrs.push_back(std::move(addr));
    }
    out.push_back(std::move(iface));
  }
  return out;
}

}  // namespace kc
