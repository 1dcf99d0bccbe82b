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

// Expects console (standard error, the event notices left out) to hold
// nothing but what -v prints, then the closing line: the word rule's line
// and the banners, among them a line of each rank naming its host.
void expect_verbose_console(const std::string &console, int ranks, int per_host, const char *host_a,
                            const char *host_b, const std::string &label) {
  for (const std::string &line : vmtest::lines_of(vmtest::before_closing_line(console))) {
    EXPECT_TRUE(line.rfind("VerbamillMPI: word rule: ", 0) == 0 || line.rfind('[', 0) == 0 ||
                line.rfind("\t\t", 0) == 0)
        << label << ": " << line;
  }
  for (int rank = 0; rank < ranks; ++rank) {
    const std::string host = rank < per_host ? host_a : host_b;
    EXPECT_NE(console.find("\t\tRank_" + std::to_string(rank) + " on " + host + " mapped"),
              std::string::npos)
        << label << ", rank " << rank << console;
  }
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

  // Writes the launch agent into dir and returns its path. It is called
  // as a remote shell, "<agent> <host> <command...>", and runs the command
  // on host B with an empty environment, as ssh would; what the command
  // writes on its standard output goes nowhere (what arrives on mpirun's
  // came through mpirun), its status is the agent's.
  std::string agent(const ScratchDir &dir) const {
    vmtest::write_script(dir.file("agent"),
                         "\nshift\n"
                         "exec ip netns exec " +
                             ns_b_ + " unshare --uts --mount " + kShell + " -c 'hostname " +
                             kHostB +
                             " && mount -t tmpfs tmpfs /dev/shm && "
                             "exec env -i " +
                             kToolPath + " " + kShell + " -c \"$0\" >/dev/null' \"$*\"\n");
    return dir.file("agent");
  }

  // mpirun with the test's launch flags, ssh's part played by the agent
  // and TCP between the hosts on their link, as shell words.
  std::string mpirun_words(const ScratchDir &dir, bool quiet = true) const {
    mpitest::Launch launch;
    launch.network = true;
    launch.quiet = quiet;
    launch.mpirun_extra = {"--mca", "plm_rsh_agent",      agent(dir),
                           "--mca", "oob_tcp_if_include", kSubnet,
                           "--mca", "btl_tcp_if_include", kSubnet};
    std::string words;
    for (const std::string &word : mpitest::mpirun_command(launch)) {
      words += (words.empty() ? "" : " ") + shell_quoted(word);
    }
    return words;
  }

  // Runs the shell commands script on host A in the directory of dir, env
  // on top of this process's environment (and the tools on PATH).
  RunResult on_host_a(const ScratchDir &dir, const std::string &script,
                      const std::vector<std::string> &env) const {
    const std::string command = "hostname " + std::string(kHostA) +
                                " && mount -t tmpfs tmpfs /dev/shm || exit 99\n" + script;
    std::vector<std::string> full_env = {kToolPath};
    full_env.insert(full_env.end(), env.begin(), env.end());
    return vmtest::run("/bin/sh",
                       {"-c", "exec ip netns exec " + ns_a_ + " unshare --uts --mount " + kShell +
                                  " -c " + shell_quoted(command)},
                       dir.path(), full_env);
  }

  // Runs mpirun (with args after the launch flags) on host A in dir, env
  // on top of this process's environment; the ranks are spread over both
  // hosts, kSlotsPerHost each.
  RunResult mpirun(const ScratchDir &dir, const std::vector<std::string> &args,
                   const std::vector<std::string> &env) const {
    vmtest::write_file(dir.file("hostfile"),
                       std::string(kAddressA) + " slots=" + std::to_string(kSlotsPerHost) + "\n" +
                           kAddressB + " slots=" + std::to_string(kSlotsPerHost) + "\n");
    std::string command =
        "exec " + mpirun_words(dir) + " --hostfile " + shell_quoted(dir.file("hostfile"));
    for (const std::string &word : args) command += " " + shell_quoted(word);
    return on_host_a(dir, command, env);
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
    const std::vector<std::string> run = mpi_args({"-v"}, inputs);
    args.insert(args.end(), run.begin(), run.end());
    const RunResult r = hosts.mpirun(dir, args, env);
    ASSERT_EQ(r.status, 0) << c.locale << describe(r);
    EXPECT_EQ(r.out, "") << c.locale;
    EXPECT_EQ(read_file(dir.file("Result/vm.txt")),
              mpitest::chain_result(2 * kSlotsPerHost, inputs, dir.path(), env))
        << c.locale;
    // Two ranks on each host.
    expect_verbose_console(without_event_notices(r.err), 2 * kSlotsPerHost, kSlotsPerHost, kHostA,
                           kHostB, c.locale);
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

// The commands of the README's section on two hosts.
std::string readme_two_host_commands() {
  const std::string readme = read_file(vmtest::source_path("README.md"));
  const std::size_t section = readme.find("\n### On two hosts\n");
  if (section == std::string::npos) return "";
  const std::string open = "\n```sh\n";
  const std::size_t from = readme.find(open, section);
  if (from == std::string::npos) return "";
  const std::size_t to = readme.find("\n```\n", from + open.size());
  if (to == std::string::npos) return "";
  return readme.substr(from + open.size(), to + 1 - from - open.size());
}

// Replaces every what in text by with; false when there was none.
bool substitute(std::string *text, const std::string &what, const std::string &with) {
  bool found = false;
  for (std::size_t at = text->find(what); at != std::string::npos;
       at = text->find(what, at + with.size())) {
    text->replace(at, what.size(), with);
    found = true;
  }
  return found;
}

TEST(MpiHosts, TheReadmesTwoHostCommandsWorkAsWritten) {
  TWO_HOSTS_OR_SKIP(hosts);
  ScratchDir dir;
  vmtest::make_dir(dir.file("shared"));
  vmtest::make_dir(dir.file("shared/texts"));
  vmtest::make_dir(dir.file("shared/texts/more"));
  // The standard inputs, written beside, copied under shared/texts.
  for (const std::string &name : mpitest::write_standard_inputs(dir)) {
    vmtest::write_file(dir.file("shared/texts/" + name), read_file(dir.file(name)));
  }
  vmtest::write_file(dir.file("shared/texts/more/tail.txt"), "Tail words, tail.\n");
  std::string commands = readme_two_host_commands();
  ASSERT_NE(commands, "") << "README.md has no ```sh block under '### On two hosts'";
  // The hosts, their slots and the paths of the README, as this test has
  // them; ssh's part is the agent's. Each must be there.
  const std::string program = mpitest::mpi_program();
  const struct {
    std::string what;
    std::string with;
  } substitutions[] = {
      {"node1", kAddressA},
      {"node2", kAddressB},
      {"slots=8", "slots=" + std::to_string(kSlotsPerHost)},
      {"-n 16", "-n " + std::to_string(2 * kSlotsPerHost)},
      {"/opt/verbamill/bin/VerbamillMPI", program},
      {"/shared", dir.file("shared")},
      {"ssh ", hosts.agent(dir) + " "},
      {"\nmpirun ", "\n" + hosts.mpirun_words(dir, false) + " "},
  };
  commands = "\n" + commands;
  for (const auto &sub : substitutions) {
    ASSERT_TRUE(substitute(&commands, sub.what, sub.with))
        << "the README's two-host commands no longer hold '" << sub.what << "':\n"
        << commands;
  }
  const RunResult r = hosts.on_host_a(dir, "set -e" + commands, {});
  ASSERT_EQ(r.status, 0) << commands << describe(r);
  const std::vector<std::string> env = {"LC_ALL=C.UTF-8"};
  EXPECT_EQ(read_file(dir.file("shared/out/vm.txt")),
            mpitest::chain_result(2 * kSlotsPerHost, {"shared/texts"}, dir.path(), env, {"-R"}));
  expect_verbose_console(without_event_notices(r.err), 2 * kSlotsPerHost, kSlotsPerHost, kHostA,
                         kHostB, "the README's commands");
}

// What the README says of `-x LC_ALL` where the launching shell has none:
// mpirun warns, and the run goes on without it.
TEST(MpiHosts, PassingAnUnsetLcAllMakesMpirunWarn) {
  ScratchDir dir;
  vmtest::write_file(dir.file("in.txt"), "alpha beta alpha\n");
  std::vector<std::string> args = {"-u", "LC_ALL"};
  const std::vector<std::string> mpirun = mpitest::mpirun_command();
  args.insert(args.end(), mpirun.begin(), mpirun.end());
  args.insert(args.end(), {"-x", "LC_ALL", "-n", "2", mpitest::mpi_program(), "-q", "in.txt"});
  const RunResult r = vmtest::run("/usr/bin/env", args, dir.path());
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_NE(r.err.find("Warning: could not find environment variable \"LC_ALL\"\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(dir.file("Result/vm.txt")), "alpha 2\nbeta 1\n");
}

}  // namespace
