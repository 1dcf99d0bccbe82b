// The cases the two tool-running seed programs share, each run against
// VerbamillMapper and against Verbamill, as the real programs in scratch
// directories, with each program's own expected text: closed or full
// standard descriptors, inputs that cannot be read, an input named "-",
// inputs that are their own work files, links planted in place of their work
// files, a signal ignored at start, signals that end them mid-run (while a
// tool runs, or at a paused call of their own), and faults injected into
// their system calls. Each program's own cases stand in its own test file.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

using vmtest::Fault;
using vmtest::read_file;
using vmtest::ScratchDir;
using vmtest::StdFd;
using vmtest::write_file;

using Files = std::map<std::string, std::string>;

// The inputs of the runs, and the counts of their words.
const std::vector<std::pair<std::string, std::string>> kInputs = {{"in0", "The cat\nthe DOG\n"},
                                                                  {"in1", "one two"}};
const std::vector<std::string> kInputNames = {"in0", "in1"};
constexpr int kInputWords = 6;
const vmtest::Counts kInputCounts = {{"the", 2}, {"cat", 1}, {"dog", 1}, {"one", 1}, {"two", 1}};

// The regular files directly in dir/sub as "<sub><name>" (sub "" or ending
// with a slash), those of names that keep(name) accepts.
Files files_under(const ScratchDir &dir, const std::string &sub,
                  bool (*keep)(const std::string &)) {
  Files files;
  for (const auto &[name, text] : vmtest::files_in(dir.file(sub))) {
    if (keep(name)) files[sub + name] = text;
  }
  return files;
}

// A seed program as the shared cases see it.
struct SeedProgram {
  const char *name;  // the executable's name: a label, and where faults go
  std::vector<std::string> (*args)(const std::vector<std::string> &inputs);
  // The standard output of a run over inputs of that many words.
  std::string (*expected_output)(int words);
  // Standard output without what changes from run to run (pids).
  std::string (*steady_output)(const std::string &out);
  // What the program has made in dir: its work files (also partial ones)
  // by name, with their bytes; a work directory of its own as "<name>/".
  Files (*work_files)(const ScratchDir &dir);
  // The counts of the words of its result.
  vmtest::Counts (*counts)(const ScratchDir &dir);
  // The work files of a whole run that are in place when its first line
  // on standard output cannot be written.
  std::vector<std::string> made_before_output;
  // A failed run says why in one line.
  bool one_error_line;
  // Writes the work files of an earlier run into dir.
  void (*write_earlier)(const ScratchDir &dir);
  // A run ended by a signal while its grep (the first tool) runs: what it
  // has written to standard output (steady_output) and the work files it
  // leaves, which a caught signal takes with it and SIGKILL does not.
  const char *output_while_grep_runs;
  Files (*files_after_signal_in_grep)(bool killed);
};

const std::string kMapperProgress = "[Verbamill:map] Processed ";
const char *const kDriverWorkFiles[] = {"tmp1.txt", "tmp2.txt", "tmp3.txt", "tmp4.txt",
                                        "result.txt"};
const std::string kPartialPrefix = ".part.";

bool is_driver_file(const std::string &name) {
  if (name.rfind(kPartialPrefix, 0) == 0) return true;
  for (const char *work : kDriverWorkFiles) {
    if (name == work) return true;
  }
  return false;
}

const SeedProgram kMapper = {
    "VerbamillMapper",
    [](const std::vector<std::string> &inputs) {
      std::vector<std::string> args = {"0", "tmp", "0"};
      args.insert(args.end(), inputs.begin(), inputs.end());
      return args;
    },
    [](int words) { return kMapperProgress + std::to_string(words) + " words.\n"; },
    [](const std::string &out) { return out; },
    [](const ScratchDir &dir) {
      if (!vmtest::file_exists(dir.file("tmp"))) return Files{};
      Files files = files_under(dir, "tmp/", [](const std::string &) { return true; });
      files["tmp/"] = "";
      return files;
    },
    [](const ScratchDir &dir) {
      return vmtest::result_counts(read_file(dir.file("tmp/_map_0.tmp")));
    },
    {"tmp/", "tmp/_map_0.tmp"},
    true,
    [](const ScratchDir &dir) {
      vmtest::make_dir(dir.file("tmp"));
      write_file(dir.file("tmp/_map_0.tmp"), "old 1\n");
      write_file(dir.file("tmp/_norm_0.tmp"), "earlier\n");
    },
    "",
    [](bool killed) {
      return killed
                 ? Files{{"tmp/", ""}, {"tmp/.part._map_0.tmp", ""}, {"tmp/.part._norm_0.tmp", ""}}
                 : Files{{"tmp/", ""}};
    },
};

