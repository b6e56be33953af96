// Conversions between the installer's text paths (UTF-8) and file-system paths.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace nimbrel {

// File-system path for UTF-8 text; on Windows non-ASCII names survive as UTF-16.
inline std::filesystem::path path_from_utf8(const std::string& text) {
  return std::filesystem::u8path(text);
}

// UTF-8 text of a file-system path.
inline std::string utf8_from_path(const std::filesystem::path& path) {
  return path.u8string();
}

// The error raised when a file operation fails: `cannot <operation> "<path>": <reason>`.
inline std::system_error file_error(const std::string& operation,
                                    const std::filesystem::path& path,
                                    std::error_code code) {
  return std::system_error(code, "cannot " + operation + " \"" + utf8_from_path(path) + "\"");
}

}  // namespace nimbrel
