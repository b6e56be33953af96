// The `setup` program itself, run as a user runs it: no arguments, its
// output captured, its effects checked on disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "test_support.hpp"

#ifndef _WIN32
#include <sys/utsname.h>
#include <unistd.h>
#endif

namespace nimbrel {
namespace {
namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::tree;

const fs::path kSetup = fs::u8path(NIMBREL_SETUP_PROGRAM);

#ifdef _WIN32

// Lines of the Windows console streams end in CR LF.
const std::string kEndOfLine = "\r\n";

class SetupProgram : public ::testing::Test {
 protected:
  testing::ProcessResult run_setup() { return testing::run_program(kSetup, cwd_.path(), capture_.path()); }

  fs::path plugins_folder() const {
    return user_.host_data_folder() / "8.0" / "Plug-ins" / "PythonPlugIns";
  }

  // Names of the plug-in folders in 8.0's "Plug-ins\PythonPlugIns".
  std::vector<std::string> plugin_folders() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(plugins_folder())) {
      names.push_back(entry.path().filename().u8string());
    }
    return names;
  }

  // Checks one complete plug-in folder below 8.0\Plug-ins\PythonPlugIns.
  void check_plugin(const std::string& name) {
    static const std::regex pattern(
        R"(Nimbrel4Rhino \([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\))");
    EXPECT_TRUE(std::regex_match(name, pattern)) << name;
    const fs::path dev = plugins_folder() / fs::u8path(name) / "dev";
    const std::string script = read_bytes(dev / "Nimbrel4Rhino_cmd.py");
    std::string expected_script;
    for (const char c : read_bytes(fs::u8path(NIMBREL_COMMAND_SCRIPT_FILE))) {
      if (c == '\n') expected_script += '\r';
      expected_script += c;
    }
    EXPECT_EQ(script, expected_script);
    EXPECT_EQ(read_bytes(dev / "inputs" / "weather_files.json"),
              R"({"TMY": "tmy", "AMY": "amy", "FTMY": "ftmy"})");
    EXPECT_EQ(read_bytes(dev / "inputs" / "filetype_map.json"),
              R"({"EPW": "epw", "CSV": "csv", "JSON": "json"})");
    EXPECT_EQ(read_bytes(dev / "inputs" / "year_ranges.json"),
              R"({"TMY": [1979, 2023], "AMY": [1979, 2023], "FTMY": [2050, 2070]})");
    EXPECT_EQ(tree(dev).size(), 5u);
  }

  testing::TestUser user_;
  TempDir cwd_;
  TempDir capture_;
};

TEST_F(SetupProgram, InstallsUnderTheHighestVersionQuietly) {
  fs::create_directories(user_.host_data_folder() / "7.0");
  fs::create_directories(user_.host_data_folder() / "8.0");
  const testing::ProcessResult result = run_setup();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  const std::vector<std::string> plugins = plugin_folders();
  ASSERT_EQ(plugins.size(), 1u);
  check_plugin(plugins[0]);
  EXPECT_TRUE(fs::is_empty(user_.host_data_folder() / "7.0"));
  EXPECT_TRUE(fs::is_empty(cwd_.path()));
  // Where the host reads script plug-ins, and nowhere else.
  EXPECT_EQ(tree(user_.host_data_folder() / "8.0" / "Plug-ins").size(), 8u);
}

TEST_F(SetupProgram, TwoRunsGiveTwoFolders) {
  fs::create_directories(user_.host_data_folder() / "8.0");
  EXPECT_EQ(run_setup().status, 0);
  EXPECT_EQ(run_setup().status, 0);
  const std::vector<std::string> plugins = plugin_folders();
  ASSERT_EQ(plugins.size(), 2u);
  EXPECT_NE(plugins[0], plugins[1]);
  check_plugin(plugins[0]);
  check_plugin(plugins[1]);
}

// The two failures that starting the host once mends: each line keeps the
// message, names the folder searched and says what to do.
TEST_F(SetupProgram, NoVersionFolderFailsNamingTheFolderAndTheNextStep) {
  fs::create_directories(user_.host_data_folder() / "MacPlugIns");
  const testing::ProcessResult result = run_setup();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "setup: No Rhinoceros version directories found. Searched \"" +
                            user_.host_data_folder().u8string() +
                            "\" for a folder named like 8.0. Next: start Rhinoceros once, then "
                            "run setup again." +
                            kEndOfLine);
  EXPECT_EQ(tree(user_.host_data_folder()), std::vector<std::string>{"MacPlugIns/"});
}