const SeedProgram kDriver = {
    "Verbamill",
    [](const std::vector<std::string> &inputs) { return inputs; },
    [](int) {
      return std::string(
          "[Verbamill:map] Created grep process <pid>.\n"
          "[Verbamill:map] Created tr process <pid>.\n"
          "[Verbamill:suffle] Created sort process <pid>.\n"
          "[Verbamill:reduce] Created uniq process <pid>.\n"
          "[Verbamill:reduce] Created sort process <pid>.\n"
          "[Verbamill:verbamill] Verbamill completed successfully.\n");
    },
    [](const std::string &out) {
      static const std::regex pid(" process [0-9]+\\.");
      return std::regex_replace(out, pid, " process <pid>.");
    },
    [](const ScratchDir &dir) { return files_under(dir, "", is_driver_file); },
    [](const ScratchDir &dir) {
      // "      2 word", as uniq -c writes it.
      vmtest::Counts counts;
      for (const std::string &line : vmtest::lines_of(read_file(dir.file("result.txt")))) {
        const std::size_t start = line.find_first_not_of(' ');
        const std::size_t space = line.find(' ', start);
        counts[line.substr(space + 1)] += std::stoll(line.substr(start, space - start));
      }
      return counts;
    },
    {"tmp1.txt"},
    false,
    [](const ScratchDir &dir) {
      for (const char *f : kDriverWorkFiles) write_file(dir.file(f), std::string(f) + " before\n");
    },
    "[Verbamill:map] Created grep process <pid>.\n",
    [](bool killed) {
      return killed ? Files{{".part.tmp1.txt", ""}} : Files{};
    },
};

const SeedProgram *const kPrograms[] = {&kMapper, &kDriver};
constexpr int kProgramCount = sizeof kPrograms / sizeof kPrograms[0];

std::string path_of(const SeedProgram &p) { return vmtest::bin_path(p.name); }

void write_inputs(const ScratchDir &dir) {
  for (const auto &[name, text] : kInputs) write_file(dir.file(name), text);
}

// The work files of a run of p over kInputNames in a scratch directory of
// its own (the tools' order of lines depends on their locale), checked
// against what the inputs hold.
const Files &clean_files(const SeedProgram &p) {
  static std::map<std::string, Files> cache;
  const auto found = cache.find(p.name);
  if (found != cache.end()) return found->second;
  ScratchDir dir;
  write_inputs(dir);
  const auto r = vmtest::run(path_of(p), p.args(kInputNames), dir.path());
  EXPECT_EQ(r.status, 0) << p.name << ": " << r.err;
  EXPECT_EQ(r.err, "") << p.name;
  EXPECT_EQ(p.steady_output(r.out), p.expected_output(kInputWords)) << p.name;
  EXPECT_EQ(p.counts(dir), kInputCounts) << p.name;
  return cache[p.name] = p.work_files(dir);
}

// The files of clean that are named in names.
Files only(const Files &clean, const std::vector<std::string> &names) {
  Files kept;
  for (const std::string &name : names) {
    const auto f = clean.find(name);
    EXPECT_NE(f, clean.end()) << name << " is not made by a clean run";
    if (f != clean.end()) kept.insert(*f);
  }
  return kept;
}

// True when every file of left is one of whole, with the same bytes.
bool part_of(const Files &left, const Files &whole) {
  for (const auto &[name, text] : left) {
    const auto f = whole.find(name);
    if (f == whole.end() || f->second != text) return false;
  }
  return true;
}

// Every entry under dir, by its path there: a regular file's bytes, "/" for
// a directory, "-> target" for a symbolic link.
Files tree_of(const ScratchDir &dir) {
  Files tree;
  std::error_code ec;
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir.path(), ec)) {
    const std::string path = std::filesystem::relative(e.path(), dir.path()).string();
    if (e.is_symlink()) {
      tree[path] = "-> " + std::filesystem::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      tree[path] = "/";
    } else {
      tree[path] = read_file(e.path().string());
    }
  }
  return tree;
}

// out without its last line.
std::string without_last_line(const std::string &out) {
  const std::size_t cut = out.rfind('\n', out.size() >= 2 ? out.size() - 2 : 0);
  return cut == std::string::npos ? "" : out.substr(0, cut + 1);
}

