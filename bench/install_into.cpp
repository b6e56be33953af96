// bench_install_into <host-data-folder> <version>: runs the installation step
// (Darwin layout) into an existing version folder and prints the plug-in
// folder it made. Exit status 1 with one line on standard error on failure.
#include <cstdio>
#include <exception>
#include <string>

#include "install.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: bench_install_into <host-data-folder> <version>\n", stderr);
    return 2;
  }
  try {
    const std::string plugin = nimbrel::install_plugin("Darwin", argv[1], argv[2]);
    std::printf("%s\n", plugin.c_str());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_install_into: %s\n", error.what());
    return 1;
  }
}
