#include "controller/application.h"

#include "controller/app_delegate.h"
#include "controller/single_instance.h"
#include "look/brand.h"
#include "media/quit_signals.h"

#include <QApplication>

#include <cstdio>

namespace tamsel::Application {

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
    const auto quitSignals = catchQuitSignals([&delegate] { delegate.quitNow(); });
    delegate.launch();
    if (!arguments.isEmpty())
        delegate.openUrls(arguments);
    return QApplication::exec();
}

} // namespace tamsel::Application