TEST(SeedPrograms, ClosedOrFullStandardDescriptorsTakeNoneOfTheirFiles) {
  // A closed descriptor is opened on /dev/null first, so that no pipe or
  // work file gets its number in the program or its children. A line sent
  // to a standard output closed at start reaches nobody: as on a full
  // device, the first one fails the run (the line says so when standard
  // error is open). The mapper has its map file in place by then; the
  // driver ends after the stage whose progress line failed, that stage's
  // file made.
  static const struct {
    const char *label;
    vmtest::Stdio stdio;
    bool out_seen;
    std::string err;
  } cases[] = {
      {"standard input closed", {.in = StdFd::kClosed}, true, ""},
      {"standard output closed",
       {.out = StdFd::kClosed},
       false,
       "write standard output: Bad file descriptor\n"},
      {"standard error closed", {.err = StdFd::kClosed}, true, ""},
      {"all three closed", {StdFd::kClosed, StdFd::kClosed, StdFd::kClosed}, false, ""},
      {"standard output on a full device",
       {.out = StdFd::kDevFull},
       false,
       "write standard output: No space left on device\n"},
  };
  for (const SeedProgram *p : kPrograms) {
    const Files &clean = clean_files(*p);
    for (const auto &c : cases) {
      const std::string label = std::string(p->name) + ", " + c.label;
      ScratchDir dir;
      write_inputs(dir);
      const auto r = vmtest::run_with(path_of(*p), p->args(kInputNames), dir.path(), {}, c.stdio);
      EXPECT_EQ(r.status, c.out_seen ? 0 : 1) << label;
      EXPECT_EQ(r.err, c.err) << label;
      EXPECT_EQ(p->steady_output(r.out), c.out_seen ? p->expected_output(kInputWords) : "")
          << label;
      EXPECT_EQ(p->work_files(dir), c.out_seen ? clean : only(clean, p->made_before_output))
          << label;
    }
  }
}

TEST(SeedPrograms, RefuseAnInputTheyCannotReadBeforeAnythingIsMade) {
  // Every input is opened without blocking before anything starts, and must
  // be a regular file: grep would wait for good on a FIFO without a writer,
  // and read /dev/zero for good. The line names the input and why; nothing
  // is made (not even the mapper's work directory), and the work files of
  // an earlier run stay as they were.
  static const struct {
    const char *label;
    std::vector<std::string> inputs;
    std::string err;
    Fault fault;  // call "": none
  } cases[] = {
      {"missing among others",
       {"in0", "missing", "in1"},
       "cannot open missing: No such file or directory\n",
       {}},
      {"a FIFO", {"fifo"}, "cannot read fifo: it is a FIFO, not a regular file\n", {}},
      {"a device",
       {"in0", "/dev/zero"},
       "cannot read /dev/zero: it is a character device, not a regular file\n",
       {}},
      {"a directory", {"sub"}, "cannot read sub: it is a directory, not a regular file\n", {}},
      {"a socket", {"sock"}, "cannot read sock: it is a socket, not a regular file\n", {}},
      {"unreadable",
       {"in0", "secret.txt"},
       "cannot open secret.txt: Permission denied\n",
       {.call = "open", .err = "EACCES", .path = "secret"}},
  };
  for (const SeedProgram *p : kPrograms) {
    for (const auto &c : cases) {
      for (const bool earlier : {false, true}) {
        const std::string label =
            std::string(p->name) + ", " + c.label + (earlier ? ", after an earlier run" : "");
        ScratchDir dir;
        write_inputs(dir);
        write_file(dir.file("secret.txt"), "hidden\n");
        vmtest::make_dir(dir.file("sub"));
        ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
        const int sock = vmtest::bound_socket(dir.file("sock"));
        ASSERT_GE(sock, 0) << std::strerror(errno);
        if (earlier) {
          ASSERT_EQ(vmtest::run(path_of(*p), p->args(kInputNames), dir.path()).status, 0) << label;
        }
        const std::string log = dir.file("faults.log");
        Fault fault = c.fault;
        fault.exe = p->name;
        const auto env =
            c.fault.call.empty() ? std::vector<std::string>{} : vmtest::fault_env(fault, log);
        const auto r = vmtest::run(path_of(*p), p->args(c.inputs), dir.path(), env);
        ::close(sock);
        EXPECT_EQ(r.status, 1) << label;
        EXPECT_EQ(r.err, c.err) << label;
        EXPECT_EQ(r.out, "") << label;
        EXPECT_EQ(p->work_files(dir), earlier ? clean_files(*p) : Files{}) << label;
      }
    }
  }
}

TEST(SeedPrograms, InputNamedDashIsTheFileOfThatName) {
  // grep would read its standard input for "-": the program hands it the
  // file that was checked.
  for (const SeedProgram *p : kPrograms) {
    ScratchDir dir;
    write_file(dir.file("-"), "From the file file\n");
    const auto r =
        vmtest::run_with_input(path_of(*p), p->args({"-"}), dir.path(), {}, "piped words\n");
    EXPECT_EQ(r.status, 0) << p->name << ": " << r.err;
    EXPECT_EQ(r.err, "") << p->name;
    EXPECT_EQ(p->steady_output(r.out), p->expected_output(4)) << p->name;
    EXPECT_EQ(p->counts(dir), (vmtest::Counts{{"from", 1}, {"the", 1}, {"file", 2}})) << p->name;
  }
}

