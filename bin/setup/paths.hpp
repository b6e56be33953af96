// The installer's paths are UTF-8 text joined with the running platform's
// separator; they meet the file system only in the calls that use them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace nimbrel {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// True for a character that separates path components here ("\" and "/" on Windows).
inline bool is_path_separator(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

// `folder` / `name` as std::filesystem::path joins a plain name: one separator
// between them, none added after an existing one or to an empty folder.
std::string join_path(std::string folder, std::string_view name);

// `path` without separators at its end, unless they are all of its root ("/",
// "C:\"): "a/b/" is the folder "a/b".
std::string without_trailing_separators(std::string path);

// The folder holding `path` (given without trailing separators): "a/b" for
// "a/b/c" and "a//b/c", "/" for "/a", "/" for "/"; empty for a single name.
std::string parent_folder(const std::string& path);

// File-system path for UTF-8 text; on Windows non-ASCII names survive as UTF-16.
inline std::filesystem::path path_from_utf8(const std::string& text) {
  return std::filesystem::u8path(text);
}

// UTF-8 text of a file-system path.
inline std::string utf8_from_path(const std::filesystem::path& path) {
  return path.u8string();
}

#ifdef _WIN32
// UTF-16 form of UTF-8 text for the Windows API; false when `text` is not UTF-8.
bool wide_from_utf8(const std::string& text, std::wstring& wide);

// UTF-8 form of UTF-16 text from the Windows API.
std::string utf8_from_wide(const std::wstring& wide);
#endif

// The error raised when a file operation fails: `cannot <operation> "<path>": <reason>`.
inline std::system_error file_error(const std::string& operation, const std::string& path,
                                    std::error_code code) {
  return std::system_error(code, "cannot " + operation + " \"" + path + "\"");
}

}  // namespace nimbrel
