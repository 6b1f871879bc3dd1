#pragma once

// The tray application: the `tamsel` executable run without a subcommand (or with a tamsel:// URL).

namespace tamsel::Application {

// Runs the application until it quits and answers the exit status. When another instance runs
// already, hands it the arguments (none: bring its window forward; a URL: take it) and answers at
// once. Main thread, before any application object exists.
int run(int argc, char** argv);

} // namespace tamsel::Application
