/*
 * Brings up a private graphical desktop from child processes: a session bus, an X server, the
 * openbox window manager and, when asked for, the picom compositor and the trayer tray host.
 * start() runs the steps in order of dependence and goes on only when the last one is ready. The
 * bus and server steps export DBUS_SESSION_BUS_ADDRESS and DISPLAY to this process, so children
 * started later inherit them and selectionOwned() connects to the right display. X clients count
 * as ready once they own their well-known selection. stop() ends everything in reverse order.
 */
#include "desktop.h"

#include "poll.h"
#include "xvfb.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QtDebug>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace tamsel::test {

namespace {

// Fixed paths, not looked up in PATH: an Xorg installed elsewhere counts as missing for desktops
// with several monitors.
const char xorgProgram[] = "/usr/lib/xorg/Xorg";
const char dummyDriver[] = "/usr/lib/xorg/modules/drivers/dummy_drv.so";

// The 0 asks the server to create the atom when nobody has interned it yet, so asking before the
// owner has started still gives a usable atom. XCB_ATOM_NONE comes back only when the request
// fails.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return value;
}

// True when some client owns the selection `name` on the display.
bool selectionOwned(const char* name) {
    // A null name means the display in DISPLAY, so the answer is about this desktop only after
    // startAndWaitForDisplay() has set it. Each call opens a connection of its own.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    bool owned = false;
    if (!xcb_connection_has_error(c)) {
        auto* reply = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom(c, name)), nullptr);
        // No reply counts as not owned, so a poll simply tries again.
        owned = reply && reply->owner != XCB_NONE;
        std::free(reply);
    }
    // xcb_connect() returns an object even when it fails, and that too must be released, hence
    // outside the condition.
    xcb_disconnect(c);
    return owned;
}

// The desktop whose start() last succeeded, or null; not owned here.
Desktop* currentDesktop = nullptr;

} // namespace

Desktop::~Desktop() {
    stop();
}

Desktop* Desktop::current() {
    return currentDesktop;
}

QString Desktop::missing(const DesktopOptions& options) {
    if (QStandardPaths::findExecutable("dbus-daemon").isEmpty())
        return "dbus-daemon is not installed";
    // Two or more monitors need Xorg with the dummy driver; otherwise Xvfb is enough. start()
    // makes the same choice.
    if (options.monitors.size() > 1) {
        if (!QFile::exists(xorgProgram) || !QFile::exists(dummyDriver))
            return "Xorg with the dummy video driver is not installed";
    } else if (QStandardPaths::findExecutable("Xvfb").isEmpty()) {
        return "Xvfb is not installed";
    }
    if (QStandardPaths::findExecutable("openbox").isEmpty())
        return "openbox is not installed";
    if (options.compositor && QStandardPaths::findExecutable("picom").isEmpty())
        return "picom is not installed";
    if (options.trayHost && QStandardPaths::findExecutable("trayer").isEmpty())
        return "trayer is not installed";
    return {};
}

// On false, the steps that had succeeded stay up until stop() or the destructor, and current()
// does not point to this desktop.
bool Desktop::start(const DesktopOptions& options) {
    if (!missing(options).isEmpty() || !m_dir.isValid())
        return false;
    // The bus comes first so that the X clients started below inherit its address.
    if (!startBus())
        return false;
    const bool server =
        options.monitors.size() > 1 ? startXorg(options.monitors) : startXvfb(options.monitors.value(0));
    if (!server)
        return false;
    if (!startWindowManager())
        return false;
    if (options.compositor && !setCompositor(true))
        return false;
    if (options.trayHost && !startTrayHost())
        return false;
    currentDesktop = this;
    return true;
}

void Desktop::stop() {
    // Another desktop may have become the current one since; its pointer must stay.
    if (currentDesktop == this)
        currentDesktop = nullptr;
    // X clients go before the server they are connected to, and the bus goes last.
    endProcess(m_trayHost);
    endProcess(m_compositor);
    endProcess(m_windowManager);
    endProcess(m_server);
    endProcess(m_bus);
}

