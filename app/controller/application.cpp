#include "controller/application.h"

#include "controller/app_delegate.h"
#include "controller/bus_service.h"
#include "look/brand.h"
#include "media/quit_signals.h"
#include "media/single_instance.h"
#include "panels/window_system.h"

#include <QApplication>
#include <QQuickWindow>

#include <cstdio>

namespace tamsel::Application {

int run(int argc, char** argv) {
    // Decided before the application object exists: a second launch needs no display. It hands
    // over nothing but "bring your window forward": sign-in callbacks never come as arguments
    // (`tamsel` hands them over the socket).
    SingleInstance instance;
    if (!instance.claim()) {
        if (instance.handOver({}) == SingleInstance::HandOver::taken)
            return 0;
        std::fputs("tamsel: another Tamsel holds the lock but does not answer.\n", stderr);
        return 1;
    }

    // Qt Quick's software renderer: the views are flat and draw the same with it (but for the
    // glyphs' antialiasing), and a process that never loads GL keeps none of its driver (Mesa's
    // software rasteriser, LLVM and their threads: 90 MiB and 10 threads, never unloaded once a
    // window has been shown). QT_QUICK_BACKEND or QSG_RHI_BACKEND still choose another.
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") && qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND"))
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    // On a Wayland desktop the windows run on XWayland when it is there (panels/window_system.h).
    chooseWindowSystem();
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Tamsel"));
    QApplication::setApplicationName(QStringLiteral("Tamsel"));
    // No display name: Qt would append " — Tamsel" to every window's title, and a window manager
    // then cuts a small panel's title ("Speaker notes — not recorded") short. The main window and
    // the alerts are titled "Tamsel" themselves.
    QApplication::setDesktopFileName(QStringLiteral("app.tamsel.Tamsel"));
    // The tray application lives until Quit, whatever windows are closed.
    QApplication::setQuitOnLastWindowClosed(false);
    Brand::registerFonts();

    AppDelegate delegate;
    if (!instance.listen())
        std::fputs("tamsel: a second launch cannot reach this one (the runtime folder refused the socket).\n",
                   stderr);
    delegate.listenTo(instance);
    delegate.beforeRelaunch = [&instance] { instance.release(); };
    // Asked to end from outside: no question to ask; a recording is stopped and kept, and the
    // next launch uploads it.
    const auto quitSignals = catchQuitSignals([&delegate] { delegate.quitNow(); });
    // Other programs drive it over the session bus (scripts, desktop shortcuts, `tamsel toggle`).
    BusService bus(&delegate);
    if (QString why; !bus.registerOn(QDBusConnection::sessionBus(), &why))
        std::fprintf(stderr, "tamsel: not on the session bus: %s.\n", qPrintable(why));
    delegate.launch();
    return QApplication::exec();
}

} // namespace tamsel::Application