TEST_F(SetupProgram, MissingHostFolderFailsNamingItAndTheNextStep) {
  const testing::ProcessResult result = run_setup();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, ::testing::StartsWith("setup: cannot list folder \"" +
                                                user_.host_data_folder().u8string() + "\": "));
  EXPECT_THAT(result.err, ::testing::EndsWith(". Rhinoceros makes this folder when it first "
                                              "starts. Next: start Rhinoceros once, then run "
                                              "setup again." +
                                              kEndOfLine));
  EXPECT_FALSE(fs::exists(user_.host_data_folder()));
}

TEST_F(SetupProgram, PlainFilePlugInsFailsNamingIt) {
  fs::create_directories(user_.host_data_folder() / "8.0");
  const fs::path blocker = user_.host_data_folder() / "8.0" / "Plug-ins";
  testing::write_bytes(blocker, "");
  const testing::ProcessResult result = run_setup();
  EXPECT_EQ(result.status, 1);
  // The folder named is the plug-ins folder below the file in the way.
  EXPECT_EQ(result.err.rfind("setup: cannot create folder \"" + blocker.u8string() +
                                 "\\PythonPlugIns\": ",
                             0),
            0u)
      << result.err;
  EXPECT_EQ(tree(user_.host_data_folder()), (std::vector<std::string>{"8.0/", "8.0/Plug-ins"}));
}

// A user whose name is not ASCII gets the plug-in in their own folder.
TEST(SetupProgramNames, NonAsciiLoginName) {
  testing::TestUser user("Zo\xc3\xab-");
  TempDir cwd;
  TempDir capture;
  fs::create_directories(user.host_data_folder() / "8.0");
  const testing::ProcessResult result = testing::run_program(kSetup, cwd.path(), capture.path());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(tree(user.host_data_folder() / "8.0").size(), 9u);
}

// setup.exe run for login names that Windows would change or refuse, with
// alice's host data folder holding a version folder: Windows drops a trailing
// dot or space, so taking "alice." as a folder name would install into
// alice's folder and succeed. Each run must end before anything on drive C
// changes. (Runs alone: see tests/setup/CMakeLists.txt.)
struct RefusedLoginCase {
  const char* label;
  std::string login;
  std::string shown;   // the login as the failure line writes it
  std::string reason;  // part of what it says after the login
};

void PrintTo(const RefusedLoginCase& c, std::ostream* out) { *out << c.label; }

// alice's host data folder with an empty version folder 8.0, removed afterwards.
class AliceOnDriveC : public ::testing::Test {
 protected:
  static fs::path alice_folder() { return "C:\\Users\\alice"; }
  static fs::path alice_version_folder() {
    return alice_folder() / "AppData" / "Roaming" / "McNeel" / "Rhinoceros" / "8.0";
  }

  void SetUp() override {
    ASSERT_FALSE(fs::exists(alice_folder()))
        << alice_folder().u8string() << " is there already; the test will not touch it";
    fs::create_directories(alice_version_folder());
    prepared_ = true;
  }
  void TearDown() override {
    std::error_code ignored;
    if (prepared_) fs::remove_all(alice_folder(), ignored);
  }

  testing::ProcessResult run_setup_as(const std::string& login) {
    testing::EnvironmentGuard environment;
    environment.set("LOGNAME", login);
    return testing::run_program(kSetup, cwd_.path(), capture_.path());
  }

  bool prepared_ = false;
  // On drive Z (the build folder), so that only setup could change drive C.
  TempDir cwd_{fs::current_path()};
  TempDir capture_{fs::current_path()};
};

class RefusedLoginOnDriveC : public AliceOnDriveC,
                             public ::testing::WithParamInterface<RefusedLoginCase> {};

