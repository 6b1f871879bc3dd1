// tamsel: the command line with a subcommand; alone, or with the tamsel: link the desktop entry
// passes, it becomes the tray application. That is a program of its own (tamsel-app), so that
// the commands load none of the windowing and camera libraries: they start faster and need no
// display.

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

// Replaces this process with the application, arguments and all (the same process id, so a
// caller waiting on it or signalling it reaches the application). Returns only on failure.
int startApplication(char** argv) {
    const std::string folder = ownFolder();
    // Beside us in the build; in libexec once installed.
    for (const std::string& candidate : {folder + "/tamsel-app", folder + "/" TAMSEL_APP_FROM_BIN "/tamsel-app"}) {
        if (access(candidate.c_str(), X_OK) == 0) {
            execv(candidate.c_str(), argv);
            std::fprintf(stderr, "tamsel: could not start the application %s: %s\n", candidate.c_str(),
                         std::strerror(errno));
            return 127;
        }
    }
    std::fprintf(stderr, "tamsel: the application (tamsel-app) is not installed beside %s\n", folder.c_str());
    return 127;
}

} // namespace

int main(int argc, char** argv) {
    if (tamsel::cli::wantsCommand(argc, argv))
        return tamsel::cli::run(argc, argv);
    return startApplication(argv);
}
