/*
 * Checks the parser with tables of texts and expected results, then the loader with temporary
 * files and the real process environment. Variables and start places belong to the whole process,
 * so the load tests change them through guard objects that put the old state back at the end of
 * the scope. A typical load test writes its files, sets up the guards, calls Load and then reads
 * the variables back.
 */
#include "platform/envfile/envfile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/errors/os_error.h"
#include "tests/support/temp_dir.h"

namespace stw::envfile {
namespace {

namespace fs = std::filesystem;
using stw::testing::TempDir;

// A stowline.mod written by a test marks the root only when its module line names this path.
const SourceTree kTree{"stowline.mod", "stowline-worker"};

TEST(EnvParseTest, AcceptsTheFileSyntax) {
  struct Case {
    std::string content;
    Pairs want;
  };
  // Repeated names stay separate pairs, yet B=$A after A=1 and A=2 takes 2. In "A=a#b # c # d"
  // only the last "#" that follows a blank starts the comment, which leaves "a#b # c". A reference
  // to a name the text never set expands to nothing.
  const Case cases[] = {
      {"", {}},
      {"# only a comment\n\n   \n", {}},
      {"A=1\nB = two \n", {{"A", "1"}, {"B", "two"}}},
      {"export A=1\n  export\tB: 2", {{"A", "1"}, {"B", "2"}}},
      {"export=1", {{"export", "1"}}},
      {"my.var_2=x", {{"my.var_2", "x"}}},
      {"A=\nB=", {{"A", ""}, {"B", ""}}},
      {"A=value # comment", {{"A", "value"}}},
      {"A=a#b # c # d", {{"A", "a#b # c"}}},
      {"A=#x", {{"A", "#x"}}},
      {"A='lit $B \\n \"q\"' # c\n", {{"A", "lit $B \\n \"q\""}}},
      {"A='two\nlines'", {{"A", "two\nlines"}}},
      {R"(A="x\ny\rz \q \\ \"in\"")", {{"A", "x\ny\rz q \\ \"in\""}}},
      {"A=\"multi\nline\"\nB=2", {{"A", "multi\nline"}, {"B", "2"}}},
      {"A=1\r\nB=\"x\r\ny\"\r\n", {{"A", "1"}, {"B", "x\ny"}}},
      {"A=base\nB=$A/x ${A}y $a $ ${A\nC=\"\\$A $A\"\nD='$A'",
       {{"A", "base"}, {"B", "base/x basey $a $ ${A"}, {"C", "$A base"}, {"D", "$A"}}},
      {"B=${UNSET_IN_FILE}z", {{"B", "z"}}},
      {"A=1\nA=2\nB=$A", {{"A", "1"}, {"A", "2"}, {"B", "2"}}},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.content);
    ASSERT_TRUE(got.has_value()) << c.content << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.content;
  }
}

TEST(EnvParseTest, FindsTheFirstBadLine) {
  struct Case {
    std::string content;
    int line;
  };
  const Case cases[] = {
      {"bad line\nA=1\n", 1},   {"A=1\nB=2\nC=\"unterminated\nD=4\n", 3},
      {"A=1\nB=2\nC='open", 3}, {"A=1\n\nNO EQUALS\n", 3},
      {"A=1\nB-C=2\n", 2},      {"A=\"x\" trailing\n", 1},
      {"A=1\r\nB\r\n", 2},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Parse(c.content).has_value()) << c.content;
    EXPECT_EQ(FirstBadLine(c.content), c.line) << c.content;
  }
}

// Sets or unsets variables for one test and restores them afterwards.
class EnvGuard {
 public:
  // A null value unsets the variable for the test, while "" sets it to empty, which Load treats as
  // present. The old value is copied into a string because a later setenv may invalidate the
  // pointer getenv returned.
  EnvGuard(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    }
  }
  // Only the listed names are restored, so a test must also list the variables it expects Load to
  // create, with null if they should start unset. Otherwise they would stay set for the tests that
  // follow.
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Redirects FindRoot's search for the guard's lifetime, so the result does not depend on where the
// test binary runs.
class StartPlacesGuard {
 public:
  // The lambda captures its own copy of the list, since FindRoot calls it after the constructor's
  // parameter is gone.
  explicit StartPlacesGuard(std::vector<std::string> places)
      : previous_(SetStartPlaces([places] { return places; })) {}
  ~StartPlacesGuard() { SetStartPlaces(previous_); }

