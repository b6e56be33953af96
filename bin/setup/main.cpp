// Entry of `setup`: runs the installation and turns any failure into one line
// on standard error (its message, then where and what next when known) and
// exit status 1. Arguments are ignored; nothing is
// ever written to standard output.
#include <cstdio>
#include <exception>
#include <string>

#include "run.hpp"

namespace {

int report(const std::string& message) {
  const std::string line = nimbrel::failure_line(message);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace

int main() {
  nimbrel::RunProgress progress;
  try {
    nimbrel::run(progress);
    return 0;
  } catch (const std::exception& error) {
    return report(nimbrel::failure_report(error, progress));
  } catch (...) {
    return report("unexpected failure of an unknown kind");
  }
}
