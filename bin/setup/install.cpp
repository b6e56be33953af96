#include "install.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <system_error>

#include "command_script.hpp"
#include "paths.hpp"

namespace nimbrel {
namespace fs = std::filesystem;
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

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

std::FILE* open_for_writing(const fs::path& path) {
#ifdef _WIN32
  return _wfopen(path.c_str(), L"wb");
#else
  return std::fopen(path.c_str(), "wb");
#endif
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

// Creates exactly the folder `path`, whose parent exists; throws if it is already there.
void create_new_directory(const fs::path& path) {
  std::error_code error;
  if (!fs::create_directory(path, error) && !error) {
    error = std::make_error_code(std::errc::file_exists);
  }
  if (error) throw file_error("create plug-in folder", path, error);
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

std::vector<InputTable> input_tables() {
  return {
      {"weather_files.json", display_name_table(kWeatherFileKinds, std::size(kWeatherFileKinds))},
      {"filetype_map.json", display_name_table(kFileTypes, std::size(kFileTypes))},
      {"year_ranges.json", year_range_table(kYearRanges, std::size(kYearRanges))},
  };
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
  std::random_device source;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const std::uint32_t word = source();
    for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  return format_uuid_v4(bytes);
}

void create_directory(const std::string& path) {
  const fs::path folder = path_from_utf8(path);
  std::error_code error;
  fs::create_directories(folder, error);
  if (!error && !fs::is_directory(folder, error) && !error) {
    error = std::make_error_code(std::errc::not_a_directory);
  }
  if (error) throw file_error("create folder", folder, error);
}

void create_file(const std::string& path, const std::string& content, const std::string& system) {
  const fs::path file = path_from_utf8(path);
  const std::string bytes = system == "Windows" ? with_crlf(content) : content;
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> stream(open_for_writing(file));
  if (!stream) throw file_error("open file for writing", file, last_error());
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), stream.get()) != bytes.size()) {
    throw file_error("write file", file, last_error());  // the stream closes on the way out
  }
  errno = 0;
  if (std::fclose(stream.release()) != 0) throw file_error("write file", file, last_error());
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
  fs::path plugins = path_from_utf8(host_data_folder) / path_from_utf8(version) / "Plug-ins";
  if (system == "Darwin") plugins /= "PythonPlugIns";
  create_directory(utf8_from_path(plugins));

  const fs::path plugin = plugins / path_from_utf8(std::string(kPluginName) + " (" + identifier + ")");
  create_new_directory(plugin);
  const fs::path dev = plugin / "dev";
  create_directory(utf8_from_path(dev));
  const std::string_view script = command_script();
  write_file(utf8_from_path(dev / kScriptName), std::string(script), system);
  const fs::path inputs = dev / "inputs";
  create_directory(utf8_from_path(inputs));
  for (const InputTable& table : input_tables()) {
    write_file(utf8_from_path(inputs / table.file_name), table.text, system);
  }
  return utf8_from_path(plugin);
}

}  // namespace nimbrel