 private:
  StartPlaces previous_;
};

// Gives an absent variable a visible marker, which keeps it apart from one set to empty and avoids
// building a string from null.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "<unset>";
}

TEST(EnvLoadTest, EnvFileIsLoadedWithoutReplacingPresentVariables) {
  TempDir dir;
  const auto file = dir.Write("custom.env",
                              "STW_T_NEW=from file\n"
                              "STW_T_EMPTY=file\n"
                              "STW_T_SET=file\n"
                              "STW_T_REF=$STW_T_SET-ref\n");
  // Covers the three starting states: absent, present but empty, and present with a value. Only
  // the absent names may take the file's values.
  EnvGuard env({{"ENV_FILE", file.c_str()},
                {"STW_T_NEW", nullptr},
                {"STW_T_EMPTY", ""},
                {"STW_T_SET", "process"},
                {"STW_T_REF", nullptr}});
  auto loaded = Load(kTree);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(*loaded, std::vector<std::string>{file.string()});
  EXPECT_EQ(Env("STW_T_NEW"), "from file");
  EXPECT_EQ(Env("STW_T_EMPTY"), "");
  EXPECT_EQ(Env("STW_T_SET"), "process");
  // References read the file's own values, so this is "file-ref" although the process keeps
  // "process" for STW_T_SET.
  EXPECT_EQ(Env("STW_T_REF"), "file-ref");
}

TEST(EnvLoadTest, TheLastAssignmentOfARepeatedNameWins) {
  TempDir dir;
  const auto file = dir.Write("repeat.env",
                              "STW_T_A=1\n"
                              "STW_T_A=2\n"
                              "STW_T_B=$STW_T_A\n"
                              "STW_T_SET=file\n"
                              "STW_T_SET=again\n");
  EnvGuard env({{"ENV_FILE", file.c_str()},
                {"STW_T_A", nullptr},
                {"STW_T_B", nullptr},
                {"STW_T_SET", "process"}});
  auto loaded = Load(kTree);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  // The first assignment puts STW_T_A into the environment, but Load recorded which names were
  // present before setting any, so the second assignment still applies.
  EXPECT_EQ(Env("STW_T_A"), "2");
  EXPECT_EQ(Env("STW_T_B"), "2");
  // A name present beforehand is skipped for each of its assignments, not just the first.
  EXPECT_EQ(Env("STW_T_SET"), "process");
}

TEST(EnvLoadTest, RelativeEnvFileIsMadeAbsolute) {
  TempDir dir;
  dir.Write("rel.env", "STW_T_REL=1\n");
  const auto cwd = fs::current_path();
  fs::current_path(dir.path());
  EnvGuard env({{"ENV_FILE", "rel.env"}, {"STW_T_REL", nullptr}});
  auto loaded = Load(kTree);
  // Restored before the assertions, since a failing ASSERT returns from the test at once and would
  // leave the process in the temporary directory.
  fs::current_path(cwd);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(*loaded, std::vector<std::string>{(dir.path() / "rel.env").string()});
  EXPECT_EQ(Env("STW_T_REL"), "1");
}

TEST(EnvLoadTest, MissingEnvFileIsAnError) {
  TempDir dir;
  const auto missing = (dir.path() / "missing.env").string();
  EnvGuard env({{"ENV_FILE", missing.c_str()}});
  auto loaded = Load(kTree);
  ASSERT_FALSE(loaded.has_value());
  // The message nests from the outside in: the variable, the file being read, then the failed
  // open. The error kind must survive this wrapping, which the Is check below confirms.
  EXPECT_EQ(loaded.error().Message(), "load ENV_FILE=\"" + missing + "\": read env file " +
                                          missing + ": open " + missing +
                                          ": no such file or directory");
  EXPECT_TRUE(Is(loaded.error(), ErrNotExist));
}

