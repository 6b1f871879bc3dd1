#include "callbacks.h"

#include "media/single_instance.h"

#include <QStringList>

#include <cstdio>
#include <strings.h>
#include <sys/wait.h>

namespace tamsel::cli {

namespace {

// A running instance answers at once; one just started first loads its libraries, fonts and
// windows, which takes a while on a loaded machine.
constexpr int runningTimeoutMs = 10'000;
constexpr int startingTimeoutMs = 60'000;

void say(const char* message) {
    std::fprintf(stderr, "tamsel: %s\n", message);
}

} // namespace

bool isCallback(const char* argument) {
    return strncasecmp(argument, "tamsel:", 7) == 0;
}

int handOverCallbacks(int argc, char** argv, const std::function<pid_t()>& startApplication) {
    QStringList callbacks;
    for (int i = 1; i < argc; ++i)
        if (isCallback(argv[i]))
            callbacks.append(QString::fromLocal8Bit(argv[i]));

    SingleInstance instance;
    SingleInstance::HandOver outcome;
    if (!instance.claim()) {
        outcome = instance.handOver(callbacks, runningTimeoutMs);
    } else {
        // Nobody runs: start the application, which takes the lock and then listens.
        instance.release();
        const pid_t application = startApplication();
        if (application < 0)
            return 127;
        int status = 0;
        bool ended = false;
        // An application that ends at once either failed to start or found another instance that
        // won the race (and handed its own launch over): keep trying for the latter.
        const auto keepTrying = [&] {
            if (!ended && ::waitpid(application, &status, WNOHANG) == application)
                ended = true;
            return !ended || (WIFEXITED(status) && WEXITSTATUS(status) == 0);
        };
        outcome = instance.handOver(callbacks, startingTimeoutMs, keepTrying);
        if (outcome == SingleInstance::HandOver::notRunning && ended) {
            say("the application ended before it could take the sign-in link.");
            return 1;
        }
    }
    switch (outcome) {
    case SingleInstance::HandOver::taken:
        return 0;
    case SingleInstance::HandOver::tooLong:
        say("the sign-in link is too long to be one of Tamsel's; it was not used. Tamsel says so in its "
            "window.");
        return 1;
    case SingleInstance::HandOver::noAnswer:
        say("Tamsel is running but did not take the sign-in link in time; try the link again.");
        return 1;
    case SingleInstance::HandOver::notRunning:
        say("Tamsel did not start listening in time to take the sign-in link; try the link again.");
        return 1;
    }
    return 1;
}

} // namespace tamsel::cli
