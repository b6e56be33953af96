#include "run.hpp"

#include <stdexcept>
#include <system_error>

#include "discovery.hpp"
#include "install.hpp"

namespace nimbrel {
namespace {

constexpr const char* kStartTheHostFirst = "start Rhinoceros once, then run setup again.";

}  // namespace

void run(RunProgress& progress) {
  using Step = RunProgress::Step;
  progress.step = Step::login_name;
  const std::string login = get_username();  // before the system check, as the host expects
  progress.step = Step::system;
  const std::string system = get_os();
  progress.step = Step::host_data_folder;
  const std::string host_data_folder = get_rhino_path(login, system);
  progress.host_data_folder = host_data_folder;
  progress.step = Step::version_folder;
  const std::string version = get_highest_version(host_data_folder);
  progress.step = Step::installation;
  install_plugin(system, host_data_folder, version);
}

void run() {
  RunProgress progress;
  run(progress);
}

std::string failure_report(const std::exception& error, const RunProgress& progress) {
  using Step = RunProgress::Step;
  const std::string message = error.what();
  if (dynamic_cast<const UnsupportedOSError*>(&error) != nullptr) {
    std::string found;
    try {
      found = ": " + system_name();
    } catch (const std::exception&) {
      // The system would not say its name: the report goes without it.
    }
    return message + found + ". setup runs on macOS and Windows only.";
  }
  if (progress.step != Step::version_folder) return message;
  // Rhinoceros makes its data folder and the version folder in it when it
  // first starts, so a host that never ran has neither.
  if (dynamic_cast<const std::invalid_argument*>(&error) != nullptr) {
    return message + " Searched \"" + progress.host_data_folder +
           "\" for a folder named like 8.0. Next: " + kStartTheHostFirst;
  }
  if (const auto* listing_error = dynamic_cast<const std::system_error*>(&error)) {
    if (listing_error->code() == std::errc::no_such_file_or_directory) {
      return message + ". Rhinoceros makes this folder when it first starts. Next: " +
             kStartTheHostFirst;
    }
  }
  return message;
}

std::string failure_line(const std::string& message) {
  static const char kHex[] = "0123456789abcdef";
  std::string line = "setup: ";
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      line += "\\x";
      line += kHex[byte >> 4];
      line += kHex[byte & 0xf];
    } else {
      line += c;
    }
  }
  return line + "\n";
}

}  // namespace nimbrel
