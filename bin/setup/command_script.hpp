// The command script, embedded at build time from plugin/Nimbrel4Rhino_cmd.py.
#pragma once

#include <string_view>

namespace nimbrel {

// The script's bytes exactly as in the source tree: ASCII, ending with a line feed
// (the build refuses any other file).
std::string_view command_script();

}  // namespace nimbrel