TEST(SeedPrograms, RefuseAnInputThatIsOneOfTheirWorkFiles) {
  // Before anything is made: the line names the input and the work file it
  // is, and nothing in the directory changes (the mapper makes no work
  // directory either). Each case: whether an earlier run's work files are
  // there, a shell command that plants links beside them, the arguments.
  static const struct {
    const SeedProgram *program;
    const char *label;
    bool earlier;
    const char *plant;  // "" for none
    std::vector<std::string> args;
    const char *input;  // the input named in the line
    const char *work;   // the work file it is
  } cases[] = {
      {&kMapper,
       "the map file itself",
       true,
       "",
       {"0", "tmp", "0", "tmp/_map_0.tmp"},
       "tmp/_map_0.tmp",
       "tmp/_map_0.tmp"},
      {&kMapper,
       "a hard link to the map file",
       true,
       "ln tmp/_map_0.tmp link",
       {"0", "tmp", "0", "in0", "link"},
       "link",
       "tmp/_map_0.tmp"},
      {&kMapper,
       "the map file spelled another way",
       true,
       "",
       {"0", "tmp", "0", "./tmp/../tmp//_map_0.tmp"},
       "./tmp/../tmp//_map_0.tmp",
       "tmp/_map_0.tmp"},
      {&kMapper,
       "a symbolic link to the map file",
       true,
       "ln -s tmp/_map_0.tmp sym",
       {"0", "tmp", "0", "sym"},
       "sym",
       "tmp/_map_0.tmp"},
      {&kMapper,
       "the map file of this run, not yet there",
       false,
       "",
       {"0", "tmp", "0", "in0", "tmp/_map_0.tmp"},
       "tmp/_map_0.tmp",
       "tmp/_map_0.tmp"},
      {&kMapper,
       "a link to the map file, not yet there",
       false,
       "ln -s tmp/_map_0.tmp sym",
       {"0", "tmp", "0", "in0", "sym"},
       "sym",
       "tmp/_map_0.tmp"},
      {&kMapper,
       "the normalized file",
       false,
       "",
       {"0", "tmp", "0", "tmp/_norm_0.tmp"},
       "tmp/_norm_0.tmp",
       "tmp/_norm_0.tmp"},
      {&kMapper,
       "the map file's partial file",
       false,
       "",
       {"0", "tmp", "0", "in0", "tmp/.part._map_0.tmp"},
       "tmp/.part._map_0.tmp",
       "tmp/.part._map_0.tmp"},
      {&kMapper,
       "the work directory spelled another way",
       false,
       "",
       {"1", "./work", "3", "work/_norm_3.tmp"},
       "work/_norm_3.tmp",
       "./work/_norm_3.tmp"},
      {&kDriver, "tmp1.txt", true, "", {"tmp1.txt"}, "tmp1.txt", "tmp1.txt"},
      {&kDriver,
       "tmp2.txt after a good input",
       true,
       "",
       {"in0", "tmp2.txt"},
       "tmp2.txt",
       "tmp2.txt"},
      {&kDriver,
       "tmp3.txt before a good input",
       true,
       "",
       {"tmp3.txt", "in0"},
       "tmp3.txt",
       "tmp3.txt"},
      {&kDriver, "tmp4.txt", true, "", {"tmp4.txt"}, "tmp4.txt", "tmp4.txt"},
      {&kDriver, "result.txt", true, "", {"result.txt"}, "result.txt", "result.txt"},
      {&kDriver,
       "a partial file",
       true,
       "",
       {"in0", ".part.tmp2.txt"},
       ".part.tmp2.txt",
       ".part.tmp2.txt"},
      {&kDriver, "a hard link to tmp3.txt", true, "ln tmp3.txt link", {"link"}, "link", "tmp3.txt"},
      {&kDriver,
       "a symbolic link to tmp4.txt",
       true,
       "ln -s tmp4.txt sym",
       {"sym"},
       "sym",
       "tmp4.txt"},
      {&kDriver,
       "result.txt spelled another way",
       true,
       "mkdir sub",
       {"./sub/../result.txt"},
       "./sub/../result.txt",
       "result.txt"},
  };
  for (const auto &c : cases) {
    const SeedProgram &p = *c.program;
    const std::string label = std::string(p.name) + ", " + c.label;
    ScratchDir dir;
    write_inputs(dir);
    if (c.earlier) p.write_earlier(dir);
    if (*c.plant != '\0') {
      ASSERT_EQ(vmtest::run("/bin/sh", {"-c", c.plant}, dir.path()).status, 0) << label;
    }
    const Files before = tree_of(dir);
    const auto r = vmtest::run(path_of(p), c.args, dir.path());
    EXPECT_EQ(r.status, 2) << label;
    EXPECT_EQ(r.err, std::string(p.name) + ": refusing to read '" + c.input +
                         "': it is one of this run's work files (" + c.work + ")\n")
        << label;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_EQ(tree_of(dir), before) << label;
  }
}

