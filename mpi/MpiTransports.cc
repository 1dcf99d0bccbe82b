// The set-up of Open MPI's transports around MPI_Init (MpiTransports.h).

#include "MpiTransports.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The environment variables by which a user picks the layers.
constexpr const char kPmlEnv[] = "OMPI_MCA_pml";
constexpr const char kMtlEnv[] = "OMPI_MCA_mtl";

// The layer every host can use: shared memory, TCP and the loopback.
constexpr const char kByteTransferLayer[] = "ob1";

// Where the adapters show: directories of class devices, and device files
// of /dev by the start of their names.
constexpr const char *kAdapterClasses[] = {"sys/class/infiniband", "sys/class/cxi"};
constexpr const char *kAdapterDevices[] = {"hfi1_", "ipath"};

// True when directory dir has an entry whose name starts with prefix ("":
// any entry but "." and "..").
bool has_entry(const std::string &dir, const char *prefix) {
  DIR *const d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  const std::size_t n = std::strlen(prefix);
  while (const dirent *e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (std::strncmp(e->d_name, prefix, n) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// True when fd is a TCP connection whose peer is a loopback address
// (127.0.0.0/8, ::1 or an IPv4 one mapped into IPv6).
bool is_loopback_tcp(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) {
    return false;
  }
  sockaddr_storage peer{};
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0) return false;
  if (peer.ss_family == AF_INET) {
    const auto *const in = reinterpret_cast<const sockaddr_in *>(&peer);
    return (ntohl(in->sin_addr.s_addr) >> 24) == IN_LOOPBACKNET;
  }
  if (peer.ss_family == AF_INET6) {
    const auto *const in6 = reinterpret_cast<const sockaddr_in6 *>(&peer);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == IN_LOOPBACKNET;
  }
  return false;
}

bool set_in_environment(const char *name) {
  const char *const v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

bool has_fabric_adapter(const char *root) {
  const std::string base(root);
  for (const char *dir : kAdapterClasses) {
    if (has_entry(base + dir, "")) return true;
  }
  for (const char *prefix : kAdapterDevices) {
    if (has_entry(base + "dev", prefix)) return true;
  }
  return false;
}

bool choose_transport_layer(const char *root) {
  if (set_in_environment(kPmlEnv) || set_in_environment(kMtlEnv)) return false;
  if (has_fabric_adapter(root)) return false;
  return ::setenv(kPmlEnv, kByteTransferLayer, 1) == 0;
}

int quicken_loopback_connections(int first_fd) {
  DIR *const d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  const int listing = ::dirfd(d);
  int changed = 0;
  while (const dirent *e = ::readdir(d)) {
    char *end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd < first_fd || fd == listing) continue;
    const int sock = static_cast<int>(fd);
    if (!is_loopback_tcp(sock)) continue;
    int on = 0;
    socklen_t len = sizeof on;
    if (::getsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0) continue;
    on = 1;
    if (::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0) ++changed;
  }
  ::closedir(d);
  return changed;
}
