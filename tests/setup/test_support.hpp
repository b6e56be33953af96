// Helpers shared by the installer's tests: temporary folders, environment
// changes that are undone, file and tree reading, and running a program.
#pragma once

#include <gmock/gmock.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace nimbrel::testing {

// A new, empty, uniquely named folder in `base` (by default the system's
// temporary folder), removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
  explicit TempDir(const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // UTF-8 text of path() / relative.
  std::string text(const std::string& relative = "") const;

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, removes) environment variables of this process and
// of programs it starts; restores every variable it touched when it goes.
class EnvironmentGuard {
 public:
  EnvironmentGuard() = default;
  ~EnvironmentGuard();
  EnvironmentGuard(const EnvironmentGuard&) = delete;
  EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Current value of an environment variable (UTF-8), nullopt when not set.
std::optional<std::string> get_environment(const std::string& name);

// Whole content of a file as bytes; fails the calling test when unreadable.
std::string read_bytes(const std::filesystem::path& file);

// Writes `bytes` to `file`, creating or emptying it.
void write_bytes(const std::filesystem::path& file, const std::string& bytes);

// Every entry below `root`, as generic relative paths ("a/b/"), folders
// marked with a trailing "/", sorted.
std::vector<std::string> tree(const std::filesystem::path& root);

// Every entry below `root` as one line each, sorted: generic relative path,
// then "folder" or the file's size, then its last write time. Entries that
// cannot be read are left out.
std::vector<std::string> snapshot(const std::filesystem::path& root);

// Lines only in `before` ("- ...") and only in `after` ("+ ..."), both sorted.
std::vector<std::string> changes(const std::vector<std::string>& before,
                                 const std::vector<std::string>& after);

// Matches a callable that throws std::system_error whose code equals
// `condition` and whose message holds `text`.
inline auto ThrowsSystemError(std::errc condition, const std::string& text) {
  return ::testing::Throws<std::system_error>(::testing::AllOf(
      ::testing::Property(&std::system_error::code, ::testing::Eq(condition)),
      ::testing::Property(&std::system_error::what, ::testing::HasSubstr(text))));
}

// Outcome of running a program: exit status and what it wrote.
struct ProcessResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `arguments` (none on Windows) in folder `cwd`, with this
// process's environment and an empty standard input; its output is captured
// through files in `capture_dir`, which should not be `cwd`.
ProcessResult run_program(const std::filesystem::path& program, const std::filesystem::path& cwd,
                          const std::filesystem::path& capture_dir,
                          const std::vector<std::string>& arguments = {});

// A fresh random lower-case hex text of `length` characters.
std::string random_hex(std::size_t length);

}  // namespace nimbrel::testing

#ifdef _WIN32
namespace nimbrel::testing {

// A login name of the test's own, made the current one through LOGNAME (the
// first variable the lookup reads), so that the host data folder lies in
// C:\Users\<name>, which is removed with everything in it when the object goes.
class TestUser {
 public:
  explicit TestUser(const std::string& prefix = "nimbrel-test-");
  ~TestUser();
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;
  const std::string& login() const { return login_; }
  // C:\Users\<login>\AppData\Roaming\McNeel\Rhinoceros
  std::filesystem::path host_data_folder() const;

 private:
  std::string login_;
  EnvironmentGuard environment_;
};

}  // namespace nimbrel::testing
#endif
