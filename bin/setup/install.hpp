// Plug-in installation: lays out a new plug-in folder in a host version folder
// and writes the command script and its three input tables into it.
//
//   <version>/Plug-ins/PythonPlugIns/Nimbrel4Rhino (<uuid>)/dev/
//       Nimbrel4Rhino_cmd.py
//       inputs/weather_files.json, filetype_map.json, year_ranges.json
//
// The same "Plug-ins/PythonPlugIns" on macOS and Windows: the host loads
// script plug-ins from there only (see install_plugin_as for its guide's words).
// Paths are joined with the running platform's separator. No folder created
// is ever removed: a failure leaves the folders earlier steps made. A file
// appears under its name only whole (see create_file).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace nimbrel {

// One row of a display-name table: what a drop-down shows, and its request token.
struct DisplayName {
  const char* shown;
  const char* token;
};

// One row of the year-range table: a weather-file kind and its first and last year.
struct YearRange {
  const char* kind;
  int first;
  int last;
};

// Weather-file kinds, in the order they are written.
inline constexpr DisplayName kWeatherFileKinds[] = {{"TMY", "tmy"}, {"AMY", "amy"}, {"FTMY", "ftmy"}};
// File types; the token is also the saved file's extension.
inline constexpr DisplayName kFileTypes[] = {{"EPW", "epw"}, {"CSV", "csv"}, {"JSON", "json"}};
// Years each weather-file kind allows, both ends included.
inline constexpr YearRange kYearRanges[] = {
    {"TMY", 1979, 2023}, {"AMY", 1979, 2023}, {"FTMY", 2050, 2070}};

// One input table: its file name in "inputs" and its exact text.
struct InputTable {
  std::string file_name;
  std::string text;
};

// JSON string literal for `text`: quoted, with '"', '\' and control bytes escaped.
std::string json_string(const std::string& text);

// The three tables in writing order, each one JSON object on one line,
// members separated by ", ", keys by ": ", with no line feed at the end.
const std::vector<InputTable>& input_tables();

// Lower-case 8-4-4-4-12 text of `bytes` with the version-4 and RFC 4122
// variant bits forced on, whatever `bytes` holds.
std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes);

// A new random version-4 UUID from 16 bytes drawn in one call to the system's
// random source (getentropy on macOS and Linux, BCryptGenRandom on Windows).
// Throws std::system_error when the source fails.
std::string new_plugin_identifier();

// Creates the folder at `path` (UTF-8) with every missing parent; an existing
// folder is no error. Throws std::system_error naming the path when it cannot
// (e.g. a plain file stands where a folder is needed).
void create_directory(const std::string& path);

// Writes `content` to the file at `path` (UTF-8), creating it or replacing
// one that is there. When `system` is "Windows" every line feed not already
// after a carriage return is written as CR LF; for any other system the bytes
// are written unchanged.
// Whole or not at all: the bytes go to a new file with a short temporary name
// starting with a dot (".setup-<process>-<n>") in the same folder, which is
// closed and then renamed to `path` (replacing what is there). When creating,
// writing, closing or renaming fails, the temporary file is removed, whatever
// stood at `path` stays as it was, and std::system_error is thrown:
// `cannot write file "<path>": <the system's reason>`, its code the system's
// own (errno; on Windows the failing call's GetLastError).
void create_file(const std::string& path, const std::string& content, const std::string& system);

// Writes one file of the installation; create_file in real runs.
using FileWriter = std::function<void(const std::string& path, const std::string& content,
                                      const std::string& system)>;

// Installs a plug-in folder with a new random identifier into the version
// folder `version` of `host_data_folder`, for `system` ("Darwin" or "Windows").
// The identifier is drawn first, so a failing random source creates nothing.
// Returns the plug-in folder's path (UTF-8).
std::string install_plugin(const std::string& system, const std::string& host_data_folder,
                           const std::string& version);

// install_plugin with a given identifier and file writer. Throws
// std::invalid_argument("Unsupported OS: <system>") for another system, and
// std::system_error when the plug-in folder already exists (an earlier
// installation is never written into) or any folder or file cannot be made.
std::string install_plugin_as(const std::string& system, const std::string& host_data_folder,
                              const std::string& version, const std::string& identifier,
                              const FileWriter& write_file = create_file);

}  // namespace nimbrel
