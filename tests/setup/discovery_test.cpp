// Host discovery: login name, system, host data folder and version folder.
#include "discovery.hpp"

#include <gmock/gmock.h>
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
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using testing::EnvironmentGuard;
using testing::TempDir;
using testing::ThrowsSystemError;

// ---- version folder -------------------------------------------------------

struct Entry {
  std::string name;
  // True makes a plain file of that name instead of a folder; the search goes by the name alone,
  // so a file can win.
  bool is_file;
};

// One folder listing and the version the search must pick from it. The entries are created in the
// order given, and rows put the winning name first as well as last.
struct VersionCase {
  const char* label;
  std::vector<Entry> entries;
  std::string expected;  // empty: "No Rhinoceros version directories found."
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// VersionCase. Without it a failing row would be printed as raw bytes rather than by its label.
void PrintTo(const VersionCase& c, std::ostream* out) { *out << c.label; }

class HighestVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(HighestVersion, PicksTheGreatestNameAsText) {
  TempDir temp;
  for (const Entry& entry : GetParam().entries) {
    // u8path reads the name as UTF-8. The row with a non-ASCII digit needs this on Windows, where
    // a narrow string would be taken in the active code page.
    const fs::path path = temp.path() / fs::u8path(entry.name);
    if (entry.is_file) {
      testing::write_bytes(path, "not a folder");
    } else {
      fs::create_directory(path);
    }
  }
  // Empty text is free to mean "must throw" because it can't be a version name: a match needs
  // digits on both sides of one dot.
  if (GetParam().expected.empty()) {
    // The whole message is compared, full stop included, because failure_report in run.cpp appends
    // " Searched ..." straight after it. The exception type counts as well: std::invalid_argument
    // is how that function recognises a host folder without versions.
    EXPECT_THAT([&] { get_highest_version(temp.text()); },
                ThrowsMessage<std::invalid_argument>(
                    StrEq("No Rhinoceros version directories found.")));
  } else {
    EXPECT_EQ(get_highest_version(temp.text()), GetParam().expected);
  }
}

// Names are compared character by character, not as numbers: "9.0" beats "10.0" because '9' is
// greater than '1', and "8.9" beats "8.10" at the third character for the same reason. Only
// digits, one dot and digits qualify, so "8.0.1", "8." and ".9" drop out, as does a name with an
// Arabic-Indic nine. The labels become test names, so each must be unique within the suite and
// hold only letters, digits and underscores.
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
    [](const auto& instance) { return std::string(instance.param.label); });

// The error code matters as much as the path: failure_report in run.cpp looks for
// no_such_file_or_directory before it advises starting the host first.
TEST(HighestVersionErrors, MissingFolderNamesThePath) {
  TempDir temp;
  const std::string missing = temp.text("Rhinoceros");
  EXPECT_THAT([&] { get_highest_version(missing); },
              ThrowsSystemError(std::errc::no_such_file_or_directory,
                                "cannot list folder \"" + missing + "\""));
  // The search must only look: a missing host folder is not created on the way.
  EXPECT_TRUE(testing::tree(temp.path()).empty());
}

// A file in the folder's place must count as a listing failure, not as a folder without versions,
// which would raise std::invalid_argument instead.
TEST(HighestVersionErrors, PlainFileInsteadOfFolderNamesThePath) {
  TempDir temp;
  const std::string file = temp.text("Rhinoceros");
  testing::write_bytes(file, "8.0");
  EXPECT_THAT([&] { get_highest_version(file); },
              ThrowsMessage<std::system_error>(HasSubstr("cannot list folder \"" + file + "\"")));
}

// ---- login name ------------------------------------------------------------

constexpr const char* kLoginVariables[] = {"LOGNAME", "USER", "LNAME", "USERNAME"};

struct LoginCase {
  const char* label;
  // Same order as kLoginVariables, since the test pairs the two by index. std::nullopt stands for
  // an unset variable and "" for one set to empty text; both must be passed over.
  std::optional<std::string> values[4];  // LOGNAME, USER, LNAME, USERNAME
  std::string expected;
};

