#include "install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>
#else
#include <sys/types.h>
// After sys/types.h: macOS's sys/random.h uses its types.
#include <sys/random.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "command_script.hpp"
#include "paths.hpp"

namespace nimbrel {
namespace {

constexpr const char* kPluginName = "Nimbrel4Rhino";
constexpr const char* kScriptName = "Nimbrel4Rhino_cmd.py";

std::string display_name_table(const DisplayName* rows, std::size_t count) {
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ", ";
    text += json_string(rows[i].shown) + ": " + json_string(rows[i].token);
  }
  return text + "}";
}

std::string year_range_table(const YearRange* rows, std::size_t count) {
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ", ";
    text += json_string(rows[i].kind) + ": [" + std::to_string(rows[i].first) + ", " +
            std::to_string(rows[i].last) + "]";
  }
  return text + "}";
}

// The error code of the last failed C library call (EIO when it left none).
std::error_code last_error() {
  return std::error_code(errno != 0 ? errno : EIO, std::generic_category());
}

// Thin wrappers over the C library's folder calls: one system call each, with
// UTF-16 names on Windows. Each returns -1 and leaves errno on failure.
#ifdef _WIN32
// Runs `call` with the UTF-16 form of `path`; -1 with EILSEQ when it is not UTF-8.
template <typename Call>
int with_wide_path(const std::string& path, Call call) {
  std::wstring wide;
  if (!wide_from_utf8(path, wide)) {
    errno = EILSEQ;
    return -1;
  }
  return call(wide.c_str());
}

int make_folder(const std::string& path) {
  return with_wide_path(path, [](const wchar_t* name) { return ::_wmkdir(name); });
}

// 1 when a folder stands at `path`, 0 when something else does, -1 when it
// cannot be looked at (errno says why).
int folder_at(const std::string& path) {
  return with_wide_path(path, [](const wchar_t* name) {
    struct _stat64 info;
    if (::_wstat64(name, &info) != 0) return -1;
    return (info.st_mode & _S_IFMT) == _S_IFDIR ? 1 : 0;
  });
}

// Windows' own error codes (GetLastError), with the system's text for each.
// The C runtime's errno is a guess made from them: when a disk fills up
// part-way, WriteFile succeeds with fewer bytes than asked and no error, and
// the runtime's _write, finding the count short, reports EINVAL ("Invalid
// argument"). The code is therefore kept as the failing call gave it, and
// only compared with the portable conditions here.
class WindowsCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }

  std::string message(int code) const override {
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring wide = length > 0 && text != nullptr ? std::wstring(text, length) : L"";
    if (text != nullptr) ::LocalFree(text);
    while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ')) {
      wide.pop_back();
    }
    if (wide.empty()) return "Windows error " + std::to_string(code);
    return utf8_from_wide(wide);
  }

  std::error_condition default_error_condition(int code) const noexcept override {
    switch (code) {
      case ERROR_DISK_FULL:
      case ERROR_HANDLE_DISK_FULL:
        return std::errc::no_space_on_device;
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
        return std::errc::no_such_file_or_directory;
      case ERROR_ACCESS_DENIED:
        return std::errc::permission_denied;
      case ERROR_FILE_EXISTS:
      case ERROR_ALREADY_EXISTS:
        return std::errc::file_exists;
      default:
        return std::error_condition(code, *this);
    }
  }
};

const std::error_category& windows_category() {
  static const WindowsCategory category;
  return category;
}

// The reason the last failed Windows call gave, in the system's own words
// (GetLastError), not the C runtime's errno mapping of it.
std::error_code last_windows_error() {
  const DWORD code = ::GetLastError();
  return std::error_code(static_cast<int>(code != 0 ? code : ERROR_WRITE_FAULT),
                         windows_category());
}

// A file being written under its temporary name, and the calls that make it
// whole. Every call returns false and leaves the reason in `error`.
class TemporaryFile {
 public:
  // Creates the new file `path`; false with `exists` set when something is there already.
  bool create(const std::string& path, bool& exists, std::error_code& error) {
    exists = false;
    if (!wide_from_utf8(path, wide_)) {
      error = std::make_error_code(std::errc::illegal_byte_sequence);
      return false;
    }
    handle_ = ::CreateFileW(wide_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ != INVALID_HANDLE_VALUE) return true;
    const DWORD code = ::GetLastError();
    exists = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
    error = last_windows_error();
    wide_.clear();  // not ours to remove
    return false;
  }

  bool write_all(const std::string& bytes, std::error_code& error) {
    std::size_t written = 0;
    while (written < bytes.size()) {
      const std::size_t left = bytes.size() - written;
      const DWORD wanted = static_cast<DWORD>(left < (1u << 30) ? left : (1u << 30));
      DWORD count = 0;
      ::SetLastError(0);
      if (!::WriteFile(handle_, bytes.data() + written, wanted, &count, nullptr) || count == 0) {
        error = last_windows_error();
        return false;
      }
      written += count;
    }
    return true;
  }

