#pragma once

// A desktop for window tests, as a person has one: a private session bus, an X server, a window
// manager (openbox) and, where a test needs them, a compositing manager (picom, which can also be
// switched on and off while the desktop runs) and a tray host (trayer). One monitor runs on Xvfb;
// several run on Xorg with the dummy video driver, the only server here that gives Qt one screen
// per monitor (Xvfb with +xinerama puts both heads at 0,0).
//
// Start it before the QGuiApplication exists: it sets DISPLAY and DBUS_SESSION_BUS_ADDRESS.

#include <QList>
#include <QProcess>
#include <QSize>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace tamsel::test {

struct DesktopOptions {
    // Monitors side by side from the left, the first primary. More than one needs Xorg's dummy driver.
    QList<QSize> monitors = {QSize(1280, 720)};
    bool trayHost = false;   // trayer
    bool compositor = false; // picom beside openbox from the start
};

class Desktop {
public:
    Desktop() = default;
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // Why the desktop cannot be had here (a program missing), or empty when it can.
    static QString missing(const DesktopOptions& options);
    // Starts everything, waiting until each part answers. False (with a warning) on failure.
    bool start(const DesktopOptions& options);
    // Stops everything it started.
    void stop();

    QString display() const { return m_display; }

    // Starts or stops the compositing manager (picom, xrender backend) beside the window manager,
    // as a person switches one on or off; returns once the _NET_WM_CM_S0 selection, through which
    // Qt and our panels tell that one runs, is owned (or free again). False (with a warning) when
    // picom does not come up. The windows already shown stay where they are.
    bool setCompositor(bool on);
    bool compositor() const { return m_compositor.state() == QProcess::Running; }
    // The desktop of the test binary that is running, or null.
    static Desktop* current();

private:
    bool startBus();
    bool startXvfb(QSize size);
    bool startXorg(const QList<QSize>& monitors);
    bool startAndWaitForDisplay(QProcess& process, const QString& program, const QStringList& arguments);
    bool startWindowManager();
    bool startTrayHost();

    QTemporaryDir m_dir;
    QProcess m_bus;
    QProcess m_server;
    QProcess m_windowManager;
    QProcess m_trayHost;
    QProcess m_compositor;
    QString m_display;
};

} // namespace tamsel::test
