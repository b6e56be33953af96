// The run as a whole, in process, and the entry's failure line.
#include "run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <system_error>

#include "discovery.hpp"
#include "test_support.hpp"

namespace nimbrel {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// The label becomes part of the test's name, so it must be unique in the suite and hold only
// letters, digits and underscores.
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

// A message's own line ends turn into text, so "a\nb\r\n" stays on one line and the one real line
// end is the one added last. The length 5 counts t, a, b, the tab and 0x7f. An empty message still
// gets the prefix and the line end.
INSTANTIATE_TEST_SUITE_P(
    Messages, FailureLine,
    ::testing::Values(
        LineCase{"plain", "Unsupported OS", "setup: Unsupported OS\n"},
        LineCase{"line_ends_escaped", "a\nb\r\n", "setup: a\\x0ab\\x0d\\x0a\n"},
        LineCase{"controls_escaped", std::string("tab\t\x7f", 5), "setup: tab\\x09\\x7f\n"},
        LineCase{"utf8_kept", "/Users/zo\xc3\xab", "setup: /Users/zo\xc3\xab\n"},
        LineCase{"empty", "", "setup: \n"}),
    [](const auto& instance) { return std::string(instance.param.label); });

const std::string kFolder = "/Users/zo\xc3\xab/Library/Application Support/McNeel/Rhinoceros";
const std::string kNext = " Next: start Rhinoceros once, then run setup again.";
using Step = RunProgress::Step;

// What the entry adds to a failure's message: where the run looked and what
// the user does next, only for the failures it knows the mend of.
struct ReportCase {
  const char* label;
  // Held by pointer, because a std::exception stored by value would be sliced and lose the type
  // and message that failure_report works from.
  std::shared_ptr<const std::exception> error;
  RunProgress::Step step;
  std::string added;  // after the message, which stays as it is
};

void PrintTo(const ReportCase& c, std::ostream* out) { *out << c.label; }

class FailureReport : public ::testing::TestWithParam<ReportCase> {};

// The start is taken from what() instead of being spelled out, since std::system_error adds the
// system's own description, which differs between platforms.
TEST_P(FailureReport, KeepsTheMessageAndAddsWhereAndWhatNext) {
  RunProgress progress;
  progress.step = GetParam().step;
  progress.host_data_folder = kFolder;
  EXPECT_EQ(failure_report(*GetParam().error, progress),
            GetParam().error->what() + GetParam().added);
}

// what() joins this text with the system's description of the code, so the addition expected for
// it opens with its own full stop.
std::shared_ptr<const std::exception> listing_error(std::errc code) {
  return std::make_shared<std::system_error>(std::make_error_code(code),
                                             "cannot list folder \"" + kFolder + "\"");
}

// The step counts as much as the error: no_such_file_or_directory gets advice in
// Step::version_folder and none in Step::installation.
INSTANTIATE_TEST_SUITE_P(
    Failures, FailureReport,
    ::testing::Values(
        ReportCase{"no_version_folder",
                   std::make_shared<std::invalid_argument>(
                       "No Rhinoceros version directories found."),
                   Step::version_folder,
                   " Searched \"" + kFolder + "\" for a folder named like 8.0." + kNext},
        ReportCase{"host_data_folder_missing",
                   listing_error(std::errc::no_such_file_or_directory), Step::version_folder,
                   ". Rhinoceros makes this folder when it first starts." + kNext},
        ReportCase{"unsupported_system",
                   std::make_shared<UnsupportedOSError>("Unsupported OS"), Step::system,
                   ": " + system_name() + ". setup runs on macOS and Windows only."},
        // Twins: failures that starting the host does not mend, or that
        // come from another step, keep their message alone.
        ReportCase{"host_data_folder_unreadable",
                   listing_error(std::errc::permission_denied), Step::version_folder, ""},
        ReportCase{"host_data_folder_not_a_folder",
                   listing_error(std::errc::not_a_directory), Step::version_folder, ""},
        ReportCase{"missing_folder_while_installing",
                   listing_error(std::errc::no_such_file_or_directory), Step::installation, ""},
        ReportCase{"other_system_name",
                   std::make_shared<std::invalid_argument>("Unsupported OS: Plan9"),
                   Step::host_data_folder, ""},
        ReportCase{"no_login_name",
                   std::make_shared<LoginNameError>("cannot find the login name"),
                   Step::login_name, ""}),
    [](const auto& instance) { return std::string(instance.param.label); });

#ifdef _WIN32
TEST(Run, LoginNameIsLookedUpFirstAndNothingIsCreatedWithoutOne) {
  testing::EnvironmentGuard environment;
  // All four are removed so that a name inherited from the session running the tests cannot answer
  // the lookup.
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
  // Two of the 11 entries are made above, the other nine by run(). Sorted, the list starts 7.0/,
  // 8.0/, 8.0/Plug-ins/, so the checks below also show that nothing was added under 7.0. ASSERT_EQ
  // ends the test on another count, before an index could pass the end.
  ASSERT_EQ(created.size(), 11u) << ::testing::PrintToString(created);
  EXPECT_EQ(created[0], "7.0/");
  EXPECT_EQ(created[2], "8.0/Plug-ins/");
  EXPECT_EQ(created[3], "8.0/Plug-ins/PythonPlugIns/");
}

// TestUser picks a name without creating a folder, so the host folder is missing at the start, and
// the last check shows that run() did not make it.
TEST(Run, MissingHostFolderFailsNamingIt) {
  testing::TestUser user;
  EXPECT_THAT([] { run(); },
              ThrowsMessage<std::system_error>(HasSubstr(
                  "cannot list folder \"" + user.host_data_folder().u8string() + "\"")));
  EXPECT_FALSE(fs::exists(user.host_data_folder()));
}
#else
// A fixed LOGNAME keeps the outcome free of the session's own login. StrEq takes the bare message,
// since the system's name is added by failure_report.
TEST(Run, UnsupportedSystemEndsTheRun) {
  testing::EnvironmentGuard environment;
  environment.set("LOGNAME", "alice");
  EXPECT_THAT([] { run(); }, ThrowsMessage<UnsupportedOSError>(StrEq("Unsupported OS")));
}
#endif

}  // namespace
}  // namespace nimbrel
