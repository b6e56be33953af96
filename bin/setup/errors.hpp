// Error kinds of the installer, and which failure raises which.
//
// | failure a user can meet                    | kind                          |
// |--------------------------------------------|-------------------------------|
// | running system is not macOS or Windows     | UnsupportedOSError            |
// | no login name can be found                 | LoginNameError                |
// | login name cannot be the user's folder     | LoginNameError                |
// | get_rhino_path given another system name   | std::invalid_argument         |
// | no version folder in the host data folder  | std::invalid_argument         |
// | a folder cannot be listed or created,      | std::system_error             |
// | a file cannot be opened, written or closed |                               |
// | the system's random source fails           | std::system_error             |
//
// A std::system_error carries the platform's error code; its message reads
// `cannot <operation> "<path>": <the platform's text>`, or for the random
// source `cannot draw ... from the system's random source (<call>): <text>`.
//
// Nothing in the installer catches these: they travel up to the entry, which
// prints the message and exits with status 1.
#pragma once

#include <stdexcept>
#include <string>

namespace nimbrel {

// The running system is neither macOS ("Darwin") nor Windows.
class UnsupportedOSError : public std::runtime_error {
 public:
  explicit UnsupportedOSError(const std::string& message) : std::runtime_error(message) {}
};

// No usable login name: none found, or one that cannot be the user's own folder
// (see login_name_problem).
class LoginNameError : public std::runtime_error {
 public:
  explicit LoginNameError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace nimbrel