TEST(SeedPrograms, NoToolOutlivesTheProgram) {
  // The program is sent a signal while its stand-in grep sleeps (once the
  // grep has said so, and the program has written what it writes before,
  // both on the run's terminal). SIGINT, SIGTERM and SIGHUP are passed on to
  // the tools running, which the program waits for before it ends with the
  // signal's own status: no child is left when it is gone. After SIGKILL the
  // tools end by their death signal: each left to this test has been killed
  // by SIGKILL (a child still sleeping would make the wait below last the
  // whole sleep, and end in a normal exit). No later stage starts; a caught
  // signal takes the partial files with it, and after SIGKILL they stay,
  // under their partial names only.
  const std::string started = "grep started\n";
  for (const SeedProgram *p : kPrograms) {
    for (const vmtest::EndSignal &sig : vmtest::kEndSignals) {
      const std::string label = std::string(p->name) + ", SIG" + sig.name;
      ScratchDir dir;
      write_inputs(dir);
      vmtest::make_dir(dir.file("bin"));
      // The sleep keeps none of the run's outputs open.
      vmtest::write_script(dir.file("bin/grep"),
                           "printf '" + started + "' >&2\nexec sleep 60 2>/dev/null\n");
      const std::string path = "PATH=" + dir.file("bin") + ":/usr/bin:/bin";
      vmtest::Stdio stdio{.out = StdFd::kTerminal, .err = StdFd::kTerminal};
      bool sent = false;
      stdio.on_terminal = [&](int pid, const std::string &terminal) {
        const std::string shown = p->steady_output(terminal);
        if (sent || shown.find(started) == std::string::npos ||
            shown.find(p->output_while_grep_runs) == std::string::npos) {
          return;
        }
        sent = true;
        ::kill(pid, sig.number);
      };
      vmtest::ScopedSubreaper reaper;
      const auto r = vmtest::run_with(path_of(*p), p->args(kInputNames), dir.path(), {path}, stdio);
      EXPECT_EQ(r.status, -1) << label;
      EXPECT_EQ(r.signal, sig.number) << label;
      std::string shown = p->steady_output(r.terminal);
      const std::size_t at = shown.find(started);
      if (at != std::string::npos) shown.erase(at, started.size());
      EXPECT_EQ(shown, p->output_while_grep_runs) << label;
      if (sig.number == SIGKILL) vmtest::expect_children_killed(label);
      EXPECT_EQ(reaper.leftovers(), std::vector<int>{}) << label << ": a child was left behind";
      EXPECT_EQ(p->work_files(dir), p->files_after_signal_in_grep(sig.number == SIGKILL)) << label;
    }
  }
}

// Where a run is ended, and what it leaves: stand-ins for tools (one of
// them writes part of its stage's file, then has the program sent the
// signal SIG while it still runs), or, without them, the program's own call
// paused by the fault library, where it waits for the signal.
struct EndPoint {
  const SeedProgram *program;
  const char *label;
  std::vector<std::pair<std::string, std::string>> tools;  // name, body
  Fault fault;                                             // call "": none
  std::vector<std::string> earlier_kept;  // work files that keep the earlier run's bytes
  std::vector<std::string> clean_made;    // those that hold a whole run's bytes
  Files partials_killed;                  // the partial files SIGKILL leaves
};

