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

// Thin wrappers over the C library's file calls: one system call each, with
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

int open_for_writing(const std::string& path) {
  return with_wide_path(path, [](const wchar_t* name) {
    return ::_wopen(name, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
  });
}

long write_some(int file, const char* data, std::size_t size) {
  return ::_write(file, data, static_cast<unsigned>(size < INT_MAX ? size : INT_MAX));
}

int close_file(int file) { return ::_close(file); }
#else
int make_folder(const std::string& path) { return ::mkdir(path.c_str(), 0777); }

int folder_at(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return -1;
  return S_ISDIR(info.st_mode) ? 1 : 0;
}

int open_for_writing(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

long write_some(int file, const char* data, std::size_t size) {
  return static_cast<long>(::write(file, data, size < SSIZE_MAX ? size : SSIZE_MAX));
}

int close_file(int file) { return ::close(file); }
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
  const int handle = open_for_writing(path);
  if (handle < 0) throw file_error("open file for writing", path, last_error());
  std::size_t written = 0;
  while (written < bytes.size()) {
    errno = 0;
    const long count = write_some(handle, bytes.data() + written, bytes.size() - written);
    if (count > 0) {
      written += static_cast<std::size_t>(count);
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else {
      const std::error_code error = last_error();
      close_file(handle);
      throw file_error("write file", path, error);
    }
  }
  if (close_file(handle) != 0) throw file_error("write file", path, last_error());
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
  std::string plugins = join_path(join_path(host_data_folder, version), "Plug-ins");
  if (system == "Darwin") plugins = join_path(std::move(plugins), "PythonPlugIns");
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
