// Host discovery: who the user is, which system runs, where the host keeps
// its per-user data and which of its version folders to install into.
#pragma once

#include <optional>
#include <string>

#include "errors.hpp"

namespace nimbrel {

// Login name: the first of LOGNAME, USER, LNAME, USERNAME that is set and not
// empty; else the account name of the real user id (POSIX only). Throws
// LoginNameError when there is none (always, on Windows, without the variables).
std::string get_username();

// The platform's name for the running system, whatever it is: "Windows" in a
// Windows build, else uname's sysname ("Darwin", "Linux"). Throws
// std::system_error when the system does not say.
std::string system_name();

// Name of the running system: "Darwin" or "Windows" (a Windows build always
// reports "Windows"). Throws UnsupportedOSError("Unsupported OS") for any other.
std::string get_os();

// Host data folder of `login` on `system`, joined with that system's separator:
// "/Users/<login>/Library/Application Support/McNeel/Rhinoceros" for "Darwin",
// "C:\Users\<login>\AppData\Roaming\McNeel\Rhinoceros" for "Windows".
// Throws std::invalid_argument("Unsupported OS: <system>") for another system,
// and LoginNameError, naming the login and why, when login_name_problem()
// finds one.
std::string get_rhino_path(const std::string& login, const std::string& system);

// Why `login` cannot be the user's folder name on `system`, or nothing when it
// can. On every system it must name exactly one folder: not empty, not "." or
// "..", without "/" or "\" (either would steer the path into another folder).
// "Windows" also refuses what Windows would silently change or refuse as a
// folder name: a trailing dot or space (dropped, so "alice." is alice's
// folder), any of < > : " | ? * or a control byte, and the device names CON,
// PRN, AUX, NUL, CONIN$, CONOUT$, COM0-COM9, LPT0-LPT9, COM and LPT with a
// superscript 1, 2 or 3 (UTF-8), in any case, alone or before a dot, also with
// spaces before that dot ("CON .txt"), which Windows drops.
std::optional<std::string> login_name_problem(const std::string& login, const std::string& system);

// True for names of the form <ASCII digits>.<ASCII digits>, both parts non-empty.
bool is_version_name(const std::string& name);

// The greatest version name among the entries (files and folders alike) of
// `host_data_folder`, compared byte by byte as text: "9.0" beats "10.0".
// Throws std::invalid_argument("No Rhinoceros version directories found.")
// when no entry has a version name, and std::system_error naming the folder
// when it cannot be listed (missing, not a folder, not readable).
std::string get_highest_version(const std::string& host_data_folder);

}  // namespace nimbrel