void PrintTo(const LoginCase& c, std::ostream* out) { *out << c.label; }

class LoginName : public ::testing::TestWithParam<LoginCase> {};

TEST_P(LoginName, FirstSetAndNotEmptyVariableWins) {
  EnvironmentGuard environment;
  // All four variables are dealt with in every row, so a LOGNAME or USER from the shell that
  // started the tests can't decide the result.
  for (int i = 0; i < 4; ++i) environment.set(kLoginVariables[i], GetParam().values[i]);
  EXPECT_EQ(get_username(), GetParam().expected);
}

const auto none = std::nullopt;
// The lower-ranked variables keep different names, so a wrong order shows up as a wrong name: with
// LOGNAME unset, "cy" or "dee" in place of "bob" would give it away. The last row checks that the
// two UTF-8 bytes of "ë" come through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Order, LoginName,
    ::testing::Values(
        LoginCase{"logname_first", {"ann", "bob", "cy", "dee"}, "ann"},
        LoginCase{"then_user", {none, "bob", "cy", "dee"}, "bob"},
        LoginCase{"empty_logname_passed_over", {"", "bob", "cy", "dee"}, "bob"},
        LoginCase{"then_lname", {none, none, "cy", "dee"}, "cy"},
        LoginCase{"then_username", {"", "", "", "dee"}, "dee"},
        LoginCase{"non_ascii_kept_as_utf8", {"zo\xc3\xab", none, none, none}, "zo\xc3\xab"}),
    [](const auto& instance) { return std::string(instance.param.label); });

// With the four variables gone, other builds fall back to the account database, while a Windows
// build must raise LoginNameError and list the variables it tried.
TEST(LoginNameFallback, NoVariableLeavesTheAccountDatabase) {
  EnvironmentGuard environment;
  for (const char* name : kLoginVariables) environment.set(name, std::nullopt);
#ifdef _WIN32
  // Windows has no account database to fall back on.
  EXPECT_THAT([] { get_username(); },
              ThrowsMessage<LoginNameError>(HasSubstr("LOGNAME, USER, LNAME and USERNAME")));
#else
  // The expected name is looked up by the real user id, so the test holds for whatever account
  // runs it.
  const passwd* account = getpwuid(getuid());
  // A user id without an account entry, as in some containers, gives null here; ASSERT ends the
  // test before pw_name is read through it.
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(get_username(), account->pw_name);
#endif
}

// ---- system and host data folder ---------------------------------------------

TEST(System, OnlyDarwinAndWindowsAreSupported) {
#if defined(_WIN32)
  // The answer depends on the platform the test runs on, so each build can check only its own
  // branch.
  EXPECT_EQ(get_os(), "Windows");
#elif defined(__APPLE__)
  EXPECT_EQ(get_os(), "Darwin");
#else
  // The message carries neither the system's name nor a full stop: failure_report in run.cpp
  // appends both, so that it reads "Unsupported OS: Linux. setup runs on ...".
  EXPECT_THAT([] { get_os(); }, ThrowsMessage<UnsupportedOSError>(StrEq("Unsupported OS")));
#endif
}

// One login and system with the full path they must give. The path is spelled with the separator
// of `system`, not with that of the machine running the test.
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
  // A decoy: a macOS path built from HOME would start with "/somewhere/else" and fail the darwin
  // row.
  environment.set("HOME", "/somewhere/else");  // never consulted
  EXPECT_EQ(get_rhino_path(GetParam().login, GetParam().system), GetParam().expected);
}

