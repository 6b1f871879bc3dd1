// tamsel: the command line with a subcommand; alone it becomes the tray application. That is a
// program of its own (tamsel-app), so that the commands load none of the windowing and camera
// libraries: they start faster and need no display. With the tamsel: link the desktop entry
// passes, it hands the link to the application (started first when none runs) and exits.

#include "callbacks.h"
#include "run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

// The folder this program was started from, resolved.
std::string ownFolder() {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return ".";
    const std::string self(path, size_t(length));
    return self.substr(0, self.find_last_of('/'));
}

// The application's executable: beside us in the build, in libexec once installed; empty (with a
// message) when it is in neither.
std::string application() {
    const std::string folder = ownFolder();
    for (const std::string& candidate :
         {folder + "/tamsel-app", folder + "/" TAMSEL_APP_FROM_BIN "/tamsel-app"})
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    std::fprintf(stderr, "tamsel: the application (tamsel-app) is not installed beside %s\n", folder.c_str());
    return {};
}

// Replaces this process with the application, without arguments (the same process id, so a
// caller waiting on it or signalling it reaches the application). Returns only on failure.
int becomeApplication() {
    const std::string program = application();
    if (program.empty())
        return 127;
    char name[] = "tamsel-app";
    char* arguments[] = {name, nullptr};
    execv(program.c_str(), arguments);
    std::fprintf(stderr, "tamsel: could not start the application %s: %s\n", program.c_str(),
                 std::strerror(errno));
    return 127;
}

// Starts the application as a process of its own session, without arguments, so that it outlives
// this one (and the browser that started it). Answers its process id, or -1.
pid_t startApplication() {
    const std::string program = application();
    if (program.empty())
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        setsid();
        char name[] = "tamsel-app";
        char* arguments[] = {name, nullptr};
        execv(program.c_str(), arguments);
        _exit(127);
    }
    if (child < 0)
        std::fprintf(stderr, "tamsel: could not start the application: %s\n", std::strerror(errno));
    return child;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && tamsel::cli::isCallback(argv[1]))
        return tamsel::cli::handOverCallbacks(argc, argv, startApplication);
    if (tamsel::cli::wantsCommand(argc, argv))
        return tamsel::cli::run(argc, argv);
    return becomeApplication();
}
