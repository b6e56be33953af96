// The run as a whole, in process, and the entry's failure line.
#include "run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <system_error>

#include "discovery.hpp"
#include "test_support.hpp"

namespace nimbrel {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

struct LineCase {
  const char* label;
  std::string message;
  std::string expected;
};

void PrintTo(const LineCase& c, std::ostream* out) { *out << c.label; }

class FailureLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(FailureLine, OneLineNamedAfterTheProgram) {
  EXPECT_EQ(failure_line(GetParam().message), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, FailureLine,
    ::testing::Values(
        LineCase{"plain", "Unsupported OS", "setup: Unsupported OS\n"},
        LineCase{"line_ends_escaped", "a\nb\r\n", "setup: a\\x0ab\\x0d\\x0a\n"},
        LineCase{"controls_escaped", std::string("tab\t\x7f", 5), "setup: tab\\x09\\x7f\n"},
        LineCase{"utf8_kept", "/Users/zo\xc3\xab", "setup: /Users/zo\xc3\xab\n"},
        LineCase{"empty", "", "setup: \n"}),
    [](const auto& instance) { return std::string(instance.param.label); });

#ifdef _WIN32
TEST(Run, LoginNameIsLookedUpFirstAndNothingIsCreatedWithoutOne) {
  testing::EnvironmentGuard environment;
  for (const char* name : {"LOGNAME", "USER", "LNAME", "USERNAME"}) {
    environment.set(name, std::nullopt);
  }
  EXPECT_THROW(run(), LoginNameError);
}

TEST(Run, InstallsIntoTheHighestVersionOfTheUsersHostFolder) {
  testing::TestUser user;
  fs::create_directories(user.host_data_folder() / "7.0");
  fs::create_directories(user.host_data_folder() / "8.0");
  run();
  const std::vector<std::string> created = testing::tree(user.host_data_folder());
  ASSERT_EQ(created.size(), 11u) << ::testing::PrintToString(created);
  EXPECT_EQ(created[0], "7.0/");
  EXPECT_EQ(created[2], "8.0/Plug-ins/");
  EXPECT_EQ(created[3], "8.0/Plug-ins/PythonPlugIns/");
}

TEST(Run, MissingHostFolderFailsNamingIt) {
  testing::TestUser user;
  EXPECT_THAT([] { run(); },
              ThrowsMessage<std::system_error>(HasSubstr(
                  "cannot list folder \"" + user.host_data_folder().u8string() + "\"")));
  EXPECT_FALSE(fs::exists(user.host_data_folder()));
}
#else
TEST(Run, UnsupportedSystemEndsTheRun) {
  testing::EnvironmentGuard environment;
  environment.set("LOGNAME", "alice");
  EXPECT_THAT([] { run(); }, ThrowsMessage<UnsupportedOSError>(StrEq("Unsupported OS")));
}
#endif

}  // namespace
}  // namespace nimbrel
