/*
 * Picks Qt's platform from the environment before the application starts, and afterwards tells
 * from the platform in use and the session where its windows live. The yes-or-no questions all
 * rest on windowSystem().
 */
#include "panels/window_system.h"

#include <QGuiApplication>

namespace tamsel {

namespace {

bool waylandSession() {
    return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland");
}

} // namespace

void chooseWindowSystem() {
    if (waylandSession() && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") &&
        !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
}

WindowSystem windowSystem() {
    const QString platform = QGuiApplication::platformName();
    if (platform.startsWith(QLatin1String("wayland")))
        return WindowSystem::wayland;
    // "xcb" alone does not tell X11 from XWayland; the session's variables decide. Any other
    // platform name counts as x11.
    if (platform == QLatin1String("xcb") && waylandSession())
        return WindowSystem::xwayland;
    return WindowSystem::x11;
}

bool waylandDesktop() {
    return windowSystem() != WindowSystem::x11;
}

bool canDrawOnScreen() {
    return windowSystem() != WindowSystem::wayland;
}

bool canFollowPointer() {
    return windowSystem() == WindowSystem::x11;
}

} // namespace tamsel
