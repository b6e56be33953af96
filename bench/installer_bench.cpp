// The installation step (the plug-in tree and its four files, Darwin layout)
// against its floor: the same folders and the same bytes made with direct
// POSIX calls (mkdir, open/write/close). Each iteration installs into a fresh
// version folder of a temporary host data folder; the tree is removed between
// iterations, outside the timed part (manual timing).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "command_script.hpp"
#include "install.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kVersion = "8.0";
// Same length and form as the identifiers the installer draws.
constexpr const char* kFloorIdentifier = "0123abcd-4567-4def-8123-456789abcdef";

// A temporary host data folder holding an empty version folder; removed with
// everything in it when the benchmark ends.
class HostDataFolder {
 public:
  HostDataFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/nimbrel-bench.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(),
                              "cannot create a temporary folder from \"" + pattern + "\"");
    }
    root_ = pattern;
    fs::create_directory(version_folder());
  }
  ~HostDataFolder() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  HostDataFolder(const HostDataFolder&) = delete;
  HostDataFolder& operator=(const HostDataFolder&) = delete;

  const fs::path& root() const { return root_; }
  fs::path version_folder() const { return root_ / kVersion; }
  fs::path plugins_folder() const { return version_folder() / "Plug-ins"; }

  // Removes what one installation made, leaving the empty version folder.
  void clear() const { fs::remove_all(plugins_folder()); }

 private:
  fs::path root_;
};

// Relative path and bytes of every file, and the relative path of every
// folder, under `folder`, with the plug-in folder's identifier blanked out.
std::vector<std::pair<std::string, std::string>> tree_of(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    std::string relative = entry.path().lexically_relative(folder).string();
    const std::size_t open = relative.find(" (");
    const std::size_t close = relative.find(')', open);
    if (open != std::string::npos && close != std::string::npos) {
      relative.replace(open, close - open + 1, " (<id>)");
    }
    std::string bytes = "<folder>";
    if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    entries.emplace_back(std::move(relative), std::move(bytes));
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// What the floor makes: folders in creation order, then (path, bytes) of each file.
struct FloorPlan {
  std::vector<std::string> folders;
  std::vector<std::pair<std::string, std::string>> files;
};

FloorPlan floor_plan(const HostDataFolder& host) {
  const fs::path plugins = host.plugins_folder();
  const fs::path python = plugins / "PythonPlugIns";
  const fs::path plugin = python / (std::string("Nimbrel4Rhino (") + kFloorIdentifier + ")");
  const fs::path dev = plugin / "dev";
  const fs::path inputs = dev / "inputs";
  FloorPlan plan;
  for (const fs::path& folder : {plugins, python, plugin, dev, inputs}) {
    plan.folders.push_back(folder.string());
  }
  plan.files.emplace_back((dev / "Nimbrel4Rhino_cmd.py").string(),
                          std::string(nimbrel::command_script()));
  for (const nimbrel::InputTable& table : nimbrel::input_tables()) {
    plan.files.emplace_back((inputs / table.file_name).string(), table.text);
  }
  return plan;
}

// The floor itself: mkdir each folder, then each file written whole under a
// temporary name beside it and renamed into place (open/write/close/rename),
// the least that never leaves a cut file under the final name.
// Returns an error text, empty on success.
std::string make_floor(const FloorPlan& plan) {
  for (const std::string& folder : plan.folders) {
    if (mkdir(folder.c_str(), 0777) != 0) return "mkdir " + folder + ": " + std::strerror(errno);
  }
  for (const auto& [path, bytes] : plan.files) {
    const std::string temporary = fs::path(path).parent_path().string() + "/.floor";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return "open " + temporary + ": " + std::strerror(errno);
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        const std::string error = "write " + path + ": " + std::strerror(errno);
        close(fd);
        return error;
      }
      written += static_cast<std::size_t>(n);
    }
    if (close(fd) != 0) return "close " + path + ": " + std::strerror(errno);
    if (rename(temporary.c_str(), path.c_str()) != 0) {
      return "rename " + temporary + ": " + std::strerror(errno);
    }
  }
  return {};
}

// Checks once, before timing, that the floor makes exactly the tree the
// installer makes (same folders, same file names, same bytes).
std::string compare_trees(const HostDataFolder& host, const FloorPlan& plan) {
  try {
    nimbrel::install_plugin("Darwin", host.root().string(), kVersion);
  } catch (const std::exception& error) {
    return std::string("installation failed: ") + error.what();
  }
  const auto installed = tree_of(host.plugins_folder());
  host.clear();
  const std::string error = make_floor(plan);
  if (!error.empty()) return "floor failed: " + error;
  const auto floor = tree_of(host.plugins_folder());
  host.clear();
  if (installed != floor) {
    std::ostringstream text;
    text << "the floor's tree differs from the installer's (" << installed.size() << " vs "
         << floor.size() << " entries)";
    return text.str();
  }
  return {};
}

// A new temporary host data folder in `host`; false (benchmark skipped) when
// it cannot be made.
bool make_host(benchmark::State& state, std::optional<HostDataFolder>& host) {
  try {
    host.emplace();
    return true;
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return false;
  }
}

// Times `install(root)` once per iteration; the tree it made is removed
// between iterations, outside the timing. `prepare()` runs untimed before each.
template <typename Prepare, typename Install>
void time_installs(benchmark::State& state, const HostDataFolder& host, Prepare prepare,
                   Install install) {
  const std::string root = host.root().string();
  for (auto _ : state) {
    auto prepared = prepare();
    const auto start = Clock::now();
    try {
      benchmark::DoNotOptimize(install(root, prepared));
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      break;
    }
    const auto stop = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    host.clear();
  }
}

void BM_InstallPlugin(benchmark::State& state) {
  std::optional<HostDataFolder> made;
  if (!make_host(state, made)) return;
  const HostDataFolder& host = *made;
  if (const std::string error = compare_trees(host, floor_plan(host)); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  time_installs(
      state, host, [] { return 0; },
      [](const std::string& root, int) { return nimbrel::install_plugin("Darwin", root, kVersion); });
}

// The same step with an identifier drawn beforehand: what the random draw
// adds to the installation.
void BM_InstallPluginGivenIdentifier(benchmark::State& state) {
  std::optional<HostDataFolder> made;
  if (!make_host(state, made)) return;
  time_installs(
      state, *made, [] { return nimbrel::new_plugin_identifier(); },
      [](const std::string& root, const std::string& identifier) {
        return nimbrel::install_plugin_as("Darwin", root, kVersion, identifier);
      });
}

void BM_PosixFloor(benchmark::State& state) {
  std::optional<HostDataFolder> made;
  if (!make_host(state, made)) return;
  const HostDataFolder& host = *made;
  const FloorPlan plan = floor_plan(host);
  if (const std::string error = compare_trees(host, plan); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::string error = make_floor(plan);
    const auto stop = Clock::now();
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    host.clear();
  }
}

}  // namespace

BENCHMARK(BM_InstallPlugin)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InstallPluginGivenIdentifier)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PosixFloor)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
