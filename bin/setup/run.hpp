// The installer's run, and how its entry reports a failure.
#pragma once

#include <exception>
#include <string>

namespace nimbrel {

// How far a run got, kept up to date by run() so that the entry can say
// where a failure happened and what mends it. Nothing in the run reads it.
struct RunProgress {
  enum class Step { login_name, system, host_data_folder, version_folder, installation };
  Step step = Step::login_name;
  std::string host_data_folder;  // once known
};

// The whole installation, strictly in order: login name, system, host data
// folder, version folder, then the plug-in folder and its files. Prints
// nothing. Any failure propagates at once; what was created stays.
void run(RunProgress& progress);
void run();

// What the entry says of `error`, which ended a run at `progress`: the
// error's message as it is, then, where the run knows more, the folder it
// searched and the user's next step:
// - no version folder: the host data folder searched, and "start Rhinoceros
//   once, then run setup again" (the host makes its version folder when it
//   first starts);
// - the host data folder missing: the same next step (the host makes that
//   folder too; the message names it already);
// - an unsupported system: the system found, and the two supported.
std::string failure_report(const std::exception& error, const RunProgress& progress);

// The one line the entry writes to standard error for a failure:
// "setup: <message>\n", with control bytes of the message (line feeds among
// them) written as \xNN so that the report stays on one line.
std::string failure_line(const std::string& message);

}  // namespace nimbrel
