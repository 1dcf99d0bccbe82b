// Tests of the installation (cmake --install) and the Debian package (cpack
// -G DEB): the programs, VerbamillChain's man page and its bash completion
// land where they should, the completion completes, and the package holds
// them, names its dependencies and runs once extracted.

#include <dirent.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

constexpr const char kBuildDir[] = VERBAMILL_BUILD_DIR;
constexpr const char kVersion[] = VERBAMILL_PROJECT_VERSION;
constexpr const char kManPage[] = "share/man/man1/VerbamillChain.1";
constexpr const char kCompletion[] = "share/bash-completion/completions/VerbamillChain";
constexpr bool kHasManPage = VERBAMILL_HAS_MAN_PAGE;
constexpr bool kHasDpkgTools = VERBAMILL_HAS_DPKG_TOOLS;  // dpkg-deb and dpkg-shlibdeps

std::vector<std::string> programs() {
  std::vector<std::string> names;
  std::istringstream in(VERBAMILL_PROGRAMS);
  for (std::string name; in >> name;) names.push_back(name);
  return names;
}

// Installs the build into prefix; false (with the reason reported) when
// cmake --install fails.
bool install_into(const std::string &prefix) {
  const auto r = vmtest::run(VERBAMILL_CMAKE, {"--install", kBuildDir, "--prefix", prefix}, prefix);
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

TEST(Install, PutsTheProgramsManPageAndCompletionUnderThePrefix) {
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

  if (kHasManPage) {
    const std::string man = vmtest::read_file(prefix.file(kManPage));
    EXPECT_EQ(man.rfind(".\\\" DO NOT MODIFY THIS FILE!", 0), 0u) << man.substr(0, 200);
    EXPECT_TRUE(contains(man, ".TH VERBAMILLCHAIN \"1\"")) << man.substr(0, 400);
    EXPECT_TRUE(contains(man, "\\-\\-top")) << man;
    EXPECT_TRUE(contains(man, kVersion)) << man.substr(0, 400);
  } else {
    std::printf("help2man was not found at configure time: no man page to check\n");
    EXPECT_FALSE(vmtest::file_exists(prefix.file(kManPage)));
  }
  EXPECT_EQ(vmtest::read_file(prefix.file(kCompletion)),
            vmtest::read_file(vmtest::source_path("chain/completion/VerbamillChain.bash")));
}

TEST(Install, CompletionCompletesOptionsValuesAndFileNames) {
  vmtest::ScratchDir prefix;
  ASSERT_TRUE(install_into(prefix.path()));
  vmtest::ScratchDir cwd;
  for (const char *name : {"a.png", "b.SVG", "c.txt", "d e.png"}) {
    vmtest::write_file(cwd.file(name), "");
  }
  vmtest::make_dir(cwd.file("sub"));
  // Each case: the words of the command line so far (the last one being
  // completed) and the completions, sorted, each followed by '|'.
  static const struct {
    const char *words;
    const char *replies;
  } cases[] = {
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
  };
  std::string script = "source '" + prefix.file(kCompletion) +
                       "' || exit 9\n"
                       "complete -p VerbamillChain\n"
                       "t() {\n"
                       "  COMP_WORDS=(\"$@\"); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n"
                       "  _verbamill_chain VerbamillChain \"${COMP_WORDS[COMP_CWORD]}\" "
                       "\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
                       "  printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort | tr '\\n' '|'; echo\n"
                       "}\n";
  for (const auto &c : cases) script += std::string("t ") + c.words + "\n";
  const auto r = vmtest::run(VERBAMILL_BASH, {"--norc", "--noprofile", "-c", script}, cwd.path(),
                             {"LC_ALL=C"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> lines = vmtest::lines_of(r.out);
  ASSERT_EQ(lines.size(), std::size(cases) + 1) << r.out;
  EXPECT_EQ(lines[0], "complete -F _verbamill_chain VerbamillChain");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // An empty reply prints one empty line through printf and sort.
    const std::string got = lines[i + 1] == "|" ? "" : lines[i + 1];
    EXPECT_EQ(got, cases[i].replies) << cases[i].words;
  }
}

TEST(Package, DebHoldsTheProgramsManPageAndCompletionAndRuns) {
  if (!kHasDpkgTools) {
    GTEST_SKIP() << "dpkg-deb or dpkg-shlibdeps was not found at configure time "
                    "(install Debian's dpkg-dev)";
  }
  vmtest::ScratchDir out;
  const auto pack = vmtest::run(
      VERBAMILL_CPACK,
      {"--config", std::string(kBuildDir) + "/CPackConfig.cmake", "-G", "DEB", "-B", out.path()},
      out.path());
  ASSERT_EQ(pack.status, 0) << pack.out << pack.err;
  const std::vector<std::string> debs = files_ending(out.path(), ".deb");
  ASSERT_EQ(debs.size(), 1u) << pack.out;
  EXPECT_EQ(debs[0].rfind(std::string("verbamill_") + kVersion + "_", 0), 0u) << debs[0];
  const std::string deb = out.file(debs[0]);

  const auto list = vmtest::run(VERBAMILL_DPKG_DEB, {"-c", deb}, out.path());
  ASSERT_EQ(list.status, 0) << list.err;
  std::vector<std::string> expected_files;
  for (const std::string &program : programs()) expected_files.push_back("./usr/bin/" + program);
  expected_files.push_back(std::string("./usr/") + kCompletion);
  if (kHasManPage) expected_files.push_back(std::string("./usr/") + kManPage);
  for (const std::string &file : expected_files) {
    EXPECT_TRUE(contains(list.out, " " + file + "\n")) << file << " in\n" << list.out;
  }

  const auto info = vmtest::run(VERBAMILL_DPKG_DEB, {"-I", deb}, out.path());
  ASSERT_EQ(info.status, 0) << info.err;
  for (const std::string &field :
       {std::string(" Package: verbamill\n"), std::string(" Version: ") + kVersion + "\n",
        std::string(" Section: utils\n"), std::string(" Maintainer: "),
        std::string(" Description: word-frequency counter over a map, shuffle and reduce chain\n"),
        std::string("  Verbamill counts how often each word occurs")}) {
    EXPECT_TRUE(contains(info.out, field)) << field << " in\n" << info.out;
  }
  // The dependencies come from the libraries the programs link.
  const std::size_t depends = info.out.find(" Depends: ");
  ASSERT_NE(depends, std::string::npos) << info.out;
  const std::string depends_line = info.out.substr(depends, info.out.find('\n', depends) - depends);
  for (const char *library : {"libc6", "libstdc++6", "libcairo2"}) {
    EXPECT_TRUE(contains(depends_line, library)) << library << " in " << depends_line;
  }

  const std::string root = out.file("root");
  const auto extract = vmtest::run(VERBAMILL_DPKG_DEB, {"-x", deb, root}, out.path());
  ASSERT_EQ(extract.status, 0) << extract.err;
  const auto version = vmtest::run(root + "/usr/bin/VerbamillChain", {"--version"}, out.path());
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, std::string("VerbamillChain ") + kVersion + "\n");
}

}  // namespace