TEST_P(RefusedLoginOnDriveC, EndsTheRunWithTheNameAndWhy) {
  const std::vector<std::string> before = testing::snapshot("C:\\");
  const testing::ProcessResult result = run_setup_as(GetParam().login);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, ::testing::StartsWith("setup: login name \"" + GetParam().shown + "\" " +
                                                GetParam().reason));
  EXPECT_THAT(result.err, ::testing::EndsWith(kEndOfLine));
  EXPECT_THAT(testing::changes(before, testing::snapshot("C:\\")), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Names, RefusedLoginOnDriveC,
    ::testing::Values(
        RefusedLoginCase{"trailing_dot", "alice.", "alice.", "ends in a dot"},
        RefusedLoginCase{"trailing_space", "alice ", "alice ", "ends in a space"},
        RefusedLoginCase{"dot_then_space", "alice. ", "alice. ", "ends in a space"},
        RefusedLoginCase{"colon", "alice:", "alice:", "holds ':'"},
        RefusedLoginCase{"star", "ali*", "ali*", "holds '*'"},
        RefusedLoginCase{"control_character", "ali\tce", "ali\\x09ce",
                         "holds the control character 0x09"},
        RefusedLoginCase{"device", "CON", "CON", "is reserved on Windows: CON names a device"},
        RefusedLoginCase{"device_with_extension", "nul.txt", "nul.txt",
                         "is reserved on Windows: NUL before a dot"},
        RefusedLoginCase{"numbered_port", "com1", "com1", "is reserved on Windows: COM1"},
        RefusedLoginCase{"port_zero", "LPT0", "LPT0", "is reserved on Windows: LPT0"},
        RefusedLoginCase{"device_spaces_dot", "CON .txt", "CON .txt",
                         "is reserved on Windows: CON before spaces and a dot"},
        RefusedLoginCase{"console_input", "conin$", "conin$", "is reserved on Windows: CONIN$"},
        RefusedLoginCase{"console_output", "CONOUT$", "CONOUT$",
                         "is reserved on Windows: CONOUT$"},
        RefusedLoginCase{"superscript_port", "COM\xc2\xb9", "COM\xc2\xb9",
                         "is reserved on Windows: COM\xc2\xb9"},
        RefusedLoginCase{"superscript_port_dot", "lpt\xc2\xb3.x", "lpt\xc2\xb3.x",
                         "is reserved on Windows: LPT\xc2\xb3 before a dot"},
        RefusedLoginCase{"not_one_folder", "..", "..", "is not a single folder name"}),
    [](const auto& instance) { return std::string(instance.param.label); });

// The refusals' twin: the prepared folder takes alice's own installation.
TEST_F(AliceOnDriveC, TakesAlicesOwnInstallation) {
  const testing::ProcessResult result = run_setup_as("alice");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(tree(alice_version_folder() / "Plug-ins" / "PythonPlugIns").size(), 7u);
}

// Twins of the device names that are names of folders like any other: each
// installs into its own host data folder.
class DeviceLikeLoginInstalls : public ::testing::TestWithParam<std::string> {};

TEST_P(DeviceLikeLoginInstalls, IntoItsOwnFolder) {
  const fs::path user_folder = fs::u8path("C:\\Users\\" + GetParam());
  ASSERT_FALSE(fs::exists(user_folder)) << user_folder.u8string() << " is there already";
  const fs::path version = user_folder / "AppData" / "Roaming" / "McNeel" / "Rhinoceros" / "8.0";
  fs::create_directories(version);
  testing::ProcessResult result;
  {
    testing::EnvironmentGuard environment;
    environment.set("LOGNAME", GetParam());
    TempDir capture{fs::current_path()};
    result = testing::run_program(kSetup, capture.path(), capture.path());
  }
  const std::vector<std::string> made = tree(version);
  std::error_code ignored;
  fs::remove_all(user_folder, ignored);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(made.size(), 9u) << ::testing::PrintToString(made);
}

INSTANTIATE_TEST_SUITE_P(Names, DeviceLikeLoginInstalls,
                         ::testing::Values("console", "con-x", "COM0x", "CONIN"));

#else

#ifdef NIMBREL_RUN_AS_DARWIN
// The native program run as on macOS: uname() says "Darwin" and /Users is a
// folder of the test's own (standin/run_as_darwin.sh; needs root).
class SetupAsDarwin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for the private /Users";
    fs::create_directories(host_data_folder());
  }
  fs::path host_data_folder() const {
    return users_.path() / "alice" / "Library" / "Application Support" / "McNeel" / "Rhinoceros";
  }
  testing::ProcessResult run_setup() {
    testing::EnvironmentGuard environment;
    environment.set("DARWIN_UNAME_SHIM", std::string(NIMBREL_DARWIN_UNAME_SHIM));
    return testing::run_program(NIMBREL_RUN_AS_DARWIN, capture_.path(), capture_.path(),
                                {"alice", users_.text(), kSetup.u8string()});
  }
  TempDir users_;
  TempDir capture_;
};

TEST_F(SetupAsDarwin, InstallsUnderPythonPlugInsWithBareLineFeeds) {
  fs::create_directory(host_data_folder() / "7.0");
  fs::create_directory(host_data_folder() / "8.0");
  const testing::ProcessResult result = run_setup();
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  const fs::path plugins = host_data_folder() / "8.0" / "Plug-ins" / "PythonPlugIns";
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(plugins)) folders.push_back(entry.path());
  ASSERT_EQ(folders.size(), 1u);
  const fs::path dev = folders[0] / "dev";
  EXPECT_EQ(read_bytes(dev / "Nimbrel4Rhino_cmd.py"),
            read_bytes(fs::u8path(NIMBREL_COMMAND_SCRIPT_FILE)));
  EXPECT_EQ(read_bytes(dev / "inputs" / "year_ranges.json"),
            R"({"TMY": [1979, 2023], "AMY": [1979, 2023], "FTMY": [2050, 2070]})");
  EXPECT_EQ(tree(folders[0]).size(), 6u);
  EXPECT_TRUE(fs::is_empty(host_data_folder() / "7.0"));
}

