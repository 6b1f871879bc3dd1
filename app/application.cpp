#include "application.h"

#include "app_delegate.h"
#include "brand.h"
#include "single_instance.h"

#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace tamsel::Application {

namespace {

// SIGTERM and SIGINT (the session ending, kill, Ctrl+C in a terminal) reach the event loop through
// a pipe: the handler only writes a byte.
int signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

bool catchQuitSignals() {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGINT, &action, nullptr) == 0;
}

} // namespace

int run(int argc, char** argv) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));

    // Decided before the application object exists: a second launch needs no display.
    SingleInstance instance;
    if (!instance.claim()) {
        if (instance.handOver(arguments))
            return 0;
        std::fputs("tamsel: another Tamsel is running but does not answer.\n", stderr);
        return 1;
    }

    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Tamsel"));
    QApplication::setApplicationName(QStringLiteral("Tamsel"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tamsel"));
    QApplication::setDesktopFileName(QStringLiteral("app.tamsel.Tamsel"));
    // The tray application lives until Quit, whatever windows are closed.
    QApplication::setQuitOnLastWindowClosed(false);
    Brand::registerFonts();

    AppDelegate delegate;
    if (!instance.listen())
        std::fputs("tamsel: a second launch cannot reach this one (the runtime folder refused the socket).\n",
                   stderr);
    QObject::connect(&instance, &SingleInstance::received, &delegate, [&delegate](const QStringList& handed) {
        if (handed.isEmpty())
            delegate.reopen();
        else
            delegate.openUrls(handed);
    });
    delegate.beforeRelaunch = [&instance] { instance.release(); };
    // Asked to end from outside: no question to ask; a recording is stopped and kept, and the
    // next launch uploads it.
    std::unique_ptr<QSocketNotifier> quitSignals;
    if (catchQuitSignals()) {
        quitSignals = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
        QObject::connect(quitSignals.get(), &QSocketNotifier::activated, &delegate, [&delegate] {
            char bytes[16];
            while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
            }
            delegate.quitNow();
        });
    }
    delegate.launch();
    if (!arguments.isEmpty())
        delegate.openUrls(arguments);
    return QApplication::exec();
}

} // namespace tamsel::Application
