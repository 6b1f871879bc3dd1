#pragma once

// The sign-in callback (tamsel://connect#...token=...) as the desktop entry hands it to `tamsel`.
// It carries the bearer token, so it never becomes an argument or the environment of the
// application: `tamsel` hands it over the running application's socket (starting the application
// first, without arguments, when none runs) and exits.

#include <sys/types.h>

#include <functional>

namespace tamsel::cli {

// True when `argument` is a link of our scheme ("tamsel:", in any case, as schemes are).
bool isCallback(const char* argument);

// Hands the callbacks among `argv` (other arguments are dropped unread) to the running
// application; when none runs, `startApplication` starts one (answering its process id, or -1)
// and the callbacks go to it once it listens. Prints a short message, never the link, when that
// fails. Answers the exit status. Main thread, no application object.
int handOverCallbacks(int argc, char** argv, const std::function<pid_t()>& startApplication);

} // namespace tamsel::cli