bool Desktop::startBus() {
    // A session bus that starts nothing by itself: the system's activation files would launch
    // daemons (the keyring, accessibility, portals) with the developer's real home. Tests start
    // or register every service they need.
    QFile config(m_dir.path() + "/bus.conf");
    if (!config.open(QIODevice::WriteOnly))
        return false;
    config.write(
        QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                       "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                       "<busconfig><type>session</type><listen>unix:tmpdir=%1</listen><auth>EXTERNAL</auth>"
                       "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                       "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
            .arg(m_dir.path())
            .toUtf8());
    // Closing flushes the text to disk before the daemon reads it.
    config.close();
    // With tmpdir the daemon makes up the socket's name, so its address has to be read from what
    // it prints. --nofork keeps it the direct child that m_bus controls.
    m_bus.start("dbus-daemon", {"--config-file=" + config.fileName(), "--nofork", "--print-address"});
    if (!m_bus.waitForStarted(10000) || !m_bus.waitForReadyRead(10000)) {
        qWarning() << "dbus-daemon did not start";
        return false;
    }
    // The printed line ends in a newline, which must not become part of the address.
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_bus.readLine().trimmed());
    return true;
}

bool Desktop::startAndWaitForDisplay(QProcess& process, const QString& program,
                                     const QStringList& arguments) {
    // -displayfd 1: the server picks a free display number and writes it on its standard output
    // once it accepts connections.
    process.setProgram(program);
    process.setArguments(QStringList{"-displayfd", "1"} + arguments);
    // Keeps the server's messages on standard error out of the output that carries the display
    // number.
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start();
    if (!process.waitForStarted(10000)) {
        qWarning() << program << "did not start:" << process.errorString();
        return false;
    }
    m_display = readDisplay(process, program, 20000);
    if (m_display.isEmpty())
        return false;
    qputenv("DISPLAY", m_display.toLatin1());
    return true;
}

bool Desktop::startXvfb(QSize size) {
    // A size of 1280 by 800 gives the screen "1280x800x24". Without -noreset the server would
    // reset whenever its last client leaves, as happens when selectionOwned() disconnects before
    // the window manager has connected.
    return startAndWaitForDisplay(
        m_server, QStandardPaths::findExecutable("Xvfb"),
        {"-screen", "0", QStringLiteral("%1x%2x24").arg(size.width()).arg(size.height()), "+extension",
         "Composite", "+extension", "DAMAGE", "-nolisten", "tcp", "-noreset"});
}

