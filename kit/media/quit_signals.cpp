/*
 * Turns quit signals into a Qt callback: the pipe and handlers stay in place once set up, while
 * each returned notifier delivers only during its own lifetime.
 */
#include "media/quit_signals.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace tamsel {

namespace {

// Made once per process; the handler writes to [1], the notifier reads [0].
int signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    // A full pipe drops this byte, but those already waiting still wake the notifier.
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

} // namespace

std::unique_ptr<QSocketNotifier> catchQuitSignals(std::function<void()> received) {
    // Non-blocking, so the handler cannot stall on a full pipe and the draining loop ends on an
    // empty one.
    if (signalPipe[0] < 0 && ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return nullptr;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGTERM, &action, nullptr) != 0 || sigaction(SIGINT, &action, nullptr) != 0)
        return nullptr;
    auto notifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(),
                     [received = std::move(received)] {
                         char bytes[16];
                         // Twenty waiting bytes come out as 16, 4, then -1: one callback.
                         while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
                         }
                         received();
                     });
    return notifier;
}

} // namespace tamsel
