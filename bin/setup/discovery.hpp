// Host discovery: who the user is, which system runs, where the host keeps
// its per-user data and which of its version folders to install into.
#pragma once

#include <string>

#include "errors.hpp"

namespace nimbrel {

// Login name: the first of LOGNAME, USER, LNAME, USERNAME that is set and not
// empty; else the account name of the real user id (POSIX only). Throws
// LoginNameError when there is none (always, on Windows, without the variables).
std::string get_username();

// Name of the running system: "Darwin" or "Windows" (a Windows build always
// reports "Windows"). Throws UnsupportedOSError("Unsupported OS") for any other.
std::string get_os();

// Host data folder of `login` on `system`, joined with that system's separator:
// "/Users/<login>/Library/Application Support/McNeel/Rhinoceros" for "Darwin",
// "C:\Users\<login>\AppData\Roaming\McNeel\Rhinoceros" for "Windows".
// Throws std::invalid_argument("Unsupported OS: <system>") for another system,
// and LoginNameError when `login` is not a single folder name (see below).
std::string get_rhino_path(const std::string& login, const std::string& system);

// True when `login` names exactly one folder: not empty, not "." or "..",
// and without "/" or "\" (either would steer the path into another folder).
bool is_single_folder_name(const std::string& login);

// True for names of the form <ASCII digits>.<ASCII digits>, both parts non-empty.
bool is_version_name(const std::string& name);

// The greatest version name among the entries (files and folders alike) of
// `host_data_folder`, compared byte by byte as text: "9.0" beats "10.0".
// Throws std::invalid_argument("No Rhinoceros version directories found.")
// when no entry has a version name, and std::system_error naming the folder
// when it cannot be listed (missing, not a folder, not readable).
std::string get_highest_version(const std::string& host_data_folder);

}  // namespace nimbrel