// One Monitor section per output (DUMMY0, DUMMY1, ...) placed side by side, one Screen as wide as
// all of them. The video memory must hold the whole screen: the default 4 MiB does not.
bool Desktop::startXorg(const QList<QSize>& monitors) {
    // Device hotplugging is off, so the developer's real keyboard and mouse are not picked up.
    // VideoRam is in KiB: 262144 is 256 MiB, while two 1920x1080 monitors at 4 bytes a pixel need
    // about 16 MiB.
    QString config = "Section \"ServerFlags\"\n"
                     "    Option \"AutoAddDevices\" \"false\"\n"
                     "    Option \"AutoEnableDevices\" \"false\"\n"
                     "    Option \"DontVTSwitch\" \"true\"\n"
                     "EndSection\n"
                     "Section \"Device\"\n"
                     "    Identifier \"dummy\"\n"
                     "    Driver \"dummy\"\n"
                     "    VideoRam 262144\n";
    // Ties output DUMMY1 to the section "monitor1", and so on; the Screen section below names only
    // monitor0.
    for (int i = 0; i < monitors.size(); ++i)
        config += QStringLiteral("    Option \"Monitor-DUMMY%1\" \"monitor%1\"\n").arg(i);
    config += "EndSection\n";
    // x is the left edge of the next monitor and ends as the total width. For 1920x1080 and
    // 1280x1024 the positions are 0 and 1920, and the screen is 3200 by 1080.
    int x = 0, height = 0;
    for (int i = 0; i < monitors.size(); ++i) {
        const QSize size = monitors[i];
        config += QStringLiteral("Section \"Monitor\"\n"
                                 "    Identifier \"monitor%1\"\n"
                                 "    HorizSync 5.0 - 1000.0\n"
                                 "    VertRefresh 5.0 - 200.0\n"
                                 "    Option \"Enable\" \"true\"\n"
                                 "    Option \"PreferredMode\" \"%2x%3\"\n"
                                 "    Option \"Position\" \"%4 0\"\n"
                                 "%5"
                                 "EndSection\n")
                      .arg(i)
                      .arg(size.width())
                      .arg(size.height())
                      .arg(x)
                      .arg(i == 0 ? "    Option \"Primary\" \"true\"\n" : "");
        x += size.width();
        height = std::max(height, size.height());
    }
    config += QStringLiteral("Section \"Screen\"\n"
                             "    Identifier \"screen\"\n"
                             "    Device \"dummy\"\n"
                             "    Monitor \"monitor0\"\n"
                             "    DefaultDepth 24\n"
                             "    SubSection \"Display\"\n"
                             "        Depth 24\n"
                             "        Virtual %1 %2\n"
                             "    EndSubSection\n"
                             "EndSection\n"
                             "Section \"ServerLayout\"\n"
                             "    Identifier \"layout\"\n"
                             "    Screen \"screen\"\n"
                             "EndSection\n")
                  .arg(x)
                  .arg(height);
    QFile file(m_dir.filePath("xorg.conf"));
    QFile empty(m_dir.filePath("conf.d/none.conf"));
    // Xorg complains about an empty config directory: give it a file of comments.
    if (!QDir().mkpath(m_dir.filePath("conf.d")) || !file.open(QIODevice::WriteOnly) ||
        file.write(config.toUtf8()) < 0 || !empty.open(QIODevice::WriteOnly) || empty.write("# none\n") < 0)
        return false;
    // Both files must be flushed before the server starts reading them.
    file.close();
    empty.close();
    return startAndWaitForDisplay(m_server, xorgProgram,
                                  {"-config", file.fileName(), "-configdir", m_dir.filePath("conf.d"),
                                   "-logfile", m_dir.filePath("xorg.log"), "-noreset", "-nolisten", "tcp"});
}

bool Desktop::startWindowManager() {
    // A configuration of our own: no user's, no menus; focus goes to new windows as usual.
    m_windowManager.start("openbox", {"--sm-disable"});
    // The poll also stops when openbox exits, so a crash does not cost the full 20 seconds; the
    // last check tells that case from success.
    if (!m_windowManager.waitForStarted(10000) ||
        !pollUntil([this] { return m_windowManager.state() != QProcess::Running || selectionOwned("WM_S0"); },
                   20000) ||
        m_windowManager.state() != QProcess::Running) {
        qWarning() << "openbox did not start:" << m_windowManager.readAllStandardError();
        return false;
    }
    return true;
}

bool Desktop::setCompositor(bool on) {
    if (!on) {
        endProcess(m_compositor);
        // Waits until the selection is free, so that programs no longer see a compositor when this
        // returns.
        return pollUntil([] { return !selectionOwned("_NET_WM_CM_S0"); }, 10000);
    }
    // Asking again while it runs changes nothing.
    if (compositor())
        return true;
    // No configuration of the user's: shadows and fading off, so that screenshots and grabs
    // compare pixel for pixel with what the windows draw.
    m_compositor.start("picom", {"--backend", "xrender", "--no-vsync", "--config", "/dev/null"});
    if (!m_compositor.waitForStarted(10000) ||
        !pollUntil(
            [this] { return m_compositor.state() != QProcess::Running || selectionOwned("_NET_WM_CM_S0"); },
            20000) ||
        m_compositor.state() != QProcess::Running) {
        qWarning() << "picom did not start:" << m_compositor.readAllStandardError();
        return false;
    }
    return true;
}

bool Desktop::startTrayHost() {
    m_trayHost.start("trayer",
                     {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"});
    // Owning this selection is how a tray host announces itself; tray icons have nowhere to dock
    // before that.
    if (!m_trayHost.waitForStarted(10000) ||
        !pollUntil(
            [this] {
                return m_trayHost.state() != QProcess::Running || selectionOwned("_NET_SYSTEM_TRAY_S0");
            },
            20000) ||
        m_trayHost.state() != QProcess::Running) {
        qWarning() << "trayer did not start:" << m_trayHost.readAllStandardError();
        return false;
    }
    return true;
}

} // namespace tamsel::test
