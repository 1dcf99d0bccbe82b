// Tests of the choice of Open MPI's point-to-point layer: the adapters
// found under a scratch root that stands for a host's / and the user's
// own choice in the environment, which always wins.

#include "MpiTransports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "MpiTestSupport.h"
#include "test_support.h"

namespace {

using mpitest::ScopedEnv;
using vmtest::ScratchDir;
using vmtest::write_file;

// Makes each path (directories end with '/', the rest are empty files)
// under root.
void make_tree(const ScratchDir &root, const std::vector<std::string> &paths) {
  for (const std::string &p : paths) {
    std::string at;
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (p[i] != '/') continue;
      at = p.substr(0, i);
      ::mkdir(root.file(at).c_str(), 0755);
    }
    if (p.back() != '/') write_file(root.file(p), "");
  }
}

struct AdapterCase {
  const char *label;
  std::vector<std::string> paths;
  bool adapter;
};

TEST(MpiTransports, FindsTheFabricAdapters) {
  const AdapterCase cases[] = {
      {"no /sys nor /dev", {}, false},
      {"empty classes", {"sys/class/infiniband/", "sys/class/cxi/", "dev/"}, false},
      {"other devices", {"dev/null", "dev/hfi", "dev/tty0", "sys/class/net/eth0/"}, false},
      {"an RDMA device", {"sys/class/infiniband/mlx5_0/"}, true},
      {"a Slingshot device", {"sys/class/cxi/cxi0/"}, true},
      {"an Omni-Path adapter", {"dev/hfi1_0"}, true},
      {"a TrueScale adapter", {"dev/ipath0"}, true},
  };
  for (const AdapterCase &c : cases) {
    SCOPED_TRACE(c.label);
    const ScratchDir root;
    make_tree(root, c.paths);
    EXPECT_EQ(has_fabric_adapter((root.path() + "/").c_str()), c.adapter);
  }
}

struct ChoiceCase {
  const char *label;
  const char *pml;  // OMPI_MCA_pml before, nullptr: unset
  const char *mtl;  // OMPI_MCA_mtl before
  bool adapter;
  const char *pml_after;  // nullptr: unset
};

TEST(MpiTransports, NamesTheByteTransferLayerOnlyWhenNothingElseCouldServe) {
  const ChoiceCase cases[] = {
      {"no choice, no adapter", nullptr, nullptr, false, "ob1"},
      {"an empty choice, no adapter", "", nullptr, false, "ob1"},
      {"no choice, an adapter", nullptr, nullptr, true, nullptr},
      {"the user's layer", "cm", nullptr, false, "cm"},
      {"the user's exclusion", "^ob1", nullptr, false, "^ob1"},
      {"the user's matching transport", nullptr, "psm2", false, nullptr},
  };
  for (const ChoiceCase &c : cases) {
    SCOPED_TRACE(c.label);
    const ScratchDir root;
    if (c.adapter) make_tree(root, {"dev/hfi1_0"});
    const ScopedEnv pml("OMPI_MCA_pml", c.pml);
    const ScopedEnv mtl("OMPI_MCA_mtl", c.mtl);
    const bool chose = choose_transport_layer((root.path() + "/").c_str());
    const char *const after = std::getenv("OMPI_MCA_pml");
    if (c.pml_after == nullptr) {
      EXPECT_EQ(after, nullptr);
    } else {
      ASSERT_NE(after, nullptr);
      EXPECT_STREQ(after, c.pml_after);
    }
    EXPECT_EQ(chose, c.pml_after != nullptr && (c.pml == nullptr || *c.pml == '\0'));
  }
}

// Nagle's algorithm on a TCP socket: 1 when off (TCP_NODELAY), 0 when on,
// -1 when fd is no TCP socket.
int no_delay(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) != 0) return -1;
  return on != 0 ? 1 : 0;
}

TEST(MpiTransports, TurnsNagleOffOnLoopbackConnectionsOnly) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  const int served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(served, 0);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_EQ(no_delay(client), 0);
  EXPECT_EQ(no_delay(served), 0);

  // Both ends of the connection are this process's; the listener has no
  // peer, the Unix sockets are no TCP ones, and a second call finds
  // nothing left to change.
  EXPECT_EQ(quicken_loopback_connections(), 2);
  EXPECT_EQ(no_delay(client), 1);
  EXPECT_EQ(no_delay(served), 1);
  EXPECT_EQ(no_delay(listener), 0);
  EXPECT_EQ(quicken_loopback_connections(), 0);
  for (const int fd : {listener, client, served, pair[0], pair[1]}) ::close(fd);
}

}  // namespace
