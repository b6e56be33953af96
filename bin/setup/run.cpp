#include "run.hpp"

#include "discovery.hpp"
#include "install.hpp"

namespace nimbrel {

void run() {
  const std::string login = get_username();  // before the system check, as the host expects
  const std::string system = get_os();
  const std::string host_data_folder = get_rhino_path(login, system);
  const std::string version = get_highest_version(host_data_folder);
  install_plugin(system, host_data_folder, version);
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