// Both systems' rows run on every platform, so the result must not depend on kPathSeparator, which
// follows the build. The dotted login shows that "j.doe" is kept whole and not cut at its dot.
INSTANTIATE_TEST_SUITE_P(
    Systems, HostPath,
    ::testing::Values(
        HostPathCase{"darwin", "alice", "Darwin",
                     "/Users/alice/Library/Application Support/McNeel/Rhinoceros"},
        HostPathCase{"windows", "alice", "Windows",
                     "C:\\Users\\alice\\AppData\\Roaming\\McNeel\\Rhinoceros"},
        HostPathCase{"windows_dotted_name", "j.doe", "Windows",
                     "C:\\Users\\j.doe\\AppData\\Roaming\\McNeel\\Rhinoceros"}),
    [](const auto& instance) { return std::string(instance.param.label); });

// System names must match exactly, case included: "darwin" and "WINDOWS" are refused just like
// "Linux". An empty name is refused too, with a message that ends after "Unsupported OS: ".
TEST(HostPathErrors, OtherSystemNamesAreRefusedByName) {
  // Each literal is turned into a std::string so that the + below can join it to the message; two
  // plain literals can't be added.
  for (const std::string system : {"Linux", "darwin", "WINDOWS", ""}) {
    SCOPED_TRACE(system);
    EXPECT_THAT([&] { get_rhino_path("alice", system); },
                ThrowsMessage<std::invalid_argument>(StrEq("Unsupported OS: " + system)));
  }
}

// What each system makes of a login name: "" when it builds the host data
// folder, else the reason the refusal gives.
struct LoginRuleCase {
  const char* label;
  std::string login;
  // Both reasons are worded to read on directly after the quoted name, as in: login name "a/b" is
  // not a single folder name.
  std::string on_darwin;
  std::string on_windows;
};

void PrintTo(const LoginRuleCase& c, std::ostream* out) { *out << c.label; }

// Takes each login through the rules of both systems on any platform, which works because the
// system is passed as text and not detected.
class LoginNameRule : public ::testing::TestWithParam<LoginRuleCase> {};

// A login name must name exactly the user's own folder under Users, or the
// installation would land somewhere else or nowhere.
TEST_P(LoginNameRule, RefusedWithTheNameAndWhyOrTakenIntoThePath) {
  const LoginRuleCase& c = GetParam();
  // Turns the row's two reason columns into something to loop over, along with the separator that
  // must stand around the name in that system's path.
  struct Rule {
    std::string system;
    std::string reason;
    std::string separator;
  };
  for (const Rule& rule : {Rule{"Darwin", c.on_darwin, "/"}, Rule{"Windows", c.on_windows, "\\"}}) {
    SCOPED_TRACE(rule.system);
    if (rule.reason.empty()) {
      // Two views of one decision: login_name_problem must find nothing and get_rhino_path must
      // build the path. Checking both keeps them from drifting apart.
      EXPECT_EQ(login_name_problem(c.login, rule.system), std::nullopt);
      // The separators on both sides show that the login became one whole, unaltered folder name:
      // ".alice" must appear as "/Users/.alice/" for Darwin.
      EXPECT_THAT(get_rhino_path(c.login, rule.system),
                  HasSubstr(rule.separator + "Users" + rule.separator + c.login + rule.separator));
    } else {
      // The message quotes the login as it was given, even where the reason spells the device in
      // capitals: "prn" stays in lower case between the quotes and PRN follows in the reason.
      EXPECT_THAT([&] { get_rhino_path(c.login, rule.system); },
                  ThrowsMessage<LoginNameError>(StrEq(
                      "login name \"" + c.login + "\" " + rule.reason +
                      "; refusing to build the host data folder from it")));
    }
  }
}

// Used for both systems, even for a backslash, which is an ordinary character in macOS file names.
const std::string kNotOneFolder = "is not a single folder name";
// Follows the offending character, which is shown in quotes when printable and as two hex digits
// when it is a control character: a tab becomes 0x09.
const std::string kNotInWindowsNames = "which Windows does not allow in folder names";
// Follows "ends in a dot, " or "ends in a space, ". The last character picks the wording, so
// "alice. " is reported for its space although a dot stands before it.
const std::string kDroppedByWindows =
    "which Windows drops from folder names (it would be another login's folder)";

