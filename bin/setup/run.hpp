// The installer's run, and how its entry reports a failure.
#pragma once

#include <string>

namespace nimbrel {

// The whole installation, strictly in order: login name, system, host data
// folder, version folder, then the plug-in folder and its files. Prints
// nothing. Any failure propagates at once; what was created stays.
void run();

// The one line the entry writes to standard error for a failure:
// "setup: <message>\n", with control bytes of the message (line feeds among
// them) written as \xNN so that the report stays on one line.
std::string failure_line(const std::string& message);

}  // namespace nimbrel