TEST(SeedPrograms, ARunEndedBySignalLeavesTheEarlierFilesAndNoPartOfTheNew) {
  // The work files of an earlier run are there. The stage ended keeps its
  // earlier file, as do the stages after it; those before it are whole. A
  // caught signal takes the partial files with it; after SIGKILL they stay,
  // under their partial names only, and the next run takes them over and
  // leaves none.
  const std::string sort_nr =
      "if [ \"$1\" = -nr ]; then echo partial; kill -$SIG $PPID; exec /bin/sleep 60; fi\n"
      "exec /usr/bin/sort \"$@\"\n";
  const std::string partial_tr = "echo partial\nkill -$SIG $PPID\nexec /bin/sleep 60\n";
  const EndPoint points[] = {
      {&kMapper,
       "tr writing the normalized file",
       {{"grep", "exec /bin/sleep 60\n"}, {"tr", partial_tr}},
       {},
       {"tmp/_map_0.tmp", "tmp/_norm_0.tmp"},
       {},
       {{"tmp/.part._map_0.tmp", ""}, {"tmp/.part._norm_0.tmp", "partial\n"}}},
      // The last input's normalized file is used and removed by then.
      {&kMapper,
       "the mapper writing the map file",
       {},
       {.call = "write", .pause = true, .path = "_map_"},
       {"tmp/_map_0.tmp"},
       {},
       {{"tmp/.part._map_0.tmp", ""}}},
      {&kDriver,
       "tr writing tmp2.txt",
       {{"tr", partial_tr}},
       {},
       {"tmp2.txt", "tmp3.txt", "tmp4.txt", "result.txt"},
       {"tmp1.txt"},
       {{".part.tmp2.txt", "partial\n"}}},
      {&kDriver,
       "sort -nr writing result.txt",
       {{"sort", sort_nr}},
       {},
       {"result.txt"},
       {"tmp1.txt", "tmp2.txt", "tmp3.txt", "tmp4.txt"},
       {{".part.result.txt", "partial\n"}}},
  };
  for (const EndPoint &k : points) {
    const SeedProgram &p = *k.program;
    for (const vmtest::EndSignal &sig : vmtest::kEndSignals) {
      const std::string label = std::string(p.name) + ", " + k.label + ", SIG" + sig.name;
      ScratchDir dir;
      write_inputs(dir);
      p.write_earlier(dir);
      const Files earlier = p.work_files(dir);
      vmtest::ScopedSubreaper reaper;
      vmtest::RunResult r;
      if (k.fault.call.empty()) {
        vmtest::make_dir(dir.file("bin"));
        for (const auto &[name, body] : k.tools)
          vmtest::write_script(dir.file("bin/" + name), body);
        const std::string path = "PATH=" + dir.file("bin") + ":/usr/bin:/bin";
        r = vmtest::run(path_of(p), p.args(kInputNames), dir.path(),
                        {path, std::string("SIG=") + sig.name});
      } else {
        const std::string log = dir.file("faults.log");
        Fault fault = k.fault;
        fault.exe = p.name;
        vmtest::Started run = vmtest::start(path_of(p), p.args(kInputNames), dir.path(),
                                            vmtest::fault_env(fault, log));
        ASSERT_TRUE(vmtest::wait_for_fault(log, run)) << label;
        run.kill(sig.number);
        r = run.wait();
      }
      EXPECT_EQ(r.signal, sig.number) << label << ": " << r.err;
      // The running tools end by their death signal.
      if (sig.number == SIGKILL) vmtest::expect_children_killed(label);
      EXPECT_EQ(reaper.leftovers(), std::vector<int>{}) << label << ": a child was left behind";
      Files want = only(earlier, k.earlier_kept);
      for (const auto &[name, text] : only(clean_files(p), k.clean_made)) want[name] = text;
      if (earlier.count("tmp/") != 0) want["tmp/"] = "";
      if (sig.number == SIGKILL) want.insert(k.partials_killed.begin(), k.partials_killed.end());
      EXPECT_EQ(p.work_files(dir), want) << label;
      // The next run takes over what the killed one left.
      const auto next = vmtest::run(path_of(p), p.args(kInputNames), dir.path());
      EXPECT_EQ(next.status, 0) << label << ": " << next.err;
      EXPECT_EQ(p.work_files(dir), clean_files(p)) << label << ", next run";
    }
  }
}

TEST(SeedPrograms, WorkFilesAreNeverOpenedThroughALink) {
  // A link in place of a work file is replaced by the program's new file,
  // and what it named stays as it was. A link in place of a partial file
  // stops the run before anything is written through it: it is no leftover
  // of a run (only regular files are), so it stays, and the create of the
  // partial file fails (the mapper's map file's is opened without following
  // it).
  static const struct {
    const SeedProgram *program;
    const char *planted;
    int status;
    std::string err;
    std::vector<std::string> made;  // with status 1: the files of a clean run in place
  } cases[] = {
      {&kMapper, "tmp/_map_0.tmp", 0, "", {}},
      {&kMapper, "tmp/_norm_0.tmp", 0, "", {}},
      {&kMapper,
       "tmp/.part._map_0.tmp",
       1,
       "emit_map_file: Too many levels of symbolic links\n",
       {"tmp/"}},
      {&kMapper, "tmp/.part._norm_0.tmp", 1, "extract_normalized_words: File exists\n", {"tmp/"}},
      {&kDriver, "tmp1.txt", 0, "", {}},
      {&kDriver, "result.txt", 0, "", {}},
      {&kDriver,
       ".part.tmp1.txt",
       1,
       "redirect output: File exists\n[Verbamill:map] Error in grep (non-zero exit status).\n",
       {}},
      {&kDriver,
       ".part.result.txt",
       1,
       "redirect output: File exists\n[Verbamill:reduce] Error in sort (non-zero exit status).\n",
       {"tmp1.txt", "tmp2.txt", "tmp3.txt", "tmp4.txt"}},
  };
  for (const auto &c : cases) {
    const SeedProgram &p = *c.program;
    const std::string label = std::string(p.name) + ", " + c.planted;
    const std::string planted = c.planted;
    ScratchDir dir;
    write_inputs(dir);
    write_file(dir.file("victim"), "precious\n");
    const bool in_sub = planted.find('/') != std::string::npos;
    if (in_sub) vmtest::make_dir(dir.file(planted.substr(0, planted.find('/'))));
    const std::string target = in_sub ? "../victim" : "victim";
    ASSERT_EQ(::symlink(target.c_str(), dir.file(planted).c_str()), 0) << label;
    const auto r = vmtest::run(path_of(p), p.args(kInputNames), dir.path());
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.err, c.err) << label;
    EXPECT_EQ(read_file(dir.file("victim")), "precious\n") << label;
    EXPECT_EQ(p.work_files(dir), c.status == 0 ? clean_files(p) : only(clean_files(p), c.made))
        << label;
    struct stat st;
    EXPECT_EQ(::lstat(dir.file(planted).c_str(), &st) == 0 && S_ISLNK(st.st_mode), c.status != 0)
        << label;
  }
}

