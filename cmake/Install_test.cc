// Tests of the installation (cmake --install) and the Debian packages
// (cpack -G DEB): the programs, their compressed man pages, the bash
// completions, the copyright file, the changelog and the lintian overrides
// land where they should, each with the component of its package; the man
// pages hold their sections and render without warnings; the help texts
// written for the programs without --help keep to their usage lines; the
// completions complete every option the programs list; the two packages
// hold their own files, name their own dependencies, run once extracted and
// pass lintian without an error.

#include <dirent.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "OptionTable.h"
#include "TopWords.h"
#include "WorkFiles.h"
#include "test_support.h"

namespace {

constexpr const char kBuildDir[] = VERBAMILL_BUILD_DIR;
constexpr const char kVersion[] = VERBAMILL_PROJECT_VERSION;
constexpr const char kManDir[] = "share/man/man1/";
constexpr const char kCompletionDir[] = "share/bash-completion/completions/";
constexpr const char kDocDir[] = "share/doc/";
constexpr const char kCorePackage[] = "verbamill";
constexpr const char kMpiPackage[] = "verbamill-mpi";
constexpr const char kCoreComponent[] = "core";
constexpr const char kMpiComponent[] = "mpi";
constexpr const char kMpiProgram[] = "VerbamillMPI";
constexpr bool kHasManPage = VERBAMILL_HAS_MAN_PAGE;
constexpr bool kHasMpi = VERBAMILL_HAS_MPI;
constexpr bool kHasDpkgTools = VERBAMILL_HAS_DPKG_TOOLS;  // dpkg-deb and dpkg-shlibdeps
constexpr const char kMan[] = VERBAMILL_MAN;              // "" when not found
constexpr const char kGroff[] = VERBAMILL_GROFF;          // "" when not found
constexpr const char kLintian[] = VERBAMILL_LINTIAN;      // "" when not found
constexpr const char kManWidth[] = "MANWIDTH=80";
// VerbamillChain's chart module under the prefix.
constexpr const char kPlotModule[] = VERBAMILL_PLOT_MODULE;

// The programs that have --help and --version; the others' help texts for
// their man pages are in cmake/man/<program>.help.
constexpr const char *kProgramsWithHelp[] = {"VerbamillChain", kMpiProgram};

std::vector<std::string> words_of(const std::string &list) {
  std::vector<std::string> words;
  std::istringstream in(list);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Every program of the build, and those of the package verbamill.
std::vector<std::string> programs() { return words_of(VERBAMILL_PROGRAMS); }
std::vector<std::string> core_programs() { return words_of(VERBAMILL_CORE_PROGRAMS); }

// The man page of program, as installed: compressed.
std::string man_page(const std::string &program) {
  return std::string(kManDir) + program + ".1.gz";
}

// The bash completion of program under the prefix, and as the build
// generated it.
std::string completion(const std::string &program) { return kCompletionDir + program; }
std::string completion_built(const std::string &program) {
  return std::string(VERBAMILL_COMPLETION_BUILD_DIR) + "/" + program + ".bash";
}

std::string copyright(const std::string &package) { return kDocDir + package + "/copyright"; }
std::string changelog(const std::string &package) { return kDocDir + package + "/changelog.gz"; }
std::string lintian_overrides(const std::string &package) {
  return "share/lintian/overrides/" + package;
}

// The packages of the build: verbamill, and verbamill-mpi when MPI is built.
std::vector<std::string> packages_built() {
  std::vector<std::string> packages = {kCorePackage};
  if (kHasMpi) packages.emplace_back(kMpiPackage);
  return packages;
}

// The text of the gzip file at path ("", with a failure, when it cannot be
// read whole).
std::string gunzipped(const std::string &path) {
  std::string text;
  gzFile f = ::gzopen(path.c_str(), "rb");
  if (f == nullptr) {
    ADD_FAILURE() << "cannot open " << path;
    return text;
  }
  char buf[1 << 14];
  int n;
  while ((n = ::gzread(f, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  int code = Z_OK;
  if (n < 0) ADD_FAILURE() << path << ": " << ::gzerror(f, &code);
  ::gzclose(f);
  return text;
}

// The installed man page of program under prefix, decompressed.
std::string man_text(const vmtest::ScratchDir &prefix, const std::string &program) {
  return gunzipped(prefix.file(man_page(program)));
}

// The files of a package's component, relative to the installation prefix.
std::set<std::string> component_files(const std::string &component) {
  std::set<std::string> files;
  if (component == kCoreComponent) {
    for (const std::string &program : core_programs()) {
      files.insert("bin/" + program);
      if (kHasManPage) files.insert(man_page(program));
    }
    files.insert(completion("VerbamillChain"));
    files.insert(kPlotModule);
  } else if (kHasMpi) {
    files.insert(std::string("bin/") + kMpiProgram);
    if (kHasManPage) files.insert(man_page(kMpiProgram));
    files.insert(completion(kMpiProgram));
  } else {
    return files;
  }
  const std::string package = component == kCoreComponent ? kCorePackage : kMpiPackage;
  for (const std::string &file :
       {copyright(package), changelog(package), lintian_overrides(package)}) {
    files.insert(file);
  }
  return files;
}

// Installs the build into prefix, only component when it is given; false
// (with the reason reported) when cmake --install fails.
bool install_into(const std::string &prefix, const std::string &component = "") {
  std::vector<std::string> args = {"--install", kBuildDir, "--prefix", prefix};
  if (!component.empty()) {
    args.push_back("--component");
    args.push_back(component);
  }
  const auto r = vmtest::run(VERBAMILL_CMAKE, args, prefix);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return r.status == 0;
}

bool executable_file(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0 &&
         (st.st_mode & S_IXOTH) != 0;
}

bool contains(const std::string &text, const std::string &piece) {
  return text.find(piece) != std::string::npos;
}

bool starts_with(const std::string &text, const std::string &prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Names in dir ending with suffix.
std::vector<std::string> files_ending(const std::string &dir, const std::string &suffix) {
  std::vector<std::string> found;
  DIR *const d = ::opendir(dir.c_str());
  if (d == nullptr) return found;
  while (const dirent *e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      found.push_back(name);
    }
  }
  ::closedir(d);
  return found;
}

// Every file (not directory) under root, as paths relative to it, added to
// *found with prefix before them.
void files_under(const std::string &root, const std::string &prefix, std::set<std::string> *found) {
  DIR *const d = ::opendir(root.c_str());
  if (d == nullptr) return;
  while (const dirent *e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = root + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      files_under(path, prefix + name + "/", found);
    } else {
      found->insert(prefix + name);
    }
  }
  ::closedir(d);
}

std::set<std::string> files_under(const std::string &root) {
  std::set<std::string> found;
  files_under(root, "", &found);
  return found;
}

std::string joined(const std::set<std::string> &names) {
  std::string text;
  for (const std::string &name : names) text += name + "\n";
  return text;
}

// The options that a --help text lists: from each line that starts with at
// most ten blanks and a dash (the lines further in are descriptions), the
// names before the description, each without its argument. A name that
// takes its value after "=" keeps the "=" ("--format=FMT" gives
// "--format="), as the completions offer it.
std::set<std::string> help_options(const std::string &help) {
  constexpr std::size_t kMaxOptionIndent = 10;
  std::set<std::string> options;
  for (const std::string &line : vmtest::lines_of(help)) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == 0 || start == std::string::npos || start > kMaxOptionIndent ||
        line[start] != '-') {
      continue;
    }
    const std::string spec = line.substr(start, line.find("  ", start) - start);
    std::istringstream names(spec);
    for (std::string name; std::getline(names, name, ',');) {
      name = name.substr(name.find_first_not_of(' '));
      const std::size_t equals = name.find('=');
      if (equals != std::string::npos) {
        name.resize(equals + 1);
      } else {
        name.resize(std::min(name.find(' '), name.size()));
      }
      options.insert(name);
    }
  }
  return options;
}

// One completion to make: the words of the command line so far, the last
// one being completed, as the shell would pass them (quoted for bash).
struct CompletionCase {
  std::string words;
  std::string replies;  // the completions, sorted, each followed by '|'
};

// Sources completion_file, the completion of program, in a bash without
// startup files, in directory cwd, and completes each of lines (the words
// of a command line, quoted for bash) with the function it registers.
// Returns the replies of each line, sorted, each followed by '|'.
std::vector<std::string> completions_of(const std::string &completion_file,
                                        const std::string &program, const std::string &function,
                                        const std::vector<std::string> &lines,
                                        const std::string &cwd) {
  std::string script = "source '" + completion_file +
                       "' || exit 9\n"
                       "complete -p " +
                       program +
                       "\n"
                       "t() {\n"
                       "  COMP_WORDS=(\"$@\"); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n"
                       "  " +
                       function +
                       " \"$1\" \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
                       "  printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort | tr '\\n' '|'; echo\n"
                       "}\n";
  for (const std::string &line : lines) script += "t " + line + "\n";
  const auto r =
      vmtest::run(VERBAMILL_BASH, {"--norc", "--noprofile", "-c", script}, cwd, {"LC_ALL=C"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> replies = vmtest::lines_of(r.out);
  EXPECT_EQ(replies.size(), lines.size() + 1) << r.out;
  if (replies.empty()) return {};
  EXPECT_EQ(replies[0], "complete -F " + function + " " + program);
  replies.erase(replies.begin());
  // An empty reply prints one empty line through printf and sort.
  for (std::string &reply : replies) {
    if (reply == "|") reply.clear();
  }
  replies.resize(lines.size());
  return replies;
}

// The files of the directory the completions are tried in, sorted, each
// followed by '|', as a completion of file names offers them.
constexpr const char kCompletedFiles[] = "a.png|b.SVG|c.txt|d e.png|sub|";

// Checks completion_file, the completion of program, against a table of
// cases, in a directory holding the files of kCompletedFiles.
void expect_replies(const std::string &completion_file, const std::string &program,
                    const std::string &function, const std::vector<CompletionCase> &cases) {
  vmtest::ScratchDir cwd;
  for (const char *name : {"a.png", "b.SVG", "c.txt", "d e.png"}) {
    vmtest::write_file(cwd.file(name), "");
  }
  vmtest::make_dir(cwd.file("sub"));
  std::vector<std::string> lines;
  for (const CompletionCase &c : cases) lines.push_back(c.words);
  const std::vector<std::string> replies =
      completions_of(completion_file, program, function, lines, cwd.path());
  ASSERT_EQ(replies.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(replies[i], cases[i].replies) << cases[i].words;
  }
}

// Checks the completion of program, installed, against a table of cases.
void expect_completions(const std::string &program, const std::string &function,
                        const std::vector<CompletionCase> &cases) {
  vmtest::ScratchDir prefix;
  ASSERT_TRUE(install_into(prefix.path()));
  expect_replies(prefix.file(completion(program)), program, function, cases);
}

// The completion functions of the programs that have one.
struct CompletedProgram {
  const char *program;
  const char *function;
  Program id;  // whose options of the command line's table it completes
};
constexpr CompletedProgram kCompletedPrograms[] = {
    {"VerbamillChain", "_verbamill_chain", Program::kChain},
    {kMpiProgram, "_verbamill_mpi", Program::kMpi},
};

bool built(const std::string &program) { return program != kMpiProgram || kHasMpi; }

// The shared libraries an ELF file at path needs, as readelf -d lists them.
std::string needed_libraries(const std::string &path) {
  const auto dyn = vmtest::run(VERBAMILL_READELF, {"-d", path}, "/");
  EXPECT_EQ(dyn.status, 0) << path << ": " << dyn.err;
  std::string needed;
  for (const std::string &line : vmtest::lines_of(dyn.out)) {
    if (contains(line, "(NEEDED)")) needed += line + "\n";
  }
  return needed;
}

// The chain installed under root (a prefix, or an extracted package's usr)
// draws a chart through the module installed beside it.
void expect_chart_drawn(const std::string &root) {
  vmtest::ScratchDir cwd;
  vmtest::write_file(cwd.file("in.txt"), "Hello hello world\n");
  const auto r = vmtest::run(root + "/bin/VerbamillChain", {"-q", "--plot", "chart.svg", "in.txt"},
                             cwd.path());
  EXPECT_EQ(r.status, 0) << root << ": " << r.err;
  EXPECT_TRUE(contains(vmtest::read_file(cwd.file("chart.svg")), "<svg")) << root;
  EXPECT_EQ(vmtest::read_file(cwd.file("Result/vm.txt")), "hello 2\nworld 1\n") << root;
}

TEST(Install, PutsTheProgramsManPagesCompletionsAndCopyrightUnderThePrefix) {
  vmtest::ScratchDir prefix;
  ASSERT_TRUE(install_into(prefix.path()));
  ASSERT_GE(programs().size(), 4u) << VERBAMILL_PROGRAMS;
  for (const std::string &program : programs()) {
    const std::string path = prefix.file("bin/" + program);
    EXPECT_TRUE(executable_file(path)) << path;
    // Nothing in the installed program points into the build tree.
    const auto dyn = vmtest::run(VERBAMILL_READELF, {"-d", path}, prefix.path());
    EXPECT_EQ(dyn.status, 0) << program << ": " << dyn.err;
    EXPECT_FALSE(contains(dyn.out, kBuildDir)) << program << ":\n" << dyn.out;
    EXPECT_FALSE(contains(dyn.out, "(RPATH)")) << program << ":\n" << dyn.out;
    EXPECT_FALSE(contains(dyn.out, "(RUNPATH)")) << program << ":\n" << dyn.out;
  }
  const auto version = vmtest::run(prefix.file("bin/VerbamillChain"), {"--version"}, prefix.path());
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("VerbamillChain ") + kVersion + "\n");
  EXPECT_EQ(version.err, "");
  // The drawing libraries are the chart module's alone, which a run loads
  // to draw; the module points nowhere into the build tree either.
  const std::string module = prefix.file(kPlotModule);
  ASSERT_TRUE(vmtest::file_exists(module)) << module;
  const auto module_dyn = vmtest::run(VERBAMILL_READELF, {"-d", module}, prefix.path());
  EXPECT_FALSE(contains(module_dyn.out, kBuildDir)) << module_dyn.out;
  EXPECT_FALSE(contains(module_dyn.out, "(RPATH)")) << module_dyn.out;
  EXPECT_FALSE(contains(module_dyn.out, "(RUNPATH)")) << module_dyn.out;
  for (const char *library : {"libcairo", "libfontconfig"}) {
    EXPECT_FALSE(contains(needed_libraries(prefix.file("bin/VerbamillChain")), library)) << library;
  }
  EXPECT_TRUE(contains(needed_libraries(module), "libcairo"));
  expect_chart_drawn(prefix.path());

  for (const std::string &program : programs()) {
    const std::string page = prefix.file(man_page(program));
    if (!kHasManPage) {
      EXPECT_FALSE(vmtest::file_exists(page)) << page;
      continue;
    }
    const std::string man = gunzipped(page);
    EXPECT_EQ(man.rfind(".\\\" DO NOT MODIFY THIS FILE!", 0), 0u) << man.substr(0, 200);
  }
  if (!kHasManPage)
    std::printf("help2man was not found at configure time: no man pages to check\n");
  for (const CompletedProgram &c : kCompletedPrograms) {
    if (!built(c.program)) continue;
    EXPECT_EQ(vmtest::read_file(prefix.file(completion(c.program))),
              vmtest::read_file(completion_built(c.program)))
        << c.program;
  }
  const std::string copyright_text = vmtest::read_file(vmtest::source_path("cmake/copyright"));
  ASSERT_NE(copyright_text, "");
  for (const std::string &package : packages_built()) {
    SCOPED_TRACE(package);
    EXPECT_EQ(vmtest::read_file(prefix.file(copyright(package))), copyright_text);
    EXPECT_EQ(vmtest::read_file(prefix.file(lintian_overrides(package))),
              vmtest::read_file(vmtest::source_path("cmake/lintian/" + package)));
    // One changelog of the release, which names the source package
    // verbamill, the version and the maintainer.
    const std::string log = gunzipped(prefix.file(changelog(package)));
    EXPECT_TRUE(starts_with(log, std::string(kCorePackage) + " (" + kVersion + ") unstable;"))
        << log;
    EXPECT_TRUE(contains(log, "\n -- Verbamill developers <verbamill@example.org>  ")) << log;
  }

  // Without a component, cmake --install installs the files of both.
  std::set<std::string> everything = component_files(kCoreComponent);
  everything.merge(component_files(kMpiComponent));
  EXPECT_EQ(joined(files_under(prefix.path())), joined(everything));
}

// Each component installs its package's files and nothing else.
TEST(Install, EachComponentInstallsTheFilesOfItsPackage) {
  for (const char *component : {kCoreComponent, kMpiComponent}) {
    vmtest::ScratchDir prefix;
    ASSERT_TRUE(install_into(prefix.path(), component));
    EXPECT_EQ(joined(files_under(prefix.path())), joined(component_files(component)))
        << "component " << component;
  }
}

// The copyright file is in Debian's machine-readable format, with a stanza
// for the project's code and one for the sample text.
TEST(Install, CopyrightFileNamesTheLicenses) {
  const std::string text = vmtest::read_file(vmtest::source_path("cmake/copyright"));
  for (const char *field :
       {"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n",
        "Upstream-Name: Verbamill\n", "\nFiles: *\nCopyright: Verbamill developers\nLicense: MIT\n",
        "\nFiles: samples/kjv-genesis-exodus.txt\n", "\nLicense: public-domain\n",
        "\nLicense: MIT\n Permission is hereby granted, free of charge,"}) {
    EXPECT_TRUE(contains(text, field)) << field;
  }
  EXPECT_TRUE(starts_with(text, "Format: ")) << text.substr(0, 100);
  // Every continuation line of a field starts with a blank, and the only
  // empty lines are the ones between stanzas.
  for (const std::string &line : vmtest::lines_of(text)) {
    if (line.empty() || line[0] == ' ') continue;
    EXPECT_NE(line.find(": "), std::string::npos) << "not a field: " << line;
  }
}

// Each man page holds the sections help2man makes from the help text and
// those of its include file, its name and version, and refers to every
// other program.
TEST(ManPage, HoldsItsSectionsAndRefersToTheOtherPrograms) {
  if (!kHasManPage) GTEST_SKIP() << "help2man was not found at configure time";
  vmtest::ScratchDir prefix;
  ASSERT_TRUE(install_into(prefix.path()));
  for (const std::string &program : programs()) {
    SCOPED_TRACE(program);
    const std::string man = man_text(prefix, program);
    std::string upper = program;
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(contains(man, ".TH " + upper + " \"1\"")) << man.substr(0, 400);
    EXPECT_TRUE(contains(man, "\"" + program + " " + kVersion + "\"")) << man.substr(0, 400);
    EXPECT_TRUE(contains(man, ".SH NAME\n" + program + " \\- ")) << man.substr(0, 400);
    for (const char *section :
         {".SH SYNOPSIS\n", ".SH DESCRIPTION\n", ".SH \"EXIT STATUS\"\n", ".SH ENVIRONMENT\n",
          ".SH FILES\n", ".SH EXAMPLES\n", ".SH \"SEE ALSO\"\n"}) {
      EXPECT_TRUE(contains(man, section)) << section;
    }
    const std::string see_also = man.substr(man.find(".SH \"SEE ALSO\""));
    for (const std::string &other : programs()) {
      if (other == program) continue;
      EXPECT_TRUE(contains(see_also, ".BR " + other + " (1)")) << other << " in\n" << see_also;
    }
  }
  EXPECT_TRUE(contains(man_text(prefix, "VerbamillChain"), "\\-\\-top"));
}

// The ENVIRONMENT section of the page of each program with --help names
// every variable that the help text names.
TEST(ManPage, NamesTheVariablesOfTheHelpText) {
  if (!kHasManPage) GTEST_SKIP() << "help2man was not found at configure time";
  vmtest::ScratchDir prefix;
  ASSERT_TRUE(install_into(prefix.path()));
  for (const std::string program : kProgramsWithHelp) {
    if (!built(program)) continue;
    SCOPED_TRACE(program);
    const auto help = vmtest::run(prefix.file("bin/" + program), {"--help"}, prefix.path());
    ASSERT_EQ(help.status, 0) << help.err;
    const std::string man = man_text(prefix, program);
    const std::size_t env = man.find(".SH ENVIRONMENT\n");
    ASSERT_NE(env, std::string::npos);
    const std::string environment = man.substr(env, man.find("\n.SH ", env + 1) - env);
    // The variables: words of capitals, digits and underscores with an
    // underscore (NO_COLOR, VERBAMILL_MPI_PIECE_BYTES, LC_ALL).
    std::string word;
    std::set<std::string> variables;
    for (const char c : help.out + " ") {
      if (std::isupper(static_cast<unsigned char>(c)) ||
          std::isdigit(static_cast<unsigned char>(c)) || c == '_') {
        word += c;
        continue;
      }
      if (word.find('_') != std::string::npos) variables.insert(word);
      word.clear();
    }
    for (const std::string &variable : variables) {
      EXPECT_TRUE(contains(environment, ".B " + variable + "\n") ||
                  contains(environment, ".BR " + variable + " ") ||
                  contains(environment, "\" " + variable + " \"") ||
                  contains(environment, "\" " + variable + "\n"))
          << variable << " in\n"
          << environment;
    }
  }
}

// The help texts written for the programs without --help start with the
// usage line the program itself prints on a bad command line.
TEST(ManPage, HelpTextsOfProgramsWithoutHelpKeepToTheirUsageLines) {
  vmtest::ScratchDir cwd;
  static const struct {
    const char *program;
    std::vector<std::string> args;  // a bad command line
    bool on_stdout;                 // the usage goes to standard output
    const char *before;             // what comes before the program's name
    const char *after;              // what ends the usage's arguments
  } cases[] = {
      {"VerbamillReducer", {"-x"}, true, "Sintax: \t", " \n"},
      {"VerbamillMapper", {}, false, "Uso: ", "\n"},
      {"Verbamill", {}, false, "Uso: ", "\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.program);
    const auto r = vmtest::run(vmtest::bin_path(c.program), c.args, cwd.path());
    EXPECT_EQ(r.status, 1);
    const std::string &usage = c.on_stdout ? r.out : r.err;
    const std::size_t from = usage.find(c.before);
    ASSERT_NE(from, std::string::npos) << usage;
    // The arguments follow the program's name (as it was invoked) and a blank.
    const std::size_t name_end = usage.find(' ', from + std::strlen(c.before));
    ASSERT_NE(name_end, std::string::npos) << usage;
    const std::size_t start = name_end + 1;
    const std::string arguments = usage.substr(start, usage.find(c.after, start) - start);

    const std::string help =
        vmtest::read_file(vmtest::source_path(std::string("cmake/man/") + c.program + ".help"));
    const std::string first_line = help.substr(0, help.find('\n'));
    EXPECT_EQ(first_line, std::string("Usage: ") + c.program + " " + arguments);
  }
}

// Every page renders through man (or groff) without a warning, with the
// headings of its sections.
TEST(ManPage, RendersWithoutWarnings) {
  if (!kHasManPage) GTEST_SKIP() << "help2man was not found at configure time";
  if (kMan[0] == '\0' && kGroff[0] == '\0') {
    GTEST_SKIP() << "neither man nor groff was found at configure time (install man-db)";
  }
  vmtest::ScratchDir prefix;
  ASSERT_TRUE(install_into(prefix.path()));
  for (const std::string &program : programs()) {
    SCOPED_TRACE(program);
    const std::string page = man_text(prefix, program);
    // The page goes in on standard input, so that man reads it whatever
    // user it runs the formatter as.
    const auto r = kMan[0] != '\0'
                       ? vmtest::run_with_input(kMan, {"--warnings=all", "-l", "-"}, prefix.path(),
                                                {"LC_ALL=C", kManWidth}, page)
                       : vmtest::run_with_input(kGroff, {"-man", "-Tascii", "-P-cbou", "-ww"},
                                                prefix.path(), {"LC_ALL=C"}, page);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const char *heading : {"\nNAME\n", "\nSYNOPSIS\n", "\nDESCRIPTION\n", "\nEXIT STATUS\n",
                                "\nENVIRONMENT\n", "\nFILES\n", "\nEXAMPLES\n", "\nSEE ALSO\n"}) {
      EXPECT_TRUE(contains(r.out, heading)) << heading << " in\n" << r.out;
    }
  }
}

TEST(Completion, ChainCompletesOptionsValuesAndFileNames) {
  expect_completions("VerbamillChain", "_verbamill_chain",
                     {
                         {"VerbamillChain --format =", "csv|json|table|tsv|"},
                         {"VerbamillChain --format = t", "table|tsv|"},
                         {"VerbamillChain --format=j", "--format=json|"},
                         {"VerbamillChain --format c", "csv|"},
                         {"VerbamillChain --color =", "always|auto|never|"},
                         {"VerbamillChain --letters = u", "unicode|"},
                         {"VerbamillChain --fo", "--format=|"},
                         {"VerbamillChain --files0", "--files0-from=|"},
                         {"VerbamillChain --q", "--quiet|"},
                         {"VerbamillChain -r 1", "1|10|11|12|13|14|15|16|"},
                         {"VerbamillChain --top ''", ""},
                         {"VerbamillChain --plot ''", "a.png|b.SVG|d e.png|sub|"},
                         {"VerbamillChain -o c", "c.txt|"},
                         {"VerbamillChain --files0-from = -", "-|"},
                         {"VerbamillChain -R s", "sub|"},
                         {"VerbamillChain ''", "a.png|b.SVG|c.txt|d e.png|sub|"},
                     });
}

TEST(Completion, MpiCompletesOptionsValuesAndFileNames) {
  if (!kHasMpi) GTEST_SKIP() << "VerbamillMPI is not built (MPI was not found)";
  expect_completions(kMpiProgram, "_verbamill_mpi",
                     {
                         {"VerbamillMPI --format =", "csv|json|table|tsv|"},
                         {"VerbamillMPI --format = c", "csv|"},
                         {"VerbamillMPI --format=t", "--format=table|--format=tsv|"},
                         {"VerbamillMPI --format j", "json|"},
                         {"VerbamillMPI --color=a", "--color=always|--color=auto|"},
                         {"VerbamillMPI --letters l", "latin1|"},
                         {"VerbamillMPI --le", "--letters=|"},
                         {"VerbamillMPI --o", "--output|"},
                         {"VerbamillMPI -q --v", "--verbose|--version|"},
                         {"VerbamillMPI --dec", "--decompress|"},
                         {"VerbamillMPI -o -", "-|"},
                         {"VerbamillMPI --output c", "c.txt|"},
                         {"VerbamillMPI --top ''", ""},
                         {"VerbamillMPI -t 3 s", "sub|"},
                         {"VerbamillMPI --files0", "--files0-from=|"},
                         {"VerbamillMPI --files0-from = -", "-|"},
                         {"VerbamillMPI --binary=s", "--binary=skip|"},
                         {"VerbamillMPI -R --rec", "--recursive|"},
                         // The chain's options that a run over ranks refuses.
                         {"VerbamillMPI -r", ""},
                         {"VerbamillMPI --pl", ""},
                         {"VerbamillMPI -j", ""},
                         {"VerbamillMPI ''", "a.png|b.SVG|c.txt|d e.png|sub|"},
                     });
}

// A word that is just "-" completes to exactly the options the program's
// --help lists: none missing, none that the program does not take.
TEST(Completion, OffersEveryOptionOfTheHelpText) {
  vmtest::ScratchDir prefix;
  ASSERT_TRUE(install_into(prefix.path()));
  for (const CompletedProgram &c : kCompletedPrograms) {
    if (!built(c.program)) continue;
    SCOPED_TRACE(c.program);
    const auto help =
        vmtest::run(prefix.file(std::string("bin/") + c.program), {"--help"}, prefix.path());
    ASSERT_EQ(help.status, 0) << help.err;
    const std::set<std::string> options = help_options(help.out);
    ASSERT_GE(options.size(), 4u) << help.out;
    const std::vector<std::string> replies =
        completions_of(prefix.file(completion(c.program)), c.program, c.function,
                       {std::string(c.program) + " -"}, prefix.path());
    ASSERT_EQ(replies.size(), 1u);
    std::set<std::string> completed;
    std::istringstream in(replies[0]);
    for (std::string option; std::getline(in, option, '|');) completed.insert(option);
    EXPECT_EQ(joined(completed), joined(options));
  }
}

// The build generates both completions, whether or not it builds
// VerbamillMPI, and bash reads them without a syntax error.
TEST(Completion, GeneratedFilesAreValidBash) {
  for (const CompletedProgram &c : kCompletedPrograms) {
    const auto r = vmtest::run(VERBAMILL_BASH, {"--norc", "-n", completion_built(c.program)}, "/");
    EXPECT_EQ(r.status, 0) << c.program << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.program;
  }
}

// words, sorted, each followed by '|', as completions_of gives replies.
std::string replies_of(std::vector<std::string> words) {
  std::sort(words.begin(), words.end());
  std::string text;
  for (const std::string &word : words) text += word + "|";
  return text;
}

// What completing a value of option o offers among kCompletedFiles.
std::string values_offered(const OptionSpec &o) {
  switch (o.value) {
    case OptionValue::kNone:
      break;
    case OptionValue::kNumber:
      return "";
    case OptionValue::kReducers: {
      std::vector<std::string> counts;
      for (int n = 1; n <= workfiles::kMaxReducers; ++n) counts.push_back(std::to_string(n));
      return replies_of(counts);
    }
    case OptionValue::kListingFormat: {
      std::vector<std::string> formats;
      for (const ListingFormat f : kListingFormats) formats.emplace_back(listing_format_name(f));
      return replies_of(formats);
    }
    case OptionValue::kChoice:
      return replies_of(words_of(o.choices));
    case OptionValue::kFile:
      return kCompletedFiles;
    case OptionValue::kFileOrDash:
      return std::string("-|") + kCompletedFiles;
    case OptionValue::kDirectory:
      return "sub|";
    case OptionValue::kChart:
      return "a.png|b.SVG|d e.png|sub|";
  }
  ADD_FAILURE() << "--" << o.long_name << " takes no value";
  return "";
}

// Each generated completion offers exactly its program's options of the
// command line's table, and completes the value of each as the table says
// what it is: in the next word for an option that needs one, after "=" for
// every long option that takes one. After an option that takes no value, or
// one whose value may be left out, the next word is an input.
TEST(Completion, CompletesEveryOptionOfTheTableAndItsValue) {
  for (const CompletedProgram &c : kCompletedPrograms) {
    SCOPED_TRACE(c.program);
    const std::string command = std::string(c.program) + " ";
    std::vector<std::string> offered;
    std::vector<CompletionCase> cases;
    for (const OptionSpec &o : kOptionTable) {
      if (!option_for(o, program_mask(c.id)) || o.hidden) continue;
      const std::string long_name = std::string("--") + o.long_name;
      std::vector<std::string> names = {long_name};
      if (o.short_name != '\0') names.push_back(std::string("-") + o.short_name);
      offered.push_back(o.joined ? long_name + "=" : long_name);
      if (o.short_name != '\0') offered.push_back(names.back());
      for (const std::string &name : names) {
        cases.push_back({command + name + " ''", o.has_arg == required_argument
                                                     ? values_offered(o)
                                                     : std::string(kCompletedFiles)});
      }
      if (o.has_arg != no_argument) {
        cases.push_back({command + long_name + " = ''", values_offered(o)});
      }
    }
    ASSERT_GE(offered.size(), 4u);
    cases.push_back({command + "-", replies_of(offered)});
    expect_replies(completion_built(c.program), c.program, c.function, cases);
  }
}

// The options a help text lists, as help_options reads them.
TEST(Completion, HelpOptionsReadsTheOptionColumn) {
  const std::string help =
      "Usage: P [options] FILE...\n"
      "  -r, --reducers N       use N reducers\n"
      "  -o, --output FILE      write the counts to FILE;\n"
      "                         - for standard output\n"
      "      --format=FMT       listing format\n"
      "  -q                     quiet\n"
      "Exit status: 0 on success; -1 never\n";
  EXPECT_EQ(joined(help_options(help)),
            joined({"--format=", "--output", "--reducers", "-o", "-q", "-r"}));
}

// The files in a .deb, as dpkg-deb -c lists them: the regular files only,
// without the leading "./".
std::set<std::string> deb_files(const std::string &listing) {
  std::set<std::string> files;
  for (const std::string &line : vmtest::lines_of(listing)) {
    if (line.empty() || line[0] != '-') continue;
    const std::size_t path = line.rfind(" ./");
    if (path != std::string::npos) files.insert(line.substr(path + 3));
  }
  return files;
}

// The value of field in the dpkg-deb -I output info ("" when missing).
std::string control_field(const std::string &info, const std::string &field) {
  const std::string key = "\n " + field + ": ";
  const std::size_t at = info.find(key);
  if (at == std::string::npos) return "";
  const std::size_t start = at + key.size();
  return info.substr(start, info.find('\n', start) - start);
}

// With the prefix of the packages.
std::set<std::string> packaged(const std::set<std::string> &files) {
  std::set<std::string> under_usr;
  for (const std::string &file : files) under_usr.insert("usr/" + file);
  return under_usr;
}

// The packages cpack makes of the build, in a scratch directory of their own.
class Debs {
 public:
  // Makes them; false (with the reason reported) when cpack fails or does
  // not make one per package.
  bool make() {
    const auto pack = vmtest::run(
        VERBAMILL_CPACK,
        {"--config", std::string(kBuildDir) + "/CPackConfig.cmake", "-G", "DEB", "-B", out_.path()},
        out_.path());
    EXPECT_EQ(pack.status, 0) << pack.out << pack.err;
    debs_ = files_ending(out_.path(), ".deb");
    EXPECT_EQ(debs_.size(), kHasMpi ? 2u : 1u) << pack.out;
    return pack.status == 0 && debs_.size() == (kHasMpi ? 2u : 1u);
  }
  // The .deb of package, or "" (with a failure) when there is none.
  std::string of(const std::string &package) const {
    const std::string name = package + "_" + kVersion + "_";
    for (const std::string &deb : debs_) {
      if (starts_with(deb, name)) return out_.file(deb);
    }
    ADD_FAILURE() << "no " << name << "*.deb in " << out_.path();
    return std::string();
  }
  const vmtest::ScratchDir &dir() const { return out_; }

 private:
  vmtest::ScratchDir out_;
  std::vector<std::string> debs_;
};

TEST(Package, TwoDebsHoldTheirFilesNameTheirDependenciesAndRun) {
  if (!kHasDpkgTools) {
    GTEST_SKIP() << "dpkg-deb or dpkg-shlibdeps was not found at configure time "
                    "(install Debian's dpkg-dev)";
  }
  Debs debs;
  ASSERT_TRUE(debs.make());
  const vmtest::ScratchDir &out = debs.dir();
  const auto deb_of = [&](const std::string &package) { return debs.of(package); };

  static const struct {
    const char *package;
    const char *component;
    const char *summary;
    std::vector<std::string> description;  // lines of the long description
    bool depends_on_mpi;
  } packages[] = {
      {kCorePackage,
       kCoreComponent,
       "word-frequency counter over a map, shuffle and reduce chain",
       {"  Verbamill counts how often each word occurs", "  VerbamillChain runs the whole chain",
        "VerbamillMPI, the same count over the ranks of an Open MPI job, comes in\n"
        "  the package verbamill-mpi."},
       false},
      {kMpiPackage,
       kMpiComponent,
       "word-frequency counter over the ranks of an Open MPI job",
       {"  Verbamill counts how often each word occurs", "  This package holds VerbamillMPI",
        "programs come in the package verbamill."},
       true},
  };
  for (const auto &p : packages) {
    if (p.depends_on_mpi && !kHasMpi) continue;
    SCOPED_TRACE(p.package);
    const std::string deb = deb_of(p.package);

    const auto list = vmtest::run(VERBAMILL_DPKG_DEB, {"-c", deb}, out.path());
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(joined(deb_files(list.out)), joined(packaged(component_files(p.component))));

    const auto info = vmtest::run(VERBAMILL_DPKG_DEB, {"-I", deb}, out.path());
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(control_field(info.out, "Package"), p.package);
    EXPECT_EQ(control_field(info.out, "Version"), kVersion);
    EXPECT_EQ(control_field(info.out, "Section"), "utils");
    EXPECT_NE(control_field(info.out, "Maintainer"), "");
    EXPECT_EQ(control_field(info.out, "Description"), p.summary);
    for (const std::string &line : p.description) {
      EXPECT_TRUE(contains(info.out, line)) << line << " in\n" << info.out;
    }
    // The dependencies come from the libraries the programs link: Open MPI
    // for VerbamillMPI alone, cairo for VerbamillChain's chart module.
    const std::string depends = control_field(info.out, "Depends");
    for (const char *library : {"libc6", "libstdc++6"}) {
      EXPECT_TRUE(contains(depends, library)) << library << " in " << depends;
    }
    EXPECT_EQ(contains(depends, "libopenmpi"), p.depends_on_mpi) << depends;
    EXPECT_EQ(contains(depends, "openmpi-bin"), p.depends_on_mpi) << depends;
    if (!p.depends_on_mpi) {
      EXPECT_TRUE(contains(depends, "libcairo2")) << depends;
    }
    // VerbamillMPI needs nothing of the package verbamill.
    EXPECT_FALSE(contains(depends, std::string(kCorePackage) + " ")) << depends;
    if (p.depends_on_mpi) {
      EXPECT_EQ(control_field(info.out, "Suggests"),
                std::string(kCorePackage) + " (= " + kVersion + ")");
    }
  }

  // Each package, extracted on its own, runs.
  const std::string core_root = out.file("core");
  const auto extract =
      vmtest::run(VERBAMILL_DPKG_DEB, {"-x", deb_of(kCorePackage), core_root}, out.path());
  ASSERT_EQ(extract.status, 0) << extract.err;
  const std::string bin = core_root + "/usr/bin/";
  const auto version = vmtest::run(bin + "VerbamillChain", {"--version"}, out.path());
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, std::string("VerbamillChain ") + kVersion + "\n");
  expect_chart_drawn(core_root + "/usr");
  // The programs without --version count a small text: the mapper's map
  // file, taken as a shuffle file, reduces to the counts the tools make.
  vmtest::ScratchDir cwd;
  vmtest::write_file(cwd.file("in.txt"), "Hello hello world\n");
  const auto map = vmtest::run(bin + "VerbamillMapper", {"0", "tmp", "0", "in.txt"}, cwd.path());
  EXPECT_EQ(map.status, 0) << map.err;
  EXPECT_EQ(map.out, "[Verbamill:map] Processed 3 words.\n");
  ASSERT_EQ(::rename(cwd.file("tmp/_map_0.tmp").c_str(), cwd.file("tmp/_suffle_0.tmp").c_str()), 0);
  const auto reduce = vmtest::run(bin + "VerbamillReducer", {"-o", "out.txt"}, cwd.path());
  EXPECT_EQ(reduce.status, 0) << reduce.err;
  EXPECT_EQ(vmtest::read_file(cwd.file("out.txt")), "hello 2\nworld 1\n");
  const auto count = vmtest::run(bin + "Verbamill", {"in.txt"}, cwd.path());
  EXPECT_EQ(count.status, 0) << count.err;
  EXPECT_TRUE(contains(count.out, "[Verbamill:verbamill] Verbamill completed successfully.\n"));
  EXPECT_EQ(vmtest::read_file(cwd.file("result.txt")), "      2 hello\n      1 world\n");

  if (kHasMpi) {
    const std::string mpi_root = out.file("mpi");
    const auto extract_mpi =
        vmtest::run(VERBAMILL_DPKG_DEB, {"-x", deb_of(kMpiPackage), mpi_root}, out.path());
    ASSERT_EQ(extract_mpi.status, 0) << extract_mpi.err;
    const auto mpi_version =
        vmtest::run(mpi_root + "/usr/bin/" + kMpiProgram, {"--version"}, out.path());
    EXPECT_EQ(mpi_version.status, 0) << mpi_version.err;
    EXPECT_EQ(mpi_version.out, std::string(kMpiProgram) + " " + kVersion + "\n");
  }
}

// Lintian, which checks packages against Debian's policy, reports no error
// in either package, and no misspelling: the texts kept as they have always
// read are overridden (cmake/lintian/), with the reason.
TEST(Package, LintianFindsNoErrorInEitherPackage) {
  if (!kHasDpkgTools) {
    GTEST_SKIP() << "dpkg-deb or dpkg-shlibdeps was not found at configure time "
                    "(install Debian's dpkg-dev)";
  }
  if (kLintian[0] == '\0') {
    GTEST_SKIP() << "lintian was not found at configure time (install Debian's lintian)";
  }
  Debs debs;
  ASSERT_TRUE(debs.make());
  for (const std::string &package : packages_built()) {
    SCOPED_TRACE(package);
    const auto r =
        vmtest::run(kLintian, {"--fail-on", "error", debs.of(package)}, debs.dir().path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const std::string &line : vmtest::lines_of(r.out)) {
      EXPECT_FALSE(starts_with(line, "E: ")) << line;
      EXPECT_FALSE(contains(line, "spelling-error")) << line;
    }
  }
}

}  // namespace
