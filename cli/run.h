#pragma once

// The entry of the subcommands inside the one `tamsel` executable: `tamsel record|sources|pending|
// upload` run here on a QCoreApplication, so they need no display; `tamsel` alone (or with a
// tamsel: URL) starts the application instead.

namespace tamsel::cli {

// True when the arguments name a subcommand (or ask for help, or are wrong): run() handles them.
bool wantsCommand(int argc, char** argv);

// Runs the subcommand of the arguments on a QCoreApplication it makes, and answers the exit status.
// Main thread, before any application object exists.
int run(int argc, char** argv);

} // namespace tamsel::cli