TEST(SeedPrograms, SignalIgnoredAtStartStaysIgnored) {
  // Started as nohup starts them, with SIGHUP ignored: a SIGHUP that a
  // stand-in grep sends mid-run ends neither the program nor its children,
  // and the run is as usual.
  for (const SeedProgram *p : kPrograms) {
    ScratchDir dir;
    write_inputs(dir);
    vmtest::make_dir(dir.file("bin"));
    vmtest::write_script(dir.file("bin/grep"), "kill -HUP $PPID\nexec /usr/bin/grep \"$@\"\n");
    const std::string path = "PATH=" + dir.file("bin") + ":/usr/bin:/bin";
    std::vector<std::string> args = {"-c", "trap '' HUP; exec \"$0\" \"$@\"", path_of(*p)};
    for (const std::string &a : p->args(kInputNames)) args.push_back(a);
    const auto r = vmtest::run("/bin/sh", args, dir.path(), {path});
    EXPECT_EQ(r.status, 0) << p->name << ": " << r.err;
    EXPECT_EQ(r.signal, 0) << p->name;
    EXPECT_EQ(r.err, "") << p->name;
    EXPECT_EQ(p->steady_output(r.out), p->expected_output(kInputWords)) << p->name;
    EXPECT_EQ(p->work_files(dir), clean_files(*p)) << p->name;
  }
}

// How a program takes a fault of a class: it makes no such call, or it
// must get through it (an interrupted call, a short count, a failed close
// of a descriptor nothing was written through), or it may fail.
enum class Takes { kNoCall, kSurvives, kMayFail };
constexpr Takes kNoCall = Takes::kNoCall;
constexpr Takes kSurvives = Takes::kSurvives;
constexpr Takes kMayFail = Takes::kMayFail;

