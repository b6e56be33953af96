/*
 * Gives tests folders, environment variables and login names of their own, runs programs, and
 * turns folder trees into sorted text that can be compared. TempDir and TestUser build their names
 * with random_hex, so parallel runs are unlikely to collide, and delete their folders in their
 * destructors. To see what an action did to a folder, take a snapshot before and after it and hand
 * both to changes, which depends on their sort order. The environment code and run_program have
 * one body for Windows and one for POSIX; on Windows, text is UTF-8 outside and UTF-16 at the
 * system calls.
 */
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace nimbrel::testing {
namespace fs = std::filesystem;

std::string random_hex(std::size_t length) {
  static std::random_device source;
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  // The device yields the full range of unsigned int, a multiple of 16, so the remainder favours
  // no digit.
  for (std::size_t i = 0; i < length; ++i) text += kHex[source() % 16];
  return text;
}

TempDir::TempDir(const fs::path& base) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = base / ("nimbrel-test-" + random_hex(12));
    std::error_code error;
    // The result is false both for a name already taken and for an error, so an existing folder is
    // not adopted and the next round draws a new name. A missing base fails all 100 rounds and
    // ends in the throw.
    if (fs::create_directory(candidate, error)) {
      // Resolves symbolic links, so that path() can match the path a program reports for the same
      // folder.
      path_ = fs::canonical(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder in " + base.u8string());
}

TempDir::~TempDir() {
  // The error_code form keeps remove_all from throwing file system errors out of a destructor;
  // what cannot be removed stays behind.
  std::error_code error;
  fs::remove_all(path_, error);
}

std::string TempDir::text(const std::string& relative) const {
  // Appending an empty path would add a trailing separator, "/tmp/x" becoming "/tmp/x/", hence the
  // separate case.
  return (relative.empty() ? path_ : path_ / fs::u8path(relative)).u8string();
}

#ifdef _WIN32
namespace {
std::wstring wide(const std::string& utf8) {
  // MultiByteToWideChar treats a length of 0 as an error, so empty text is answered here.
  if (utf8.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                       nullptr, 0);
  std::wstring text(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), size);
  return text;
}
std::string narrow(const std::wstring& text) {
  return fs::path(text).u8string();
}
}  // namespace

std::optional<std::string> get_environment(const std::string& name) {
  const std::wstring wide_name = wide(name);
  // A size of 0 is ambiguous, so the last error is cleared first; otherwise a stale
  // ERROR_ENVVAR_NOT_FOUND could make a set variable look missing.
  SetLastError(0);
  DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  size = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  // The first call counts the terminating null and the second does not: for "alice" they return 6
  // and 5, and this drops the extra character.
  value.resize(size);
  return narrow(value);
}

static void put_environment(const std::string& name, const std::optional<std::string>& value) {
  const std::wstring wide_name = wide(name);
  if (value) {
    const std::wstring wide_value = wide(*value);
    SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str());
  } else {
    // A null value removes the variable, whereas an empty string would leave it set but empty.
    SetEnvironmentVariableW(wide_name.c_str(), nullptr);
  }
}
#else
std::optional<std::string> get_environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  // Copied at once, since a later setenv or unsetenv may invalidate the pointer from getenv.
  return std::string(value);
}

static void put_environment(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}
#endif

void EnvironmentGuard::set(const std::string& name, const std::optional<std::string>& value) {
  const bool seen = std::any_of(saved_.begin(), saved_.end(),
                                [&](const auto& entry) { return entry.first == name; });
  // Must run before the change, and once per name: after setting LOGNAME twice, the saved value is
  // still the one from before the first call. A variable that was not set is saved as nullopt and
  // so removed again at the end.
  if (!seen) saved_.emplace_back(name, get_environment(name));
  put_environment(name, value);
}

EnvironmentGuard::~EnvironmentGuard() {
  // Undone newest first. Windows ignores case in names but the search above does not, so "User"
  // and "USER" get two entries, and the older one must be written last.
  for (auto entry = saved_.rbegin(); entry != saved_.rend(); ++entry) {
    put_environment(entry->first, entry->second);
  }
}

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << file.u8string();
    return {};
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Closing flushes the buffer, so a write error that shows up only then is still caught by the
  // check below. A failed open also ends there.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + file.u8string());
}

std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string name = entry.path().lexically_relative(root).generic_u8string();
    if (entry.is_directory()) name += "/";
    entries.push_back(name);
  }
  // Directory iteration has no fixed order; sorting lets tests compare whole lists or use indexes.
  std::sort(entries.begin(), entries.end());
  return entries;
}

namespace {
// Last write time of `path` in the system's own ticks; 0 when it cannot be read.
long long last_write_ticks(const fs::path& path) {
#ifdef _WIN32
  // The library's last_write_time gives one value for every file under wine.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  ULARGE_INTEGER ticks{};
  ticks.LowPart = data.ftLastWriteTime.dwLowDateTime;
  ticks.HighPart = data.ftLastWriteTime.dwHighDateTime;
  return static_cast<long long>(ticks.QuadPart);
#else
  std::error_code ignored;
  return static_cast<long long>(fs::last_write_time(path, ignored).time_since_epoch().count());
#endif
}
}  // namespace

