// A VerbamillMPI run across two hosts, simulated on this machine: two
// network namespaces joined by a veth pair, each host with a hostname and a
// /dev/shm of its own. mpirun runs on the first; it starts the daemon of
// the second through a launch agent that enters the second namespace with
// an empty environment, as a remote shell would. The namespaces are made
// for each test and removed afterwards; the tests are skipped where they
// cannot be made (no privilege for network namespaces).

#include <unistd.h>

#include <string>
#include <vector>

#include "MpiTestSupport.h"
#include "test_support.h"

namespace {

using mpitest::describe;
using vmtest::read_file;
using vmtest::RunResult;
using vmtest::ScratchDir;

constexpr const char kHostA[] = "vm-host-a";
constexpr const char kHostB[] = "vm-host-b";
constexpr const char kAddressA[] = "10.213.7.1";
constexpr const char kAddressB[] = "10.213.7.2";
constexpr const char kSubnet[] = "10.213.7.0/24";

// stderr without the notices Open MPI's event library may print while a
// remote daemon goes away ("[warn] Epoll MOD(1) on fd 24 failed. ..."):
// they are Open MPI's own, not the program's.
std::string without_event_notices(const std::string &err) {
  std::string kept;
  for (const std::string &line : vmtest::lines_of(err)) {
    if (line.rfind("[warn] Epoll ", 0) == 0) continue;
    kept += line + "\n";
  }
  return kept;
}

constexpr const char kPrefixLength[] = "/24";
constexpr int kSlotsPerHost = 2;
// Where ip(8) and unshare(1) are found, whatever the test's PATH.
constexpr const char kToolPath[] = "PATH=/usr/sbin:/sbin:/usr/bin:/bin";
constexpr const char kShell[] = "/bin/sh";

// Runs a shell command with the tools on PATH.
RunResult shell(const std::string &command, const std::string &cwd = "/") {
  return vmtest::run(kShell, {"-c", command}, cwd, {kToolPath});
}

// Quotes word for the shell.
std::string shell_quoted(const std::string &word) {
  std::string q = "'";
  for (const char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The two namespaces and their link, for the lifetime of the object.
class TwoHosts {
 public:
  TwoHosts() {
    const std::string id = std::to_string(::getpid());
    ns_a_ = "vmA" + id;
    ns_b_ = "vmB" + id;
    const std::string veth_a = "vmvA" + id;
    const std::string veth_b = "vmvB" + id;
    const RunResult r = shell(
        "set -e\n"
        "ip netns add " +
        ns_a_ +
        "\n"
        "ip netns add " +
        ns_b_ +
        "\n"
        "ip link add " +
        veth_a + " type veth peer name " + veth_b +
        "\n"
        "ip link set " +
        veth_a + " netns " + ns_a_ +
        "\n"
        "ip link set " +
        veth_b + " netns " + ns_b_ +
        "\n"
        "ip -n " +
        ns_a_ + " addr add " + kAddressA + kPrefixLength + " dev " + veth_a +
        "\n"
        "ip -n " +
        ns_b_ + " addr add " + kAddressB + kPrefixLength + " dev " + veth_b +
        "\n"
        "ip -n " +
        ns_a_ +
        " link set lo up\n"
        "ip -n " +
        ns_b_ +
        " link set lo up\n"
        "ip -n " +
        ns_a_ + " link set " + veth_a +
        " up\n"
        "ip -n " +
        ns_b_ + " link set " + veth_b + " up\n");
    ok_ = r.status == 0;
    why_ = r.err;
  }
  ~TwoHosts() {
    // Removing a namespace removes its end of the link, and with it the other.
    shell("ip netns del " + ns_a_ + " 2>/dev/null; ip netns del " + ns_b_ + " 2>/dev/null; true");
  }
  TwoHosts(const TwoHosts &) = delete;
  TwoHosts &operator=(const TwoHosts &) = delete;

  bool ok() const { return ok_; }
  const std::string &why() const { return why_; }

  // Runs mpirun (with args after the launch flags) on host A in cwd, env
  // on top of this process's environment; the ranks are spread over both
  // hosts, kSlotsPerHost each. The daemon on host B writes its own
  // standard output nowhere: what arrives on mpirun's came through mpirun.
  RunResult mpirun(const ScratchDir &dir, const std::vector<std::string> &args,
                   const std::vector<std::string> &env) const {
    vmtest::write_file(dir.file("hostfile"),
                       std::string(kAddressA) + " slots=" + std::to_string(kSlotsPerHost) + "\n" +
                           kAddressB + " slots=" + std::to_string(kSlotsPerHost) + "\n");
    // The agent is called as a remote shell: "<agent> <host> <command...>".
    vmtest::write_script(dir.file("agent"),
                         "\nshift\n"
                         "exec ip netns exec " +
                             ns_b_ + " unshare --uts --mount " + kShell + " -c 'hostname " +
                             kHostB +
                             " && mount -t tmpfs tmpfs /dev/shm && "
                             "exec env -i " +
                             kToolPath + " " + kShell + " -c \"$0\" >/dev/null' \"$*\"\n");
    mpitest::Launch launch;
    launch.network = true;
    launch.mpirun_extra = {"--mca",      "plm_rsh_agent",      dir.file("agent"),
                           "--mca",      "oob_tcp_if_include", kSubnet,
                           "--mca",      "btl_tcp_if_include", kSubnet,
                           "--hostfile", dir.file("hostfile")};
    std::string command =
        "hostname " + std::string(kHostA) + " && mount -t tmpfs tmpfs /dev/shm || exit 99\nexec";
    for (const std::string &word : mpitest::mpirun_command(launch))
      command += " " + shell_quoted(word);
    for (const std::string &word : args) command += " " + shell_quoted(word);
    std::vector<std::string> full_env = {kToolPath};
    full_env.insert(full_env.end(), env.begin(), env.end());
    return vmtest::run("/bin/sh",
                       {"-c", "exec ip netns exec " + ns_a_ + " unshare --uts --mount " + kShell +
                                  " -c " + shell_quoted(command)},
                       dir.path(), full_env);
  }

 private:
  std::string ns_a_;
  std::string ns_b_;
  bool ok_ = false;
  std::string why_;
};

#define TWO_HOSTS_OR_SKIP(hosts) \
  const TwoHosts hosts;          \
  if (!(hosts).ok()) GTEST_SKIP() << "cannot make network namespaces here: " << (hosts).why()

std::vector<std::string> mpi_args(const std::vector<std::string> &options,
                                  const std::vector<std::string> &inputs) {
  std::vector<std::string> args = {"-n", std::to_string(2 * kSlotsPerHost), mpitest::mpi_program()};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), inputs.begin(), inputs.end());
  return args;
}

TEST(MpiHosts, RanksOnTwoHostsGiveTheChainsResult) {
  SCOPED_LOCALE_OR_SKIP(locale, "en_US.UTF-8");
  TWO_HOSTS_OR_SKIP(hosts);
  ScratchDir dir;
  const std::vector<std::string> inputs = mpitest::write_standard_inputs(dir);
  const struct {
    const char *locale;
    std::vector<std::string> pass;  // what mpirun passes to the remote ranks
  } cases[] = {
      {"C.UTF-8", {}},
      {"en_US.UTF-8", {"-x", "LOCPATH"}},  // the test's locales, found through LOCPATH
  };
  for (const auto &c : cases) {
    const std::vector<std::string> env = {std::string("LC_ALL=") + c.locale};
    std::vector<std::string> args = c.pass;
    const std::vector<std::string> run = mpi_args({}, inputs);
    args.insert(args.end(), run.begin(), run.end());
    const RunResult r = hosts.mpirun(dir, args, env);
    ASSERT_EQ(r.status, 0) << c.locale << describe(r);
    EXPECT_EQ(without_event_notices(r.err), "") << c.locale;
    EXPECT_EQ(read_file(dir.file("Result/vm.txt")),
              mpitest::chain_result(2 * kSlotsPerHost, inputs, dir.path(), env))
        << c.locale;
    // Two ranks on each host.
    for (int rank = 0; rank < 2 * kSlotsPerHost; ++rank) {
      const std::string host = rank < kSlotsPerHost ? kHostA : kHostB;
      EXPECT_NE(r.out.find("\t\tRank_" + std::to_string(rank) + " on " + host + " mapped"),
                std::string::npos)
          << c.locale << ", rank " << rank << r.out;
    }
  }
}

TEST(MpiHosts, ARemoteRankWithoutRank0sLocaleEndsTheRunBeforeAnythingIsWritten) {
  SCOPED_LOCALE_OR_SKIP(locale, "en_US.UTF-8");
  // The remote host must lack the locale: it may have it only through the
  // test's LOCPATH, which mpirun does not pass on unless told.
  if (mpitest::locale_found("en_US.UTF-8", {"-i", kToolPath})) {
    GTEST_SKIP() << "en_US.UTF-8 is installed on the system";
  }
  TWO_HOSTS_OR_SKIP(hosts);
  ScratchDir dir;
  const std::vector<std::string> inputs = mpitest::write_standard_inputs(dir);
  const RunResult r = hosts.mpirun(dir, mpi_args({}, inputs), {"LC_ALL=en_US.UTF-8"});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_EQ(without_event_notices(r.err),
            std::string("VerbamillMPI: rank 2 (host ") + kHostB +
                "): rank 0's locale 'en_US.UTF-8' is not available on this host; install "
                "it there, or pass the variables that find it (mpirun -x LOCPATH)\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(vmtest::file_exists(dir.file("Result")));
}

TEST(MpiHosts, Rank0OnTheOtherHostWritesItsOutputThroughMpirun) {
  TWO_HOSTS_OR_SKIP(hosts);
  ScratchDir dir;
  const std::vector<std::string> inputs = mpitest::write_standard_inputs(dir);
  const std::vector<std::string> env = {"LC_ALL=C.UTF-8"};
  // Rank 0 on host B, where mpirun does not run: its standard output is
  // mpirun's to copy, as ever.
  std::vector<std::string> args;
  for (const char *host : {kAddressB, kAddressA}) {
    if (!args.empty()) args.push_back(":");
    const std::vector<std::string> app =
        mpi_args({"-q", "-o", "-"}, inputs);  // -n 4 program options inputs
    args.insert(args.end(), {"-n", "1", "--host", host});
    args.insert(args.end(), app.begin() + 2, app.end());
  }
  const RunResult r = hosts.mpirun(dir, args, env);
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(without_event_notices(r.err), "");
  EXPECT_EQ(r.out, mpitest::chain_result(2, inputs, dir.path(), env));
}

}  // namespace