  bool close(std::error_code& error) {
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    if (::CloseHandle(handle)) return true;
    error = last_windows_error();
    return false;
  }

  // Replaces whatever stands at `final_path` with the written file.
  bool rename_to(const std::string& final_path, std::error_code& error) {
    std::wstring target;
    if (!wide_from_utf8(final_path, target)) {
      error = std::make_error_code(std::errc::illegal_byte_sequence);
      return false;
    }
    if (::MoveFileExW(wide_.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      wide_.clear();
      return true;
    }
    error = last_windows_error();
    return false;
  }

  // Closes and removes the file unless it was renamed into place.
  ~TemporaryFile() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    if (!wide_.empty()) ::DeleteFileW(wide_.c_str());
  }

 private:
  std::wstring wide_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};
#else
int make_folder(const std::string& path) { return ::mkdir(path.c_str(), 0777); }

int folder_at(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return -1;
  return S_ISDIR(info.st_mode) ? 1 : 0;
}

// A file being written under its temporary name, and the calls that make it
// whole. Every call returns false and leaves the reason in `error`.
class TemporaryFile {
 public:
  // Creates the new file `path`; false with `exists` set when something is there already.
  bool create(const std::string& path, bool& exists, std::error_code& error) {
    handle_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    exists = handle_ < 0 && errno == EEXIST;
    if (handle_ < 0) {
      error = last_error();
      return false;
    }
    path_ = path;
    return true;
  }

  bool write_all(const std::string& bytes, std::error_code& error) {
    std::size_t written = 0;
    while (written < bytes.size()) {
      const std::size_t left = bytes.size() - written;
      errno = 0;
      const std::size_t wanted = left < SSIZE_MAX ? left : SSIZE_MAX;
      const ssize_t count = ::write(handle_, bytes.data() + written, wanted);
      if (count > 0) {
        written += static_cast<std::size_t>(count);
      } else if (!(count < 0 && errno == EINTR)) {
        error = last_error();
        return false;
      }
    }
    return true;
  }

  // Some file systems report a failed write only here (e.g. NFS when the
  // server's disk is full), so its result counts as much as write's.
  bool close(std::error_code& error) {
    const int handle = handle_;
    handle_ = -1;
    if (::close(handle) == 0) return true;
    error = last_error();
    return false;
  }

  // Replaces whatever stands at `final_path` with the written file.
  bool rename_to(const std::string& final_path, std::error_code& error) {
    if (::rename(path_.c_str(), final_path.c_str()) == 0) {
      path_.clear();
      return true;
    }
    error = last_error();
    return false;
  }

  // Closes and removes the file unless it was renamed into place.
  ~TemporaryFile() {
    if (handle_ >= 0) ::close(handle_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  int handle_ = -1;
};
#endif

// Makes the folder `path` and whatever parents it lacks, with one mkdir per
// folder made; looks at what is there only when something already is. An
// existing folder is fine; anything else there is ENOTDIR, or the mkdir's own
// EEXIST when it cannot even be looked at (e.g. a link to nowhere).
std::error_code make_folders(const std::string& given) {
  // "a/b/" is the folder "a/b"; Windows' stat refuses the trailing separator.
  const std::string path = without_trailing_separators(given);
  if (make_folder(path) == 0) return {};
  int error = errno;
  if (error == ENOENT) {
    const std::string parent = parent_folder(path);
    if (parent.empty() || parent == path) return std::error_code(error, std::generic_category());
    if (const std::error_code parent_error = make_folders(parent)) return parent_error;
    if (make_folder(path) == 0) return {};
    error = errno;
  }
  if (error == EEXIST) {
    const int found = folder_at(path);
    if (found == 1) return {};
    if (found == 0) return std::make_error_code(std::errc::not_a_directory);
  }
  return std::error_code(error, std::generic_category());
}

// `content` with each bare line feed turned into CR LF; existing CR LF pairs stay.
std::string with_crlf(const std::string& content) {
  std::string out;
  out.reserve(content.size() + content.size() / 16);
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\n' && (i == 0 || content[i - 1] != '\r')) out += '\r';
    out += content[i];
  }
  return out;
}

// How many temporary names create_file tries before it gives up (each taken
// name means another run, or one that was cut off, left a file there).
constexpr int kTemporaryNameAttempts = 100;

// A short name, starting with a dot, for a file that is still being written:
// ".setup-<process id>-<count>". Short, so that it fits wherever its final
// name would; counted per process, so that names taken are tried only once.
std::string temporary_file_name() {
  static std::atomic<unsigned> count{0};
#ifdef _WIN32
  const unsigned long process = ::GetCurrentProcessId();
#else
  const unsigned long process = static_cast<unsigned long>(::getpid());
#endif
  return ".setup-" + std::to_string(process) + "-" + std::to_string(count++);
}

// Creates exactly the folder `path`, whose parent exists; throws if anything is already there.
void create_new_directory(const std::string& path) {
  if (make_folder(path) != 0) throw file_error("create plug-in folder", path, last_error());
}

}  // namespace

