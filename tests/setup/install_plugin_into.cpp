// Test tool: runs the installation step alone, for the command script's tests.
// Usage: install_plugin_into <system> <host-data-folder> <version-folder-name>
// Prints the created plug-in folder's path and exits 0; on failure prints the
// message on standard error and exits 1.
#include <cstdio>
#include <exception>
#include <string>

#include "install.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: install_plugin_into <system> <host-data-folder> <version-folder-name>\n",
               stderr);
    return 1;
  }
  try {
    const std::string plugin = nimbrel::install_plugin(argv[1], argv[2], argv[3]);
    std::printf("%s\n", plugin.c_str());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "install_plugin_into: %s\n", error.what());
    return 1;
  }
}