TEST(SeedPrograms, EveryInjectedFaultGivesTheRightFilesOrAReportedFailure) {
  // Faults go to the program's own process and to its children until they
  // start a tool (VMFAULT_EXE); the tools inherit the preload but get no
  // faults: their failures are theirs to report, and each program's tests
  // of failing tools cover how it takes them. The mapper reads its
  // normalized files and writes its map file; the driver reads nothing and
  // writes only to standard output and error, and fsyncs its result before
  // its rename (the mapper makes no fsync). Both rename their partial files
  // into place and fork their tools. For each case the nth call of the class
  // fails, for n = 1, 2, ... until no call is left to fail. The run must
  // then give exactly the files and output of a clean run, or end with
  // status 1 and a message on standard error, its output a beginning of a
  // clean run's without the last line, and every work file it leaves whole.
  // Either way no partial file is left.
  constexpr int kMaxNth = 32;
  static const struct {
    Fault fault;
    Takes takes[kProgramCount];  // the mapper's, the driver's
  } cases[] = {
      {{.call = "open", .err = "EIO"}, {kMayFail, kMayFail}},
      {{.call = "open", .err = "ENOSPC"}, {kMayFail, kMayFail}},
      {{.call = "open", .err = "EINTR"}, {kSurvives, kSurvives}},
      {{.call = "read", .err = "EIO", .stdio = true}, {kMayFail, kNoCall}},
      {{.call = "read", .err = "ENOSPC", .stdio = true}, {kMayFail, kNoCall}},
      {{.call = "read", .err = "EINTR", .stdio = true}, {kSurvives, kNoCall}},
      {{.call = "read", .shortio = true, .stdio = true}, {kSurvives, kNoCall}},
      {{.call = "read", .times = 0, .shortio = true, .stdio = true}, {kSurvives, kNoCall}},
      {{.call = "write", .err = "EIO"}, {kMayFail, kNoCall}},
      {{.call = "write", .err = "ENOSPC"}, {kMayFail, kNoCall}},
      {{.call = "write", .err = "EINTR"}, {kSurvives, kNoCall}},
      {{.call = "write", .shortio = true}, {kSurvives, kNoCall}},
      {{.call = "write", .times = 0, .shortio = true}, {kSurvives, kNoCall}},
      {{.call = "write", .err = "EIO", .stdio = true}, {kMayFail, kMayFail}},
      {{.call = "write", .err = "ENOSPC", .stdio = true}, {kMayFail, kMayFail}},
      {{.call = "write", .err = "EINTR", .stdio = true}, {kSurvives, kSurvives}},
      {{.call = "write", .shortio = true, .stdio = true}, {kSurvives, kSurvives}},
      {{.call = "write", .times = 0, .shortio = true, .stdio = true}, {kSurvives, kSurvives}},
      {{.call = "close", .err = "EIO"}, {kMayFail, kSurvives}},
      {{.call = "close", .err = "ENOSPC"}, {kMayFail, kSurvives}},
      {{.call = "close", .err = "EINTR"}, {kSurvives, kSurvives}},
      {{.call = "fsync", .err = "EIO"}, {kNoCall, kMayFail}},
      {{.call = "fsync", .err = "ENOSPC"}, {kNoCall, kMayFail}},
      {{.call = "fsync", .err = "EINTR"}, {kNoCall, kSurvives}},
      {{.call = "rename", .err = "EIO"}, {kMayFail, kMayFail}},
      {{.call = "rename", .err = "ENOSPC"}, {kMayFail, kMayFail}},
      {{.call = "rename", .err = "EINTR"}, {kSurvives, kSurvives}},
      {{.call = "fork", .err = "EIO"}, {kMayFail, kMayFail}},
      {{.call = "fork", .err = "ENOSPC"}, {kMayFail, kMayFail}},
      {{.call = "fork", .err = "EAGAIN"}, {kMayFail, kMayFail}},
      {{.call = "fork", .err = "EINTR"}, {kSurvives, kSurvives}},
  };
  for (int pi = 0; pi < kProgramCount; ++pi) {
    const SeedProgram &p = *kPrograms[pi];
    const Files &clean = clean_files(p);
    const std::string clean_out = p.expected_output(kInputWords);
    for (const auto &c : cases) {
      const Takes takes = c.takes[pi];
      const std::string label = std::string(p.name) + ", " + c.fault.call + " " +
                                (c.fault.shortio ? "short" : c.fault.err) +
                                (c.fault.times == 0 ? " from the nth on" : "") +
                                (c.fault.stdio ? " with stdio" : "");
      const std::size_t fired = vmtest::run_fault_nths(label, kMaxNth, false, [&](int nth) {
        ScratchDir dir;
        write_inputs(dir);
        const std::string log = dir.file("faults.log");
        Fault fault = c.fault;
        fault.nth = nth;
        fault.exe = p.name;
        const auto r =
            vmtest::run(path_of(p), p.args(kInputNames), dir.path(), vmtest::fault_env(fault, log));
        const std::string where = label + ", nth " + std::to_string(nth);
        const Files left = p.work_files(dir);
        if (r.status == 0 || takes != kMayFail) {
          EXPECT_EQ(r.status, 0) << where << ": " << r.err;
          EXPECT_EQ(r.err, "") << where;
          EXPECT_EQ(p.steady_output(r.out), clean_out) << where;
          EXPECT_EQ(left, clean) << where;
        } else {
          EXPECT_EQ(r.status, 1) << where;
          EXPECT_NE(r.err, "") << where;
          EXPECT_EQ(r.err.empty() ? '\0' : r.err.back(), '\n') << where;
          if (p.one_error_line) {
            EXPECT_EQ(vmtest::lines_of(r.err).size(), 1u) << where << ": " << r.err;
          }
          const std::string out = p.steady_output(r.out);
          EXPECT_EQ(without_last_line(clean_out).compare(0, out.size(), out), 0)
              << where << ": " << out;
          EXPECT_TRUE(part_of(left, clean)) << where << ": a work file left is not whole";
        }
        return vmtest::fault_log_lines(log).size();
      });
      if (takes == kNoCall) {
        EXPECT_EQ(fired, 0u) << label << ": the program made such a call";
      } else {
        EXPECT_GT(fired, 0u) << label << ": the program made no such call";
      }
    }
  }
}

}  // namespace
