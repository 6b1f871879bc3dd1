#pragma once

// A private Wayland desktop for capture tests: headless sway drawing in software, PipeWire with
// WirePlumber, and the desktop portal with its wlroots backend on a private session bus. The
// backend's output chooser is a script the test steers (accept or decline, like a user in the
// dialog) and counts. Every piece is a real program; each test that needs the world starts it
// and QSKIPs when a piece is missing here.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <vector>

namespace tamsel::test {

class WaylandWorld {
public:
    struct Options {
        bool portal = true; // the desktop portal and its wlroots backend
        // The backend of Debian 12 starts a cast only when the compositor offers DMA-BUF, which
        // software rendering never does; a small preload library makes it go on with shared
        // memory. Off, the portal refuses every cast as it would on such a machine.
        bool shmCast = true;
        // With the preload library: the cast's first picture reaches the portal this many ms
        // late, as from a loaded desktop; -1: no picture ever does.
        int firstFrameDelayMs = 0;
        // XWayland, started with sway: X11 clients (DISPLAY) are windows of the Wayland desktop.
        // The compositor then runs in a mount namespace of its own with a private /tmp, so the X
        // display number it takes collides with no other X server here (as root only).
        bool xwayland = false;
        // swaybar at the bottom of the output, a StatusNotifier host with its tray on the right.
        bool tray = false;
    };

    WaylandWorld() = default;
    ~WaylandWorld();
    WaylandWorld(const WaylandWorld&) = delete;
    WaylandWorld& operator=(const WaylandWorld&) = delete;

    // The programs of the world that are not installed here; empty when all are.
    static QStringList missingPrograms();

    // Starts every piece in order, each waited for; false with failure() saying which piece did
    // not come up. The output HEADLESS-1 is 1920 x 1080, solid red.
    bool start(const Options& options);
    bool start() { return start(Options{}); }
    QString failure() const { return m_failure; }
    // Stops every piece, newest first. Also done by the destructor.
    void stop();

    // The environment of a client of this desktop: its bus, runtime folder, WAYLAND_DISPLAY,
    // XDG_SESSION_TYPE=wayland, XDG_CURRENT_DESKTOP=sway, and DISPLAY only with XWayland.
    QProcessEnvironment environment() const;
    // Puts this process in the world (the variables of environment()).
    void enter() const;
    QString busAddress() const { return m_busAddress; }
    // XWayland's display (":1"), empty without it.
    QString xDisplay() const { return m_xDisplay; }

    // The desktop's mouse, a virtual pointer: moves to (x, y) on the output, and presses and
    // releases the left button there; each answers once sway has handled it. False when the
    // pointer could not be made or sway did not answer.
    bool pointerMove(int x, int y);
    bool pointerPress();
    bool pointerRelease();
    bool click(int x, int y);
    // sway's tree of windows (swaymsg -t get_tree), as JSON; empty when sway did not answer.
    QByteArray tree();

    // The next output choice: accept (HEADLESS-1) or decline, as the user would in the dialog.
    void setChoice(bool accept);
    // How often the output chooser ran so far.
    int choices() const;

    // Runs a sway command (swaymsg); false when sway refused it.
    bool sway(const QString& command);
    // The output as sway draws it now, as a PNG file (grim); empty when it failed.
    QString screenshot(const QString& name);
    // Starts a Wayland client of this desktop (in `environment`, by default environment() with
    // QT_QPA_PLATFORM=wayland); it is stopped with the world. Its output goes to its log.
    QProcess* launch(const QString& program, const QStringList& arguments,
                     std::optional<QProcessEnvironment> environment = std::nullopt);

    // The end of a piece's output ("sway", "pipewire", "wireplumber", "xdpw", "portal"), for
    // messages when something went wrong.
    QString log(const QString& piece, int characters = 2000) const;

    // Kills the portal's wlroots backend, as a crash would.
    void killCastBackend();

private:
    // With `talk`, the test writes to its standard input and reads its standard output.
    QProcess* spawn(const QString& name, const QString& program, const QStringList& arguments,
                    const QProcessEnvironment& environment, bool talk = false);
    bool waitForName(const QString& name, int ms);
    QString fail(const QString& why);
    bool pointer(const QByteArray& line);

    QTemporaryDir m_dir;
    QString m_run;  // our runtime folder (0700)
    QString m_sway; // sway's runtime folder, its own when it runs as another user
    QString m_busAddress;
    QString m_display; // WAYLAND_DISPLAY
    QString m_xDisplay;
    QProcess* m_pointer = nullptr;
    QString m_swaySocket;
    QString m_failure;
    QProcessEnvironment m_base;
    std::vector<std::pair<QString, std::unique_ptr<QProcess>>> m_processes;
};

} // namespace tamsel::test