// The device rule looks at the part before the first dot, in any case and without trailing spaces:
// "nul   .x" is NUL and "com9.tar.gz" is COM9, while "alice.con" and "  CON" pass. COM and LPT
// count with exactly one digit or a superscript one to three, so "lpt10" and "lpt01" pass. Control
// characters end at 0x1f, which leaves 0x7f allowed. "\x01" and "a" are separate literals because
// a hex escape takes in every hex digit that follows: written together they would be the single
// character 0x1a.
INSTANTIATE_TEST_SUITE_P(
    Names, LoginNameRule,
    ::testing::Values(
        // Names of one folder on both systems.
        LoginRuleCase{"plain", "alice", "", ""},
        LoginRuleCase{"non_ascii", "zo\xc3\xab", "", ""},
        LoginRuleCase{"inner_dot", "j.doe", "", ""},
        LoginRuleCase{"leading_dot", ".alice", "", ""},
        LoginRuleCase{"leading_space", " alice", "", ""},
        LoginRuleCase{"delete_is_no_control_character", "al\x7f" "ice", "", ""},
        LoginRuleCase{"device_name_inside", "console", "", ""},
        LoginRuleCase{"device_name_after_the_dot", "alice.con", "", ""},
        LoginRuleCase{"port_zero_then_letter", "COM0x", "", ""},
        LoginRuleCase{"port_zero_then_digit", "lpt01", "", ""},
        LoginRuleCase{"port_ten", "lpt10", "", ""},
        LoginRuleCase{"com_port_ten", "COM10.txt", "", ""},
        LoginRuleCase{"port_without_number", "COM", "", ""},
        LoginRuleCase{"device_name_with_a_hyphen", "con-x", "", ""},
        LoginRuleCase{"console_input_without_dollar", "CONIN", "", ""},
        LoginRuleCase{"console_output_without_dollar", "conout", "", ""},
        LoginRuleCase{"port_with_superscript_four", "COM\xe2\x81\xb4", "", ""},
        LoginRuleCase{"port_with_superscript_after_digit", "LPT1\xc2\xb9", "", ""},
        LoginRuleCase{"spaces_then_device", "  CON", "", ""},
        // Not one folder anywhere.
        LoginRuleCase{"empty", "", kNotOneFolder, kNotOneFolder},
        LoginRuleCase{"dot", ".", kNotOneFolder, kNotOneFolder},
        LoginRuleCase{"dot_dot", "..", kNotOneFolder, kNotOneFolder},
        LoginRuleCase{"parent_then_name", "../bob", kNotOneFolder, kNotOneFolder},
        LoginRuleCase{"slash", "a/b", kNotOneFolder, kNotOneFolder},
        LoginRuleCase{"backslash", "a\\b", kNotOneFolder, kNotOneFolder},
        LoginRuleCase{"root", "/", kNotOneFolder, kNotOneFolder},
        // What Windows would change: the trailing dot or space goes.
        LoginRuleCase{"trailing_dot", "alice.", "", "ends in a dot, " + kDroppedByWindows},
        LoginRuleCase{"three_dots", "...", "", "ends in a dot, " + kDroppedByWindows},
        LoginRuleCase{"trailing_space", "alice ", "", "ends in a space, " + kDroppedByWindows},
        LoginRuleCase{"dot_then_space", "alice. ", "", "ends in a space, " + kDroppedByWindows},
        // What Windows refuses in a name.
        LoginRuleCase{"less_than", "a<b", "", "holds '<', " + kNotInWindowsNames},
        LoginRuleCase{"greater_than", "a>b", "", "holds '>', " + kNotInWindowsNames},
        LoginRuleCase{"colon", "a:b", "", "holds ':', " + kNotInWindowsNames},
        LoginRuleCase{"double_quote", "a\"b", "", "holds '\"', " + kNotInWindowsNames},
        LoginRuleCase{"bar", "a|b", "", "holds '|', " + kNotInWindowsNames},
        LoginRuleCase{"question_mark", "a?b", "", "holds '?', " + kNotInWindowsNames},
        LoginRuleCase{"star", "a*b", "", "holds '*', " + kNotInWindowsNames},
        LoginRuleCase{"tab", "a\tb", "", "holds the control character 0x09, " + kNotInWindowsNames},
        LoginRuleCase{"first_control", "\x01" "a", "",
                      "holds the control character 0x01, " + kNotInWindowsNames},
        LoginRuleCase{"last_control", "a\x1f", "",
                      "holds the control character 0x1f, " + kNotInWindowsNames},
        // Device names, in any case, alone or before a dot.
        LoginRuleCase{"con", "CON", "", "is reserved on Windows: CON names a device, not a folder"},
        LoginRuleCase{"prn_lower", "prn", "",
                      "is reserved on Windows: PRN names a device, not a folder"},
        LoginRuleCase{"aux_mixed", "aUx", "",
                      "is reserved on Windows: AUX names a device, not a folder"},
        LoginRuleCase{"nul_with_extension", "nul.txt", "",
                      "is reserved on Windows: NUL before a dot names a device, not a folder"},
        LoginRuleCase{"com0", "COM0", "",
                      "is reserved on Windows: COM0 names a device, not a folder"},
        LoginRuleCase{"lpt0_lower_with_extension", "lpt0.alice", "",
                      "is reserved on Windows: LPT0 before a dot names a device, not a folder"},
        LoginRuleCase{"com0_space_dot", "Com0 .x", "",
                      "is reserved on Windows: COM0 before spaces and a dot names a device, not a "
                      "folder"},
        LoginRuleCase{"com1", "COM1", "",
                      "is reserved on Windows: COM1 names a device, not a folder"},
        LoginRuleCase{"com9_with_extensions", "com9.tar.gz", "",
                      "is reserved on Windows: COM9 before a dot names a device, not a folder"},
        LoginRuleCase{"lpt1", "Lpt1", "",
                      "is reserved on Windows: LPT1 names a device, not a folder"},
        LoginRuleCase{"lpt9_with_extension", "LPT9.alice", "",
                      "is reserved on Windows: LPT9 before a dot names a device, not a folder"},
        // Windows drops the spaces before the dot, so these are devices too.
        LoginRuleCase{"con_space_dot", "CON .txt", "",
                      "is reserved on Windows: CON before spaces and a dot names a device, not a "
                      "folder"},
        LoginRuleCase{"nul_spaces_dot", "nul   .x", "",
                      "is reserved on Windows: NUL before spaces and a dot names a device, not a "
                      "folder"},
        LoginRuleCase{"com3_space_dot", "com3 .alice", "",
                      "is reserved on Windows: COM3 before spaces and a dot names a device, not a "
                      "folder"},
        // The console's own devices.
        LoginRuleCase{"conin", "CONIN$", "",
                      "is reserved on Windows: CONIN$ names a device, not a folder"},
        LoginRuleCase{"conout_lower_with_extension", "conout$.log", "",
                      "is reserved on Windows: CONOUT$ before a dot names a device, not a folder"},
        LoginRuleCase{"conout_space_dot", "CONOUT$ .log", "",
                      "is reserved on Windows: CONOUT$ before spaces and a dot names a device, "
                      "not a folder"},
        // Ports numbered with a superscript one, two or three.
        LoginRuleCase{"com_superscript_one", "COM\xc2\xb9", "",
                      "is reserved on Windows: COM\xc2\xb9 names a device, not a folder"},
        LoginRuleCase{"lpt_superscript_two_lower", "lpt\xc2\xb2", "",
                      "is reserved on Windows: LPT\xc2\xb2 names a device, not a folder"},
        LoginRuleCase{"com_superscript_three_with_extension", "Com\xc2\xb3.txt", "",
                      "is reserved on Windows: COM\xc2\xb3 before a dot names a device, not a "
                      "folder"}),
    [](const auto& instance) { return std::string(instance.param.label); });

}  // namespace
}  // namespace nimbrel