// A disk with 16 KiB free over the version folder: the script does not fit.
// The run fails naming the script and the full disk, and leaves the folders
// it made but no file: no cut script, no temporary file. What is left is
// listed from inside the namespace, where the small disk is.
TEST_F(SetupAsDarwin, FullDiskLeavesTheFoldersButNoPartFile) {
  fs::create_directory(host_data_folder() / "8.0");
  const fs::path listing = capture_.path() / "left.txt";
  testing::EnvironmentGuard environment;
  environment.set("DARWIN_UNAME_SHIM", std::string(NIMBREL_DARWIN_UNAME_SHIM));
  const testing::ProcessResult result = testing::run_program(
      NIMBREL_RUN_AS_DARWIN, capture_.path(), capture_.path(),
      {"--small-disk", "alice/Library/Application Support/McNeel/Rhinoceros/8.0", "16k",
       "--list-after", listing.string(), "alice", users_.text(), kSetup.u8string()});
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(result.out, "");
  static const std::regex message(
      "setup: cannot write file \"/Users/alice/Library/Application Support/McNeel/Rhinoceros/8\\.0/"
      "Plug-ins/PythonPlugIns/Nimbrel4Rhino \\([-0-9a-f]{36}\\)/dev/Nimbrel4Rhino_cmd\\.py\": "
      "No space left on device\n");
  EXPECT_TRUE(std::regex_match(result.err, message)) << result.err;
  // Every entry under 8.0 as "<type> <path>", and every file among them.
  std::vector<std::string> left;
  std::vector<std::string> files;
  std::istringstream lines(read_bytes(listing));
  const std::string version = "alice/Library/Application Support/McNeel/Rhinoceros/8.0/";
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string type;
    std::string size;
    fields >> type >> size;
    std::string path;
    std::getline(fields >> std::ws, path);
    if (path.rfind(version, 0) != 0) continue;
    static const std::regex identifier("\\([-0-9a-f]{36}\\)");
    path = std::regex_replace(path.substr(version.size()), identifier, "(<id>)");
    left.push_back(type + " " + path);
    if (type != "d") files.push_back(line);
  }
  EXPECT_EQ(left, (std::vector<std::string>{
                      "d Plug-ins", "d Plug-ins/PythonPlugIns",
                      "d Plug-ins/PythonPlugIns/Nimbrel4Rhino (<id>)",
                      "d Plug-ins/PythonPlugIns/Nimbrel4Rhino (<id>)/dev"}));
  EXPECT_THAT(files, ::testing::IsEmpty());
  // The small disk went with the namespace; the real version folder is untouched.
  EXPECT_TRUE(fs::is_empty(host_data_folder() / "8.0"));
}

// The folder searched is the one on the Mac, as the user would open it.
TEST_F(SetupAsDarwin, NoVersionFolderFailsNamingTheFolderAndTheNextStep) {
  const testing::ProcessResult result = run_setup();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "setup: No Rhinoceros version directories found. Searched \"/Users/alice/Library/"
            "Application Support/McNeel/Rhinoceros\" for a folder named like 8.0. Next: start "
            "Rhinoceros once, then run setup again.\n");
  EXPECT_TRUE(fs::is_empty(host_data_folder()));
}

TEST_F(SetupAsDarwin, MissingHostFolderFailsNamingItAndTheNextStep) {
  fs::remove(host_data_folder());
  const testing::ProcessResult result = run_setup();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "setup: cannot list folder \"/Users/alice/Library/Application Support/McNeel/"
            "Rhinoceros\": No such file or directory. Rhinoceros makes this folder when it first "
            "starts. Next: start Rhinoceros once, then run setup again.\n");
  EXPECT_FALSE(fs::exists(host_data_folder()));
}
#endif

// The message, the system found (uname's name for it) and the two supported.
TEST(SetupProgram, ReportsUnsupportedOSOnThisSystemAndCreatesNothing) {
  TempDir home;
  TempDir capture;
  testing::EnvironmentGuard environment;
  environment.set("HOME", home.text());
  environment.set("LOGNAME", "alice");
  const testing::ProcessResult result = testing::run_program(kSetup, home.path(), capture.path());
  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "setup: Unsupported OS: " + std::string(names.sysname) +
                            ". setup runs on macOS and Windows only.\n");
  EXPECT_TRUE(tree(home.path()).empty());
}

#endif

}  // namespace
}  // namespace nimbrel
