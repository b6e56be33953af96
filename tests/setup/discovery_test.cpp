// Host discovery: login name, system, host data folder and version folder.
#include "discovery.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <system_error>

#include "test_support.hpp"

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace nimbrel {
namespace {
namespace fs = std::filesystem;
using testing::EnvironmentGuard;
using testing::TempDir;

// ---- version folder -------------------------------------------------------

struct Entry {
  std::string name;
  bool is_file;
};

struct VersionCase {
  const char* label;
  std::vector<Entry> entries;
  std::string expected;  // empty: "No Rhinoceros version directories found."
};

void PrintTo(const VersionCase& c, std::ostream* out) { *out << c.label; }

class HighestVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(HighestVersion, PicksTheGreatestNameAsText) {
  TempDir temp;
  for (const Entry& entry : GetParam().entries) {
    const fs::path path = temp.path() / fs::u8path(entry.name);
    if (entry.is_file) {
      testing::write_bytes(path, "not a folder");
    } else {
      fs::create_directory(path);
    }
  }
  if (GetParam().expected.empty()) {
    try {
      get_highest_version(temp.text());
      FAIL() << "no error";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "No Rhinoceros version directories found.");
    }
  } else {
    EXPECT_EQ(get_highest_version(temp.text()), GetParam().expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, HighestVersion,
    ::testing::Values(
        VersionCase{"other_entries_ignored",
                    {{"7.0", false}, {"8.0", false}, {"MacPlugIns", false}, {"8.0.1", false},
                     {"9.0-beta", false}},
                    "8.0"},
        VersionCase{"text_order_9_beats_10", {{"9.0", false}, {"10.0", false}}, "9.0"},
        VersionCase{"text_order_8_9_beats_8_10", {{"8.10", false}, {"8.9", false}}, "8.9"},
        VersionCase{"longer_name_after_its_prefix", {{"8.1", false}, {"8.10", false}}, "8.10"},
        VersionCase{"plain_file_counts", {{"7.0", false}, {"8.0", true}}, "8.0"},
        VersionCase{"only_ascii_digits_and_one_dot",
                    {{"7.0", false}, {"8.", false}, {".9", false}, {"9", false}, {"9.0a", false},
                     {" 9.0", false}, {"9,0", false}, {"\xd9\xa9.0", false}, {"v9.0", false}},
                    "7.0"},
        VersionCase{"nothing_matching",
                    {{"MacPlugIns", false}, {"8.0.1", false}, {"9.0-beta", true}},
                    ""},
        VersionCase{"empty_folder", {}, ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(HighestVersionErrors, MissingFolderNamesThePath) {
  TempDir temp;
  const std::string missing = temp.text("Rhinoceros");
  try {
    get_highest_version(missing);
    FAIL() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    EXPECT_NE(std::string(error.what()).find("cannot list folder \"" + missing + "\""),
              std::string::npos)
        << error.what();
  }
  EXPECT_TRUE(testing::tree(temp.path()).empty());
}

TEST(HighestVersionErrors, PlainFileInsteadOfFolderNamesThePath) {
  TempDir temp;
  const std::string file = temp.text("Rhinoceros");
  testing::write_bytes(file, "8.0");
  try {
    get_highest_version(file);
    FAIL() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_NE(std::string(error.what()).find(file), std::string::npos) << error.what();
  }
}

// ---- login name ------------------------------------------------------------

constexpr const char* kLoginVariables[] = {"LOGNAME", "USER", "LNAME", "USERNAME"};

struct LoginCase {
  const char* label;
  std::optional<std::string> values[4];  // LOGNAME, USER, LNAME, USERNAME
  std::string expected;
};

void PrintTo(const LoginCase& c, std::ostream* out) { *out << c.label; }

class LoginName : public ::testing::TestWithParam<LoginCase> {};

TEST_P(LoginName, FirstSetAndNotEmptyVariableWins) {
  EnvironmentGuard environment;
  for (int i = 0; i < 4; ++i) environment.set(kLoginVariables[i], GetParam().values[i]);
  EXPECT_EQ(get_username(), GetParam().expected);
}

const auto none = std::nullopt;
INSTANTIATE_TEST_SUITE_P(
    Order, LoginName,
    ::testing::Values(
        LoginCase{"logname_first", {"ann", "bob", "cy", "dee"}, "ann"},
        LoginCase{"then_user", {none, "bob", "cy", "dee"}, "bob"},
        LoginCase{"empty_logname_passed_over", {"", "bob", "cy", "dee"}, "bob"},
        LoginCase{"then_lname", {none, none, "cy", "dee"}, "cy"},
        LoginCase{"then_username", {"", "", "", "dee"}, "dee"},
        LoginCase{"non_ascii_kept_as_utf8", {"zo\xc3\xab", none, none, none}, "zo\xc3\xab"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(LoginNameFallback, NoVariableLeavesTheAccountDatabase) {
  EnvironmentGuard environment;
  for (const char* name : kLoginVariables) environment.set(name, std::nullopt);
#ifdef _WIN32
  // Windows has no account database to fall back on.
  try {
    get_username();
    FAIL() << "no error";
  } catch (const LoginNameError& error) {
    EXPECT_NE(std::string(error.what()).find("LOGNAME, USER, LNAME and USERNAME"),
              std::string::npos)
        << error.what();
  }
#else
  const passwd* account = getpwuid(getuid());
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(get_username(), account->pw_name);
#endif
}

// ---- system and host data folder ---------------------------------------------

TEST(System, OnlyDarwinAndWindowsAreSupported) {
#ifdef _WIN32
  EXPECT_EQ(get_os(), "Windows");
#else
  try {
    const std::string system = get_os();
    EXPECT_EQ(system, "Darwin");  // only when these tests run on macOS
  } catch (const UnsupportedOSError& error) {
    EXPECT_STREQ(error.what(), "Unsupported OS");
  }
#endif
}

struct HostPathCase {
  const char* label;
  std::string login;
  std::string system;
  std::string expected;
};

void PrintTo(const HostPathCase& c, std::ostream* out) { *out << c.label; }

class HostPath : public ::testing::TestWithParam<HostPathCase> {};

TEST_P(HostPath, BuiltFromTheLoginNameAndTheGivenSystemsSeparator) {
  EnvironmentGuard environment;
  environment.set("HOME", "/somewhere/else");  // never consulted
  EXPECT_EQ(get_rhino_path(GetParam().login, GetParam().system), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Systems, HostPath,
    ::testing::Values(
        HostPathCase{"darwin", "alice", "Darwin",
                     "/Users/alice/Library/Application Support/McNeel/Rhinoceros"},
        HostPathCase{"windows", "alice", "Windows",
                     "C:\\Users\\alice\\AppData\\Roaming\\McNeel\\Rhinoceros"},
        HostPathCase{"windows_dotted_name", "j.doe", "Windows",
                     "C:\\Users\\j.doe\\AppData\\Roaming\\McNeel\\Rhinoceros"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(HostPathErrors, OtherSystemNamesAreRefusedByName) {
  for (const std::string system : {"Linux", "darwin", "WINDOWS", ""}) {
    SCOPED_TRACE(system);
    try {
      get_rhino_path("alice", system);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), "Unsupported OS: " + system);
    }
  }
}

struct LoginSafetyCase {
  const char* label;
  std::string login;
  bool safe;
};

void PrintTo(const LoginSafetyCase& c, std::ostream* out) { *out << c.label; }

class LoginSafety : public ::testing::TestWithParam<LoginSafetyCase> {};

// A login name must name exactly one folder under Users, or the installation
// would land somewhere else.
TEST_P(LoginSafety, OnlySingleFolderNamesBuildAPath) {
  for (const std::string system : {"Darwin", "Windows"}) {
    SCOPED_TRACE(system);
    if (GetParam().safe) {
      EXPECT_NO_THROW(get_rhino_path(GetParam().login, system));
      continue;
    }
    try {
      get_rhino_path(GetParam().login, system);
      ADD_FAILURE() << "no error";
    } catch (const LoginNameError& error) {
      EXPECT_NE(std::string(error.what()).find("login name \"" + GetParam().login + "\""),
                std::string::npos)
          << error.what();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, LoginSafety,
    ::testing::Values(LoginSafetyCase{"empty", "", false}, LoginSafetyCase{"dot", ".", false},
                      LoginSafetyCase{"dot_dot", "..", false},
                      LoginSafetyCase{"parent_then_name", "../bob", false},
                      LoginSafetyCase{"slash", "a/b", false},
                      LoginSafetyCase{"backslash", "a\\b", false},
                      LoginSafetyCase{"root", "/", false},
                      LoginSafetyCase{"plain", "alice", true},
                      LoginSafetyCase{"three_dots", "...", true},
                      LoginSafetyCase{"leading_dot", ".alice", true},
                      LoginSafetyCase{"non_ascii", "zo\xc3\xab", true}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace nimbrel