std::vector<std::string> snapshot(const fs::path& root) {
  std::vector<std::string> lines;
  std::error_code error;
  for (fs::recursive_directory_iterator entry(root, fs::directory_options::skip_permission_denied,
                                              error),
       end;
       !error && entry != end; entry.increment(error)) {
    std::error_code ignored;
    const bool folder = entry->is_directory(ignored);
    const auto size = folder ? 0 : entry->file_size(ignored);
    const long long time = last_write_ticks(entry->path());
    lines.push_back(entry->path().lexically_relative(root).generic_u8string() + " " +
                    (folder ? std::string("folder") : std::to_string(size)) + " " +
                    std::to_string(time));
  }
  if (error) ADD_FAILURE() << "cannot list " << root.u8string() << ": " << error.message();
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Both lists must be sorted, as std::set_difference requires. A rewritten file shows up twice, for
// example "- a.txt 3 100" and "+ a.txt 4 200"; equal lists give an empty result.
std::vector<std::string> changes(const std::vector<std::string>& before,
                                 const std::vector<std::string>& after) {
  std::vector<std::string> gone;
  std::vector<std::string> added;
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                      std::back_inserter(gone));
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(added));
  std::vector<std::string> lines;
  for (const std::string& line : gone) lines.push_back("- " + line);
  for (const std::string& line : added) lines.push_back("+ " + line);
  return lines;
}

#ifdef _WIN32
ProcessResult run_program(const fs::path& program, const fs::path& cwd,
                          const fs::path& capture_dir, const std::vector<std::string>& arguments) {
  const fs::path out_file = capture_dir / "stdout.txt";
  const fs::path err_file = capture_dir / "stderr.txt";
  if (!arguments.empty()) throw std::logic_error("run_program: no arguments on Windows");
  // The handles must be inheritable, and CreateProcessW must be told to inherit, for the child to
  // receive them.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const auto open = [&](const fs::path& file, DWORD access, DWORD disposition) {
    return CreateFileW(file.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  HANDLE in = open(L"NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE out = open(out_file, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = open(err_file, GENERIC_WRITE, CREATE_ALWAYS);
  ProcessResult result;
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "cannot open the capture files in " << capture_dir.u8string();
    return result;
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  // The quotes keep a path with spaces together as one argument. CreateProcessW may write to this
  // buffer, so it cannot be a constant.
  std::wstring command_line = L"\"" + program.wstring() + L"\"";
  const BOOL started = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                      0, nullptr, cwd.c_str(), &startup, &process);
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
  if (!started) {
    ADD_FAILURE() << "cannot start " << program.u8string() << ": error " << GetLastError();
    return result;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  // An exit code above 0x7FFFFFFF turns negative here.
  result.status = static_cast<int>(code);
  result.out = read_bytes(out_file);
  result.err = read_bytes(err_file);
  return result;
}
#else
ProcessResult run_program(const fs::path& program, const fs::path& cwd,
                          const fs::path& capture_dir, const std::vector<std::string>& arguments) {
  const fs::path out_file = capture_dir / "stdout.txt";
  const fs::path err_file = capture_dir / "stderr.txt";
  // The array holds pointers into program and arguments, not copies. It is built before fork, so
  // the child need not allocate memory before execv.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  ProcessResult result;
  const pid_t child = fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return result;
  }
  if (child == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The capture files are opened before chdir, so a relative capture_dir still counts from the
    // parent's folder, while a relative program is looked up from cwd. _exit leaves without
    // flushing output buffers copied from the parent.
    if (in < 0 || out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails; the caller sees status 127, the same as if the program had
    // returned it.
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    // A signal can interrupt the wait while the child still runs, so EINTR means wait again.
    if (errno != EINTR) {
      ADD_FAILURE() << "waitpid failed";
      return result;
    }
  }
  // Exit code 3 gives 3; death by signal 9 gives 128 + 9 = 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = read_bytes(out_file);
  result.err = read_bytes(err_file);
  return result;
}
#endif

}  // namespace nimbrel::testing

#ifdef _WIN32
#include "discovery.hpp"

namespace nimbrel::testing {

TestUser::TestUser(const std::string& prefix) : login_(prefix + random_hex(8)) {
  environment_.set("LOGNAME", login_);
}

TestUser::~TestUser() {
  std::error_code error;
  // Runs before the members are destroyed, so login_ is still valid and LOGNAME is restored
  // afterwards. The random suffix keeps the path from being C:\Users itself, even with an empty
  // prefix.
  fs::remove_all(fs::u8path("C:\\Users\\" + login_), error);
}

fs::path TestUser::host_data_folder() const {
  // The path comes from the installer's own lookup, while the destructor spells out C:\Users; if
  // the lookup moves elsewhere, the clean-up must follow.
  return fs::u8path(get_rhino_path(login_, "Windows"));
}

}  // namespace nimbrel::testing
#endif
