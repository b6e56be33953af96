/*
 * Handles UTF-8 paths as plain text, without touching the file system. The root length marks the
 * part of a path that must survive: trimming and parent lookup both stop there, so "/" stays "/"
 * instead of becoming empty. On Windows two converters carry text to and from UTF-16, asking the
 * system for the size in a first call and filling the result in a second.
 */
#include "paths.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace nimbrel {
namespace {

// Length of the root at the start of `path`: its leading separators, after a
// drive ("C:") on Windows.
std::size_t root_length(const std::string& path) {
  std::size_t length = 0;
#ifdef _WIN32
  if (path.size() >= 2 && path[1] == ':') length = 2;
#endif
  while (length < path.size() && is_path_separator(path[length])) ++length;
  return length;
}

}  // namespace

std::string join_path(std::string folder, std::string_view name) {
  if (!folder.empty() && !is_path_separator(folder.back())) folder += kPathSeparator;
  folder += name;
  return folder;
}

std::string without_trailing_separators(std::string path) {
  std::size_t end = path.size();
  while (end > root_length(path) && is_path_separator(path[end - 1])) --end;
  path.resize(end);
  return path;
}

// Trims twice so that repeated separators go too: for "a//b" the end moves from 4 to 3 past the
// name, then to 1, which gives "a".
std::string parent_folder(const std::string& path) {
  const std::size_t root = root_length(path);
  std::size_t end = path.size();
  while (end > root && !is_path_separator(path[end - 1])) --end;  // the last name
  while (end > root && is_path_separator(path[end - 1])) --end;   // the separators before it
  return path.substr(0, end);
}

#ifdef _WIN32
bool wide_from_utf8(const std::string& text, std::wstring& wide) {
  wide.clear();
  // MultiByteToWideChar fails on a length of zero, so empty text would otherwise be reported as
  // invalid UTF-8.
  if (text.empty()) return true;
  const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                       static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return false;
  wide.resize(static_cast<std::size_t>(size));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                             static_cast<int>(text.size()), wide.data(), size) == size;
}

std::string utf8_from_wide(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                      nullptr, nullptr);
  return text;
}
#endif

}  // namespace nimbrel
