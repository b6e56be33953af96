// Plug-in installation: the folder tree, the files' bytes, the identifier and
// what a failure leaves behind.
#include "install.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>
#include <stdexcept>
#include <system_error>

#include "command_script.hpp"
#include "test_support.hpp"

#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace nimbrel {
namespace {
namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using testing::read_bytes;
using testing::TempDir;
using testing::ThrowsSystemError;
using testing::tree;

const std::string kWeatherFiles = R"({"TMY": "tmy", "AMY": "amy", "FTMY": "ftmy"})";
const std::string kFileTypes = R"({"EPW": "epw", "CSV": "csv", "JSON": "json"})";
const std::string kYearRanges = R"({"TMY": [1979, 2023], "AMY": [1979, 2023], "FTMY": [2050, 2070]})";
const std::regex kPluginFolderName(
    R"(Nimbrel4Rhino \(([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\))");

// The command script as it stands in the source tree.
std::string script_file() { return read_bytes(fs::u8path(NIMBREL_COMMAND_SCRIPT_FILE)); }

// `text` with every line feed written as CR LF (the script holds no CR).
std::string crlf(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Relative path of the plug-ins folder in a version folder: the same on both
// systems, where the host reads script plug-ins.
const std::string kPluginsFolder = "Plug-ins/PythonPlugIns/";

// The complete tree of one installation below the version folder.
std::vector<std::string> expected_tree(const std::string& plugin) {
  const std::string root = kPluginsFolder + plugin + "/";
  std::vector<std::string> entries = {"Plug-ins/",
                                      kPluginsFolder,
                                      root,
                                      root + "dev/",
                                      root + "dev/Nimbrel4Rhino_cmd.py",
                                      root + "dev/inputs/",
                                      root + "dev/inputs/filetype_map.json",
                                      root + "dev/inputs/weather_files.json",
                                      root + "dev/inputs/year_ranges.json"};
  std::sort(entries.begin(), entries.end());
  return entries;
}

class Installation : public ::testing::TestWithParam<std::string> {
 protected:
  std::string system() const { return GetParam(); }
  fs::path version_folder() const { return temp_.path() / "Rhinoceros" / "8.0"; }
  std::string host_data_folder() const { return temp_.text("Rhinoceros"); }

  void SetUp() override { fs::create_directories(version_folder()); }

  // Checks that `plugin` is a complete installation and returns its folder name.
  std::string check_complete(const std::string& plugin) {
    const fs::path folder = fs::u8path(plugin);
    EXPECT_EQ(folder.parent_path(),
              (version_folder() / fs::u8path(kPluginsFolder)).parent_path())
        << plugin;
    const std::string name = folder.filename().u8string();
    EXPECT_TRUE(std::regex_match(name, kPluginFolderName)) << name;
    const fs::path dev = folder / "dev";
    const std::string script = script_file();
    EXPECT_EQ(read_bytes(dev / "Nimbrel4Rhino_cmd.py"),
              system() == "Windows" ? crlf(script) : script);
    EXPECT_EQ(read_bytes(dev / "inputs" / "weather_files.json"), kWeatherFiles);
    EXPECT_EQ(read_bytes(dev / "inputs" / "filetype_map.json"), kFileTypes);
    EXPECT_EQ(read_bytes(dev / "inputs" / "year_ranges.json"), kYearRanges);
    return name;
  }

  TempDir temp_;
};

TEST_P(Installation, LaysOutTheWholeTreeWithItsFilesByteForByte) {
  const std::string plugin = install_plugin(system(), host_data_folder(), "8.0");
  const std::string name = check_complete(plugin);
  EXPECT_EQ(tree(version_folder()), expected_tree(name));
}

TEST_P(Installation, TwoRunsGiveTwoCompleteFoldersWithDifferentIdentifiers) {
  const std::string first = install_plugin(system(), host_data_folder(), "8.0");
  const std::string second = install_plugin(system(), host_data_folder(), "8.0");
  EXPECT_NE(check_complete(first), check_complete(second));
  EXPECT_EQ(fs::u8path(first).parent_path(), fs::u8path(second).parent_path());
}

TEST_P(Installation, AnExistingPlugInFolderIsNeverWrittenInto) {
  const std::string id = "0123abcd-0000-4000-8000-000000000000";
  const std::string first = install_plugin_as(system(), host_data_folder(), "8.0", id);
  const fs::path marker = fs::u8path(first) / "dev" / "inputs" / "weather_files.json";
  testing::write_bytes(marker, "edited by the user");
  EXPECT_THAT([&] { install_plugin_as(system(), host_data_folder(), "8.0", id); },
              ThrowsSystemError(std::errc::file_exists,
                                "cannot create plug-in folder \"" + first + "\""));
  EXPECT_EQ(read_bytes(marker), "edited by the user");
}

// A plain file stands where "Plug-ins" or "PythonPlugIns" should be: nothing
// can go below it, and nothing else is made.
TEST_P(Installation, PlainFileWhereAPlugInsFolderGoesFailsNamingItAndCreatesNothing) {
  const fs::path plug_ins = version_folder() / "Plug-ins";
  for (const fs::path& blocker : {plug_ins, plug_ins / "PythonPlugIns"}) {
    SCOPED_TRACE(blocker.u8string());
    fs::remove_all(plug_ins);
    fs::create_directories(blocker.parent_path());
    testing::write_bytes(blocker, "in the way");
    EXPECT_THAT([&] { install_plugin(system(), host_data_folder(), "8.0"); },
                ThrowsSystemError(std::errc::not_a_directory,
                                  "cannot create folder \"" + blocker.u8string()));
    const std::vector<std::string> left =
        blocker == plug_ins ? std::vector<std::string>{"Plug-ins"}
                            : std::vector<std::string>{"Plug-ins/", "Plug-ins/PythonPlugIns"};
    EXPECT_EQ(tree(version_folder()), left);
    EXPECT_EQ(read_bytes(blocker), "in the way");
  }
}

// Whatever was made before a failing table write stays as it is; the table
// itself leaves nothing.
TEST_P(Installation, FailingTableWriteLeavesDevTheScriptAndInputs) {
  // A folder stands where the first table goes, so the real write's rename fails.
  const auto blocked_tables = [](const std::string& path, const std::string& content,
                                 const std::string& system) {
    if (fs::u8path(path).extension() == ".json") fs::create_directory(fs::u8path(path));
    create_file(path, content, system);
  };
  const std::string id = "0123abcd-0000-4000-8000-000000000000";
  EXPECT_THAT([&] { install_plugin_as(system(), host_data_folder(), "8.0", id, blocked_tables); },
              ThrowsMessage<std::system_error>(AllOf(HasSubstr("cannot write file \""),
                                                     HasSubstr("weather_files.json\": "))));
  const std::string root = kPluginsFolder + "Nimbrel4Rhino (" + id + ")/";
  std::vector<std::string> expected = {"Plug-ins/", kPluginsFolder, root, root + "dev/",
                                       root + "dev/Nimbrel4Rhino_cmd.py", root + "dev/inputs/",
                                       root + "dev/inputs/weather_files.json/"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(tree(version_folder()), expected);
  EXPECT_FALSE(read_bytes(version_folder() / fs::u8path(root) / "dev" / "Nimbrel4Rhino_cmd.py").empty());
}

INSTANTIATE_TEST_SUITE_P(Systems, Installation, ::testing::Values("Darwin", "Windows"),
                         [](const auto& instance) { return instance.param; });

TEST(InstallationErrors, OtherSystemsAreRefusedBeforeAnythingIsCreated) {
  TempDir temp;
  EXPECT_THAT([&] { install_plugin("Linux", temp.text(), "8.0"); },
              ThrowsMessage<std::invalid_argument>(StrEq("Unsupported OS: Linux")));
  EXPECT_TRUE(tree(temp.path()).empty());
}

TEST(CommandScript, EmbeddedBytesAreTheSourceFile) {
  const std::string file = script_file();
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(std::string(command_script()), file);
}

// ---- identifier ----------------------------------------------------------------

TEST(PluginIdentifier, RandomVersion4TextAndNewEachTime) {
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_plugin_identifier();
    EXPECT_TRUE(std::regex_match(id, uuid_v4)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(PluginIdentifier, VersionAndVariantBitsAreForced) {
  std::array<std::uint8_t, 16> zeros{};
  std::array<std::uint8_t, 16> ones{};
  ones.fill(0xff);
  std::array<std::uint8_t, 16> counting{};
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(format_uuid_v4(zeros), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(format_uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(format_uuid_v4(counting), "00112233-4455-4677-8899-aabbccddeeff");
}

// ---- tables ------------------------------------------------------------------------

TEST(InputTables, ThreeFilesInWritingOrderByteForByte) {
  const std::vector<InputTable> tables = input_tables();
  ASSERT_EQ(tables.size(), 3u);
  EXPECT_EQ(tables[0].file_name, "weather_files.json");
  EXPECT_EQ(tables[0].text, kWeatherFiles);
  EXPECT_EQ(tables[1].file_name, "filetype_map.json");
  EXPECT_EQ(tables[1].text, kFileTypes);
  EXPECT_EQ(tables[2].file_name, "year_ranges.json");
  EXPECT_EQ(tables[2].text, kYearRanges);
}

TEST(InputTables, JsonStringsEscapeQuotesBackslashesAndControls) {
  EXPECT_EQ(json_string("TMY"), "\"TMY\"");
  EXPECT_EQ(json_string("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(json_string(std::string("\n\x01\x1f", 3)), "\"\\u000a\\u0001\\u001f\"");
  EXPECT_EQ(json_string("S\xc3\xa3o"), "\"S\xc3\xa3o\"");
}

// ---- files and folders -------------------------------------------------------------

struct FileCase {
  const char* label;
  std::string system;
  std::string content;
  std::string expected;
};

void PrintTo(const FileCase& c, std::ostream* out) { *out << c.label; }

class CreateFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(CreateFile, WritesTheSystemsLineEndsOverAnyOldContent) {
  TempDir temp;
  const fs::path file = temp.path() / "out.txt";
  testing::write_bytes(file, std::string(100, 'x'));  // longer than any new content
  create_file(file.u8string(), GetParam().content, GetParam().system);
  EXPECT_EQ(read_bytes(file), GetParam().expected);
  EXPECT_EQ(tree(temp.path()), std::vector<std::string>{"out.txt"});  // no temporary file left
  // The file is closed: Windows refuses to remove an open file.
  std::error_code error;
  EXPECT_TRUE(fs::remove(file, error)) << error.message();
}

INSTANTIATE_TEST_SUITE_P(
    LineEnds, CreateFile,
    ::testing::Values(
        FileCase{"darwin_keeps_lf", "Darwin", "a\nb\n", "a\nb\n"},
        FileCase{"windows_writes_crlf", "Windows", "a\nb\n", "a\r\nb\r\n"},
        FileCase{"windows_blank_lines", "Windows", "\n\n", "\r\n\r\n"},
        FileCase{"windows_keeps_existing_crlf", "Windows", "a\r\nb\n", "a\r\nb\r\n"},
        FileCase{"windows_lone_cr_untouched", "Windows", "a\rb", "a\rb"},
        FileCase{"no_line_feed_same_bytes", "Windows", kWeatherFiles, kWeatherFiles},
        FileCase{"empty_content_empties_the_file", "Darwin", "", ""},
        FileCase{"utf8_bytes_as_given", "Darwin", "S\xc3\xa3o\n", "S\xc3\xa3o\n"}),
    [](const auto& instance) { return std::string(instance.param.label); });

// The temporary file cannot be made (no folder), or cannot take its name (a
// folder has it): the failure names the file, and nothing is left behind.
TEST(CreateFileErrors, FailuresNameTheFileAndLeaveNothingBehind) {
  TempDir temp;
  fs::create_directory(temp.path() / "folder");
  testing::write_bytes(temp.path() / "folder" / "kept", "kept");
#ifdef _WIN32
  const std::errc folder_in_the_way = std::errc::permission_denied;
#else
  const std::errc folder_in_the_way = std::errc::is_a_directory;
#endif
  const std::pair<std::string, std::errc> cases[] = {
      {"folder", folder_in_the_way},
      {"missing/out.txt", std::errc::no_such_file_or_directory}};
  for (const auto& [relative, reason] : cases) {
    SCOPED_TRACE(relative);
    const std::string path = temp.text(relative);
    EXPECT_THAT([&] { create_file(path, "text\n", "Darwin"); },
                ThrowsSystemError(reason, "cannot write file \"" + path + "\": "));
  }
  EXPECT_EQ(tree(temp.path()), (std::vector<std::string>{"folder/", "folder/kept"}));
  EXPECT_EQ(read_bytes(temp.path() / "folder" / "kept"), "kept");
}

#ifdef __linux__
// Runs `body` in a child process with a mount namespace of its own, in which a
// tmpfs of `size` (mount's "size=" text) covers `folder`; returns what `body`
// returned, or a line starting "cannot" when the file system cannot be made.
std::string in_small_file_system(const fs::path& folder, const std::string& size,
                                 const std::function<std::string()>& body) {
  int ends[2];
  if (pipe(ends) != 0) return "cannot make a pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    std::string result;
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
      result = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    } else {
      result = body();
    }
    for (std::size_t sent = 0; sent < result.size();) {
      const ssize_t count = write(ends[1], result.data() + sent, result.size() - sent);
      if (count <= 0) break;
      sent += static_cast<std::size_t>(count);
    }
    _exit(0);
  }
  close(ends[1]);
  std::string result;
  char buffer[4096];
  for (ssize_t count; (count = read(ends[0], buffer, sizeof buffer)) > 0;) {
    result.append(buffer, static_cast<std::size_t>(count));
  }
  close(ends[0]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return "cannot run the child process";
  }
  return result;
}

// Every entry of `folder` with its size, and the message of what `action` threw.
std::string outcome(const fs::path& folder, const std::function<void()>& action) {
  std::string text;
  try {
    action();
    text = "no failure";
  } catch (const std::system_error& error) {
    text = error.what();
  }
  for (const std::string& entry : tree(folder)) {
    text += "\n" + entry + " " + std::to_string(fs::file_size(folder / entry));
  }
  return text;
}

// A disk that fills up part-way: the write fails with the system's reason,
// and neither a cut file nor the temporary one is left; a file already
// standing under the name keeps what it held.
TEST(CreateFileErrors, FullDiskLeavesNoCutFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  TempDir temp;
  const std::string big(40000, 'x');  // more than the 16 KiB file system holds
  const std::string result = in_small_file_system(temp.path(), "16k", [&] {
    testing::write_bytes(temp.path() / "kept.py", "old\n");
    return outcome(temp.path(), [&] { create_file(temp.text("new.py"), big, "Darwin"); }) + "\n" +
           outcome(temp.path(), [&] { create_file(temp.text("kept.py"), big, "Darwin"); }) + "\n" +
           read_bytes(temp.path() / "kept.py");
  });
  EXPECT_EQ(result, "cannot write file \"" + temp.text("new.py") +
                        "\": No space left on device\nkept.py 4\n"
                        "cannot write file \"" + temp.text("kept.py") +
                        "\": No space left on device\nkept.py 4\nold\n");
  // Its twin: a file that fits is written whole.
  const std::string fits = in_small_file_system(temp.path(), "16k", [&] {
    return outcome(temp.path(),
                   [&] { create_file(temp.text("new.py"), big.substr(0, 8000), "Darwin"); });
  });
  EXPECT_EQ(fits, "no failure\nnew.py 8000");
  EXPECT_TRUE(tree(temp.path()).empty());  // the file system went with its namespace
}
#endif

TEST(CreateDirectory, CreatesMissingParentsAndAcceptsAnExistingFolder) {
  TempDir temp;
  const fs::path deep = temp.path() / "a" / "b c" / "d";
  create_directory(deep.u8string());
  EXPECT_TRUE(fs::is_directory(deep));
  testing::write_bytes(deep / "kept", "kept");
  EXPECT_NO_THROW(create_directory(deep.u8string()));
  EXPECT_EQ(read_bytes(deep / "kept"), "kept");
}

class CreateDirectoryForms : public ::testing::TestWithParam<std::string> {};

// Doubled separators and separators at the end name the same folder, missing or there.
TEST_P(CreateDirectoryForms, NameTheSameFolders) {
  TempDir temp;
  const std::string path = temp.text() + GetParam();
  create_directory(path);
  EXPECT_NO_THROW(create_directory(path));
  EXPECT_EQ(tree(temp.path()), (std::vector<std::string>{"a/", "a/b/"}));
}

// Below a temporary folder; every form names the folders a and a/b.
const std::vector<std::string> kFolderForms = {
    "/a/b", "/a/b/", "//a//b", "/a/b//",
#ifdef _WIN32
    "\\a\\b", "\\a\\b\\", "\\a/b\\", "/a\\\\b/",
#endif
};

INSTANTIATE_TEST_SUITE_P(Separators, CreateDirectoryForms, ::testing::ValuesIn(kFolderForms));

TEST(CreateDirectory, AFileAnywhereOnThePathIsAnErrorNamingThePath) {
  TempDir temp;
  testing::write_bytes(temp.path() / "file", "");
  for (const std::string relative : {"file", "file/below"}) {
    SCOPED_TRACE(relative);
    const std::string path = temp.text(relative);
    EXPECT_THAT([&] { create_directory(path); },
                ThrowsSystemError(std::errc::not_a_directory,
                                  "cannot create folder \"" + path + "\""));
  }
  EXPECT_EQ(tree(temp.path()), std::vector<std::string>{"file"});
}

}  // namespace
}  // namespace nimbrel