std::string json_string(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

const std::vector<InputTable>& input_tables() {
  // Built from constants, so once per process.
  static const std::vector<InputTable> tables = {
      {"weather_files.json", display_name_table(kWeatherFileKinds, std::size(kWeatherFileKinds))},
      {"filetype_map.json", display_name_table(kFileTypes, std::size(kFileTypes))},
      {"year_ranges.json", year_range_table(kYearRanges, std::size(kYearRanges))},
  };
  return tables;
}

std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes) {
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // variant 10xx
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0xf];
  }
  return text;
}

std::string new_plugin_identifier() {
  std::array<std::uint8_t, 16> bytes{};
  const char* const failure = "cannot draw the plug-in identifier from the system's random source";
#ifdef _WIN32
  const NTSTATUS status = ::BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!BCRYPT_SUCCESS(status)) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
    throw std::system_error(std::make_error_code(std::errc::io_error),
                            std::string(failure) + " (BCryptGenRandom, status " + code + ")");
  }
#else
  // At most 256 bytes, so one call that fills them all or fails.
  if (::getentropy(bytes.data(), bytes.size()) != 0) {
    throw std::system_error(errno, std::generic_category(), std::string(failure) + " (getentropy)");
  }
#endif
  return format_uuid_v4(bytes);
}

void create_directory(const std::string& path) {
  const std::error_code error =
      path.empty() ? std::make_error_code(std::errc::invalid_argument) : make_folders(path);
  if (error) throw file_error("create folder", path, error);
}

void create_file(const std::string& path, const std::string& content, const std::string& system) {
  std::string converted;
  if (system == "Windows") converted = with_crlf(content);
  const std::string& bytes = system == "Windows" ? converted : content;
  // The bytes go to a new file beside `path` that takes its name only once
  // whole, so a full disk or a failing write never leaves a cut file under
  // the name the host loads.
  const std::string folder = parent_folder(without_trailing_separators(path));
  TemporaryFile file;
  std::error_code error;
  bool created = false;
  for (int attempt = 0; attempt < kTemporaryNameAttempts && !created; ++attempt) {
    bool exists = false;
    created = file.create(join_path(folder, temporary_file_name()), exists, error);
    if (!created && !exists) break;
  }
  if (!created || !file.write_all(bytes, error) || !file.close(error) ||
      !file.rename_to(path, error)) {
    throw file_error("write file", path, error);
  }
}

std::string install_plugin(const std::string& system, const std::string& host_data_folder,
                           const std::string& version) {
  return install_plugin_as(system, host_data_folder, version, new_plugin_identifier());
}

std::string install_plugin_as(const std::string& system, const std::string& host_data_folder,
                              const std::string& version, const std::string& identifier,
                              const FileWriter& write_file) {
  if (system != "Windows" && system != "Darwin") {
    throw std::invalid_argument("Unsupported OS: " + system);
  }
  // Plain text joins: std::filesystem::path would split and copy every
  // component again at each step, the step's main cost besides its system calls.
  //
  // "Plug-ins/PythonPlugIns" on both systems, as the host's developer guide,
  // "Creating Rhino Commands Using Python", says: "In order for this to run
  // as a command in Rhino, the script location needs to be exactly right so
  // that Rhino knows where to look. On Windows, the path for a command script
  // looks like this:
  //   %APPDATA%\McNeel\Rhinoceros\5.0\Plug-ins\PythonPlugIns\MyNewPlugIn {146e099d-...}"
  // A folder directly in "Plug-ins" is not loaded as a script plug-in: the
  // installation would succeed and the command would never appear.
  const std::string plugins =
      join_path(join_path(join_path(host_data_folder, version), "Plug-ins"), "PythonPlugIns");
  create_directory(plugins);

  const std::string plugin = join_path(plugins, std::string(kPluginName) + " (" + identifier + ")");
  create_new_directory(plugin);
  const std::string dev = join_path(plugin, "dev");
  create_directory(dev);
  static const std::string script(command_script());  // copied once, not on every run
  write_file(join_path(dev, kScriptName), script, system);
  const std::string inputs = join_path(dev, "inputs");
  create_directory(inputs);
  for (const InputTable& table : input_tables()) {
    write_file(join_path(inputs, table.file_name), table.text, system);
  }
  return plugin;
}

}  // namespace nimbrel
