#include "discovery.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "paths.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>
#endif

namespace nimbrel {
namespace {

constexpr const char* kLoginVariables[] = {"LOGNAME", "USER", "LNAME", "USERNAME"};

// Value of an environment variable as UTF-8, or nothing when it is not set.
std::optional<std::string> environment_value(const char* name) {
#ifdef _WIN32
  // The process's own environment block, read in UTF-16 so that non-ASCII
  // login names keep their characters.
  const std::wstring wide_name(name, name + std::strlen(name));
  DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;  // not set, or set to an empty value
  std::wstring value(size, L'\0');
  size = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  value.resize(size);
  return utf8_from_wide(value);
#else
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
#endif
}

// Hex text of a byte, "0x09", for naming characters that cannot be shown.
std::string byte_text(unsigned char byte) {
  static const char kHex[] = "0123456789abcdef";
  return std::string("0x") + kHex[byte >> 4] + kHex[byte & 0xf];
}

// The device a name stands for on Windows, with where it stands ("CON",
// "NUL before a dot"), or nothing when it names no device. Windows opens the
// device, not a folder, for CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-COM9,
// LPT0-LPT9 and COM/LPT with a superscript digit 1, 2 or 3, in any case,
// alone or before a dot, and it drops spaces before that dot ("CON .txt" is
// CON). The command script's `windows_device_name_problem`
// (plugin/Nimbrel4Rhino_cmd.py) keeps the same list for the file names it
// makes: a change here belongs there too.
std::optional<std::string> windows_device_name(const std::string& name) {
  const std::size_t dot = name.find('.');
  std::string stem = name.substr(0, dot);
  const std::size_t end = stem.find_last_not_of(' ');
  const bool spaces = end + 1 < stem.size();
  stem.resize(end == std::string::npos ? 0 : end + 1);
  for (char& c : stem) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  // Superscript one, two and three in UTF-8.
  static const char* const kPortDigits[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9",
                                            "\xc2\xb9", "\xc2\xb2", "\xc2\xb3"};
  bool device = std::any_of(std::begin(kDevices), std::end(kDevices),
                            [&](const char* known) { return stem == known; });
  if (!device && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0)) {
    const std::string number = stem.substr(3);
    device = std::any_of(std::begin(kPortDigits), std::end(kPortDigits),
                         [&](const char* digit) { return number == digit; });
  }
  if (!device) return std::nullopt;
  if (dot == std::string::npos) return stem;
  return stem + (spaces ? " before spaces and a dot" : " before a dot");
}

// Why Windows would not keep `login` as a folder name of its own, if it would not.
std::optional<std::string> windows_folder_name_problem(const std::string& login) {
  for (const char c : login) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20) {
      return "holds the control character " + byte_text(byte) +
             ", which Windows does not allow in folder names";
    }
    if (std::strchr("<>:\"|?*", c) != nullptr) {
      return std::string("holds '") + c + "', which Windows does not allow in folder names";
    }
  }
  if (login.back() == '.' || login.back() == ' ') {
    return std::string("ends in a ") + (login.back() == '.' ? "dot" : "space") +
           ", which Windows drops from folder names (it would be another login's folder)";
  }
  if (const std::optional<std::string> device = windows_device_name(login)) {
    return "is reserved on Windows: " + *device + " names a device, not a folder";
  }
  return std::nullopt;
}

}  // namespace

std::string get_username() {
  for (const char* name : kLoginVariables) {
    const std::optional<std::string> value = environment_value(name);
    if (value && !value->empty()) return *value;
  }
  const std::string none_set = "cannot find the login name: none of LOGNAME, USER, LNAME and "
                               "USERNAME is set";
#ifdef _WIN32
  throw LoginNameError(none_set);
#else
  const uid_t uid = getuid();
  errno = 0;
  const passwd* account = getpwuid(uid);
  if (account == nullptr || account->pw_name == nullptr) {
    const int error = errno;
    std::string message = none_set + ", and the account database has no entry for user id " +
                          std::to_string(uid);
    if (error != 0) message += ": " + std::string(std::strerror(error));
    throw LoginNameError(message);
  }
  return account->pw_name;
#endif
}

std::string system_name() {
#ifdef _WIN32
  return "Windows";
#else
  utsname names{};
  if (uname(&names) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot read the system name");
  }
  return names.sysname;
#endif
}

std::string get_os() {
  const std::string system = system_name();
#ifdef _WIN32
  return system;
#else
  if (system == "Darwin") return system;
  throw UnsupportedOSError("Unsupported OS");
#endif
}

std::optional<std::string> login_name_problem(const std::string& login, const std::string& system) {
  if (login.empty() || login == "." || login == ".." ||
      login.find_first_of("/\\") != std::string::npos) {
    return std::string("is not a single folder name");
  }
  if (system == "Windows") return windows_folder_name_problem(login);
  return std::nullopt;
}

std::string get_rhino_path(const std::string& login, const std::string& system) {
  std::vector<std::string> components;
  std::string separator;
  if (system == "Darwin") {
    separator = "/";
    components = {"", "Users", login, "Library", "Application Support", "McNeel", "Rhinoceros"};
  } else if (system == "Windows") {
    separator = "\\";
    components = {"C:", "Users", login, "AppData", "Roaming", "McNeel", "Rhinoceros"};
  } else {
    throw std::invalid_argument("Unsupported OS: " + system);
  }
  if (const std::optional<std::string> problem = login_name_problem(login, system)) {
    throw LoginNameError("login name \"" + login + "\" " + *problem +
                         "; refusing to build the host data folder from it");
  }
  std::string path = components.front();
  for (std::size_t i = 1; i < components.size(); ++i) path += separator + components[i];
  return path;
}

bool is_version_name(const std::string& name) {
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const std::size_t dot = name.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return false;
  return std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(dot), is_digit) &&
         std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dot) + 1, name.end(), is_digit);
}

std::string get_highest_version(const std::string& host_data_folder) {
  namespace fs = std::filesystem;
  const fs::path folder = path_from_utf8(host_data_folder);
  std::vector<std::string> versions;
  std::error_code error;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    std::string name = utf8_from_path(entry->path().filename());
    if (is_version_name(name)) versions.push_back(std::move(name));
  }
  if (error) throw file_error("list folder", host_data_folder, error);
  if (versions.empty()) {
    throw std::invalid_argument("No Rhinoceros version directories found.");
  }
  // std::string compares as unsigned bytes: "." sorts before every digit.
  return *std::max_element(versions.begin(), versions.end());
}

}  // namespace nimbrel
