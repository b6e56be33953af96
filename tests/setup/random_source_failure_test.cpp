// The identifier's draw when the system's random source fails, as it does on
// a kernel without getrandom. This program's own getentropy stands in for the
// C library's: the installer, linked in statically, calls this one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <system_error>

#include "install.hpp"
#include "test_support.hpp"

namespace {
// Set only while a FailingSource lives; otherwise the kernel's source answers
// (the temporary folders' names draw from it too).
bool source_fails = false;
}  // namespace

extern "C" int getentropy(void* buffer, std::size_t length) {
  if (source_fails) {
    errno = ENOSYS;
    return -1;
  }
  return syscall(SYS_getrandom, buffer, length, 0) == static_cast<long>(length) ? 0 : -1;
}

namespace nimbrel {
namespace {
namespace fs = std::filesystem;
using testing::ThrowsSystemError;

// The random source fails for as long as this object lives.
struct FailingSource {
  FailingSource() { source_fails = true; }
  ~FailingSource() { source_fails = false; }
  FailingSource(const FailingSource&) = delete;
  FailingSource& operator=(const FailingSource&) = delete;
};

const std::string kFailure =
    "cannot draw the plug-in identifier from the system's random source (getentropy)";

TEST(FailingRandomSource, IsASystemErrorSayingWhatFailed) {
  EXPECT_THAT(new_plugin_identifier(), ::testing::SizeIs(36));  // the real source answers
  EXPECT_THAT([] {
                FailingSource failing;
                new_plugin_identifier();
              },
              ThrowsSystemError(std::errc::function_not_supported, kFailure));
}

// The identifier is drawn before anything is made, so nothing is.
TEST(FailingRandomSource, StopsTheInstallationBeforeAnythingIsCreated) {
  testing::TempDir temp;
  fs::create_directories(temp.path() / "8.0");
  EXPECT_THAT([&] {
                FailingSource failing;
                install_plugin("Darwin", temp.text(), "8.0");
              },
              ThrowsSystemError(std::errc::function_not_supported, kFailure));
  EXPECT_EQ(testing::tree(temp.path()), std::vector<std::string>{"8.0/"});
}

}  // namespace
}  // namespace nimbrel