TEST(EnvLoadTest, FileThatDoesNotParseChangesNothing) {
  TempDir dir;
  const auto file = dir.Write("bad.env", "STW_T_A=1\nSTW_T_B=2\nSTW_T_C=\"open\n");
  EnvGuard env({{"ENV_FILE", file.c_str()}, {"STW_T_A", nullptr}, {"STW_T_B", nullptr}});
  auto loaded = Load(kTree);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().Message(), "load ENV_FILE=\"" + file.string() + "\": parse env file " +
                                          file.string() + ": invalid syntax at line 3");
  // The whole file is parsed before any variable is set, so the two good lines ahead of the open
  // quote have no effect.
  EXPECT_EQ(Env("STW_T_A"), "<unset>");
  EXPECT_EQ(Env("STW_T_B"), "<unset>");
}

TEST(EnvLoadTest, SourceTreeRootIsFoundUpwardsPastOtherModules) {
  TempDir dir;
  // The comment line, the extra spaces and the quotes around the module path must all be accepted.
  dir.Write("stowline.mod", "// the worker\nmodule   \"stowline-worker\"\n");
  dir.Write(".env", "STW_T_ROOT=root\n");
  dir.Write("tools/other/stowline.mod", "module other-module\n");
  fs::create_directories(dir.path() / "tools/other/sub");
  // The first place does not exist, so the search moves on to the second. From there it climbs
  // past tools/other, whose module file names another module, to the temporary root.
  StartPlacesGuard places({"/nonexistent-start/x", (dir.path() / "tools/other/sub").string()});
  EnvGuard env({{"ENV_FILE", nullptr}, {"STW_T_ROOT", nullptr}});
  EXPECT_EQ(FindRoot(kTree), dir.path().string());
  auto loaded = Load(kTree);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(*loaded, std::vector<std::string>{(dir.path() / ".env").string()});
  EXPECT_EQ(Env("STW_T_ROOT"), "root");
}

TEST(EnvLoadTest, EnvFileWinsOverTheSourceTree) {
  TempDir dir;
  dir.Write("stowline.mod", "module stowline-worker\n");
  dir.Write(".env", "STW_T_WHICH=root\n");
  const auto file = dir.Write("named.env", "STW_T_OTHER=named\n");
  StartPlacesGuard places({dir.path().string()});
  EnvGuard env({{"ENV_FILE", file.c_str()}, {"STW_T_WHICH", nullptr}, {"STW_T_OTHER", nullptr}});
  ASSERT_TRUE(Load(kTree).has_value());
  // ENV_FILE replaces the tree's .env; the two files are not merged.
  EXPECT_EQ(Env("STW_T_WHICH"), "<unset>");
  EXPECT_EQ(Env("STW_T_OTHER"), "named");
}

TEST(EnvLoadTest, NoRootOrNoDotEnvLoadsNothing) {
  TempDir dir;
  // An empty ENV_FILE counts as unset, so both blocks below reach the search for a root.
  EnvGuard env({{"ENV_FILE", ""}});
  {
    // The module file exists but names another module, so its directory is not the root.
    dir.Write("a/stowline.mod", "module something-else\n");
    StartPlacesGuard places({(dir.path() / "a").string()});
    EXPECT_EQ(FindRoot(kTree), std::nullopt);
    auto loaded = Load(kTree);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(loaded->empty());
  }
  {
    // Here the root is found but holds no .env, which is a normal outcome and not an error.
    dir.Write("b/stowline.mod", "module stowline-worker\n");
    StartPlacesGuard places({(dir.path() / "b").string()});
    auto loaded = Load(kTree);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(loaded->empty());
  }
}

TEST(EnvLoadTest, DotEnvThatIsADirectoryIsAnError) {
  TempDir dir;
  dir.Write("stowline.mod", "module stowline-worker\n");
  fs::create_directories(dir.path() / ".env");
  StartPlacesGuard places({dir.path().string()});
  EnvGuard env({{"ENV_FILE", nullptr}});
  auto loaded = Load(kTree);
  ASSERT_FALSE(loaded.has_value());
  // Load checks the file type before reading, so the message names the directory and not a failed
  // read.
  EXPECT_EQ(loaded.error().Message(),
            "env file " + (dir.path() / ".env").string() + " is a directory");
}

}  // namespace
}  // namespace stw::envfile
