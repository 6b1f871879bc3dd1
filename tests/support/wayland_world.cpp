/*
 * Builds a throwaway desktop out of real programs and lets a test drive it. start() brings the
 * pieces up in dependency order: bus, compositor, pointer helper, PipeWire, session manager,
 * portal backend, portal. Each step adds what it learned (bus address, display name, sway socket)
 * to m_base, the environment that later pieces and clients inherit. spawn() records every process
 * in start order, and stop() ends them in reverse. The remaining methods work through short-lived
 * tools (swaymsg, grim), the pointer helper's pipe, or files in the temporary folder that the
 * chooser script reads and writes.
 */
#include "wayland_world.h"

#include "files.h"
#include "poll.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QtDebug>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamsel::test {

namespace {

// Given to each wait separately, so a slow machine can take several times this for a whole
// start().
constexpr int startMs = 15'000; // per piece; each comes up in well under a second when idle

// sway refuses to run as root: as root, the compositor runs as `nobody`.
constexpr uid_t nobody = 65534;

// Both paths go in through one arg() call, which replaces %1 and %2 in a single pass, so a percent
// sign inside the first path is not taken for a placeholder. EXTERNAL identifies a client by the
// uid the kernel reports for its socket.
QString busConfig(const QString& socket, const QString& services) {
    // Only our own services are activatable: no document portal (it would mount FUSE), no
    // second copy of the portal started behind the test's back. Any uid may connect, since the
    // compositor may run as another user.
    return QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%1</listen>
  <auth>EXTERNAL</auth>
  <servicedir>%2</servicedir>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)")
        .arg(socket, services);
}

} // namespace

// The processes have to end while the temporary folder still exists, since their sockets and logs
// are in it. Stopping them here, before members are destroyed, ensures that whatever the order of
// the fields.
WaylandWorld::~WaylandWorld() {
    stop();
}

// Programs that are run by bare name are looked up on PATH; the portal's pieces are checked by
// absolute path because libexec folders are not normally on PATH. start() joins the result into
// its failure message.
QStringList WaylandWorld::missingPrograms() {
    QStringList missing;
    for (const char* program :
         {"sway", "swaymsg", "grim", "dbus-daemon", "pipewire", "wireplumber", "pw-metadata"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty())
            missing << QString::fromLatin1(program);
    for (const char* program : {"/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-desktop-portal-wlr",
                                "/usr/libexec/xdg-permission-store"})
        if (!QFileInfo(QString::fromLatin1(program)).isExecutable())
            missing << QString::fromLatin1(program);
#ifdef TAMSEL_SCREENCOPY_SHM
    if (!QFileInfo::exists(QStringLiteral(TAMSEL_SCREENCOPY_SHM)))
        missing << QStringLiteral(TAMSEL_SCREENCOPY_SHM);
#else
    // A build without the macro therefore has a non-empty list, and start() refuses before it
    // spawns anything, whatever the options.
    missing << QStringLiteral("the screencopy preload library");
#endif
    return missing;
}

// For start() to call on an error: it tears down the pieces already running, so a failed start
// leaves no half-built world. stop() does not touch m_failure, so the reason stays readable
// through failure().
QString WaylandWorld::fail(const QString& why) {
    m_failure = why;
    qWarning().noquote() << "Wayland test world:" << why;
    stop();
    return why;
}

// Returns a pointer the world keeps owning, or nullptr when the program could not be started
// within 5 seconds. The list holds unique_ptrs, so the pointer stays valid as the list grows,
// until stop() removes the entry. Started means only that the program runs; callers wait for its
// socket or bus name themselves.
QProcess* WaylandWorld::spawn(const QString& name, const QString& program, const QStringList& arguments,
                              const QProcessEnvironment& environment, bool talk) {
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment);
    // Standard output begins the log afresh and standard error is then appended to the same file,
    // so spawning a second program under the same name discards the first one's log. A process to
    // talk to keeps its pipes, and only its errors are logged.
    if (!talk) {
        process->setStandardInputFile(QProcess::nullDevice());
        process->setStandardOutputFile(m_dir.filePath(name + ".log"));
    }
    process->setStandardErrorFile(m_dir.filePath(name + ".log"), QIODevice::Append);
    process->start(program, arguments);
    if (!process->waitForStarted(5000))
        return nullptr;
    // Recorded only once it runs; the position in this list is what gives stop() its reverse
    // order.
    m_processes.emplace_back(name, std::move(process));
    return m_processes.back().second.get();
}

// Uses a named connection to the world's own bus, because the process-wide session bus may belong
// to the real desktop. An error reply yields false from value(), so the poll simply goes on.
bool WaylandWorld::waitForName(const QString& name, int ms) {
    const QString connection = QStringLiteral("tamsel-test-world");
    bool found = false;
    {
        QDBusConnection bus = QDBusConnection::connectToBus(m_busAddress, connection);
        // NameHasOwner activates nothing; a call to the name would start a second copy.
        found = bus.isConnected() &&
                pollUntil([&] { return bus.interface()->isServiceRegistered(name).value(); }, ms);
    }
    // The connection closes only when no QDBusConnection object refers to it, hence the inner
    // scope above. Without this call, connectToBus() would hand back the old connection under the
    // same name, even after a restart with a new bus.
    QDBusConnection::disconnectFromBus(connection);
    return found;
}

// May be called again on the same object: the old world is stopped and its state removed first.
// The order of the steps matters, as each reads variables that earlier ones put into m_base.
bool WaylandWorld::start(const Options& options) {
    stop();
    m_failure.clear();
    // All programs are checked before any is spawned, so a missing one is reported by name at once
    // instead of as a timeout later.
    if (const QStringList missing = missingPrograms(); !missing.isEmpty()) {
        fail(QStringLiteral("not installed: ") + missing.join(QStringLiteral(", ")));
        return false;
    }
    // These are needed only for the option that asks for them, so they are not in
    // missingPrograms(). xhost serves twice: in sway's config to admit our user, and below as the
    // probe.
    if (options.xwayland)
        for (const char* program : {"Xwayland", "xhost"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty()) {
                fail(QStringLiteral("not installed: ") + QString::fromLatin1(program));
                return false;
            }
    if (options.tray && QStandardPaths::findExecutable(QStringLiteral("swaybar")).isEmpty()) {
        fail(QStringLiteral("not installed: swaybar"));
        return false;
    }
    if (!m_dir.isValid()) {
        fail(QStringLiteral("no temporary folder"));
        return false;
    }
    const bool root = ::geteuid() == 0;
    const QString top = m_dir.path();
    ::chmod(QFile::encodeName(top).constData(), 0755); // sway may run as another user
    m_run = top + QStringLiteral("/run");
    // As root the two runtime folders differ, for example /tmp/w/run for us and /tmp/w/sway for
    // the compositor. Otherwise both names mean the same folder, and the loops below simply visit
    // it twice.
    m_sway = root ? top + QStringLiteral("/sway") : m_run;
    const QString home = top + QStringLiteral("/home");
    const QString services = top + QStringLiteral("/services");
    // Each start is a new desktop: nothing of the one before (permissions, choices) is left.
    for (const QString& dir : {m_run, m_sway, home, services})
        QDir(dir).removeRecursively();
    // A leftover bus socket would satisfy the wait for dbus-daemon before the new one listens.
    // Removing chooser.log sets choices() back to zero, and removing decline makes accepting the
    // default again.
    for (const char* file : {"chooser.log", "decline", "bus", "display"})
        QFile::remove(m_dir.filePath(QString::fromLatin1(file)));
    for (const QString& dir : {m_run, m_sway, home, services})
        QDir().mkpath(dir);
    ::chmod(QFile::encodeName(m_run).constData(), 0700);

    // Every program of the world keeps its state under the world's folder.
    m_base = QProcessEnvironment::systemEnvironment();
    // Values from the surrounding desktop would send clients to its display, bus or sound server.
    // The ones the world needs are put back as its own pieces come up.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "SWAYSOCK",
                             "PULSE_SERVER", "LD_PRELOAD", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP"})
        m_base.remove(QString::fromLatin1(name));
    m_base.insert(QStringLiteral("HOME"), home);
    m_base.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_run);
    m_base.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    m_base.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    m_base.insert(QStringLiteral("XDG_STATE_HOME"), home + QStringLiteral("/.local/state"));
    m_base.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));

    // 1. The session bus, where the compositor's own clients (swaybar, as another user) reach it too.
    const QString busSocket = top + QStringLiteral("/bus");
    writeFile(top + QStringLiteral("/bus.conf"), busConfig(busSocket, services).toUtf8());
    // The daemon starts this service on the first call to its name. It passes on its own
    // environment, which is m_base, so the permissions land in the world's home too.
    writeFile(services + QStringLiteral("/org.freedesktop.impl.portal.PermissionStore.service"),
              "[D-BUS Service]\nName=org.freedesktop.impl.portal.PermissionStore\n"
              "Exec=/usr/libexec/xdg-permission-store\n");
    // With --nofork the daemon stays the very process spawn() holds, so stop() can end it.
    if (!spawn(QStringLiteral("dbus"), QStringLiteral("dbus-daemon"),
               {QStringLiteral("--config-file=") + top + QStringLiteral("/bus.conf"),
                QStringLiteral("--nofork"), QStringLiteral("--nopidfile")},
               m_base) ||
        !pollUntil([&] { return QFileInfo::exists(busSocket); }, startMs)) {
        fail(QStringLiteral("dbus-daemon did not start"));
        return false;
    }
    m_busAddress = QStringLiteral("unix:path=") + busSocket;
    m_base.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_busAddress);

    // 2. sway, headless and drawing in software.
    QByteArray config = "default_border none\n"
                        "focus_follows_mouse no\n"
                        "output HEADLESS-1 resolution 1920x1080 position 0,0 bg #ff0000 solid_color\n"
                        // A native application's window floats where the test puts it.
                        "for_window [app_id=\"tamsel-test-target\"] floating enable\n";
    // Lies in sway's folder because sway's user writes it. The config line fills a .new file and
    // renames it, so once this name exists its content is complete.
    const QString displayFile = m_sway + QStringLiteral("/display");
    if (options.xwayland)
        // sway's XWayland admits only its own user: the test's clients may run as another.
        config +=
            QStringLiteral("xwayland force\n"
                           "exec sh -c 'xhost +si:localuser:%1 >/dev/null; echo \"$DISPLAY\" > %2.new && "
                           "mv %2.new %2'\n")
                .arg(QString::fromLocal8Bit(::getpwuid(::geteuid())->pw_name), displayFile)
                .toUtf8();
    else
        config += "xwayland disable\n";
    if (options.tray)
        config += "bar {\n  position bottom\n  tray_output *\n  tray_padding 2\n  height 28\n}\n";
    writeFile(m_sway + QStringLiteral("/sway.conf"), config);
    QProcessEnvironment swayEnv = m_base;
    if (!options.tray) // swaybar's tray is the compositor's only client of the bus
        swayEnv.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    // m_run is ours with mode 0700, so a compositor running as nobody could not enter it; its
    // runtime folder and home are therefore both m_sway.
    swayEnv.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_sway);
    swayEnv.insert(QStringLiteral("HOME"), m_sway);
    // Headless backend, no input devices required, pixman as software renderer, and one output.
    // wlroots names that output HEADLESS-1, the name that the sway config above and the chooser
    // script below rely on.
    swayEnv.insert(QStringLiteral("WLR_BACKENDS"), QStringLiteral("headless"));
    swayEnv.insert(QStringLiteral("WLR_LIBINPUT_NO_DEVICES"), QStringLiteral("1"));
    swayEnv.insert(QStringLiteral("WLR_RENDERER"), QStringLiteral("pixman"));
    swayEnv.insert(QStringLiteral("WLR_HEADLESS_OUTPUTS"), QStringLiteral("1"));
    QString swayProgram = QStringLiteral("sway");
    QStringList swayArguments{QStringLiteral("-c"), m_sway + QStringLiteral("/sway.conf")};
    if (root) {
        if (::chown(QFile::encodeName(m_sway).constData(), nobody, nobody) != 0 ||
            ::chmod(QFile::encodeName(m_sway).constData(), 0700) != 0) {
            fail(QStringLiteral("cannot hand sway its runtime folder"));
            return false;
        }
        // The command becomes setpriv --reuid=65534 --regid=65534 --clear-groups sway -c followed
        // by the config path. setpriv replaces itself with sway, so the process held by spawn() is
        // the compositor and signals from stop() reach it.
        swayArguments = QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                    QStringLiteral("--clear-groups"), swayProgram} +
                        swayArguments;
        swayProgram = QStringLiteral("setpriv");
        // The script opens the world's folder as descriptor 3 before the tmpfs hides it, recreates
        // the path, and binds the folder back through /proc/self/fd/3. Without --no-canonicalize,
        // mount would resolve that link to the path, which by then is the new empty folder. The
        // shift drops the folder, leaving the setpriv command to exec.
        if (options.xwayland) {
            // A mount namespace with an empty /tmp of its own, the world's folder bound back into
            // it at the same path: XWayland's lock and socket files there meet no other server's.
            // (Its abstract socket is still shared, and a number taken there is skipped.)
            const QString inner = QStringLiteral(
                "exec 3< \"$1\" && mount -t tmpfs -o mode=1777 tamsel-tmp /tmp && mkdir -p \"$1\" && "
                "mount --no-canonicalize --bind /proc/self/fd/3 \"$1\" && exec 3<&- && shift && exec \"$@\"");
            // After the script text, sh becomes $0 and the world's folder $1. Private propagation
            // keeps the mounts from showing outside. unshare has to be outermost, since mounting
            // needs the root rights that setpriv gives up.
            swayArguments = QStringList{QStringLiteral("--mount"),
                                        QStringLiteral("--propagation"),
                                        QStringLiteral("private"),
                                        QStringLiteral("sh"),
                                        QStringLiteral("-c"),
                                        inner,
                                        QStringLiteral("sh"),
                                        top,
                                        swayProgram} +
                            swayArguments;
            swayProgram = QStringLiteral("unshare");
        }
    }
    if (!spawn(QStringLiteral("sway"), swayProgram, swayArguments, swayEnv)) {
        fail(QStringLiteral("sway did not start"));
        return false;
    }
    const auto findSockets = [&] {
        // Sockets are listed only with QDir::System; QDir::Files alone leaves them out.
        for (const QString& entry : QDir(m_sway).entryList(QDir::System | QDir::Files)) {
            // From wayland-1 and wayland-1.lock only the first is taken. The bare name is kept, as
            // WAYLAND_DISPLAY expects, whereas the IPC socket is stored with its full path. Both
            // fields were emptied by stop(), so names from an earlier run cannot end the wait.
            if (entry.startsWith(QStringLiteral("wayland-")) && !entry.endsWith(QStringLiteral(".lock")))
                m_display = entry;
            if (entry.startsWith(QStringLiteral("sway-ipc.")))
                m_swaySocket = m_sway + QLatin1Char('/') + entry;
        }
        return !m_display.isEmpty() && !m_swaySocket.isEmpty();
    };
    if (!pollUntil(findSockets, startMs)) {
        fail(QStringLiteral("sway did not start: ") +
             QString::fromUtf8(readFile(m_dir.filePath("sway.log")).right(600)));
        return false;
    }
    if (root) // clients running as root reach sway's socket through our runtime folder
        QFile::link(m_sway + QLatin1Char('/') + m_display, m_run + QLatin1Char('/') + m_display);
    // Clients look this bare name up in their XDG_RUNTIME_DIR, which is m_run; that is why the
    // link above is needed when sway has a folder of its own.
    m_base.insert(QStringLiteral("WAYLAND_DISPLAY"), m_display);
    m_base.insert(QStringLiteral("SWAYSOCK"), m_swaySocket);
    // The output draws once sway answers on its socket.
    if (!pollUntil([&] { return sway(QStringLiteral("nop")); }, startMs)) {
        fail(QStringLiteral("sway does not answer"));
        return false;
    }
#ifdef TAMSEL_TEST_POINTER
    // The mouse, before any client: one that binds its pointer after a click misses that click.
    m_pointer = spawn(QStringLiteral("pointer"), QStringLiteral(TAMSEL_TEST_POINTER), {}, m_base, true);
#endif
    if (options.xwayland) {
        if (!pollUntil([&] { return QFileInfo::exists(displayFile); }, startMs)) {
            fail(QStringLiteral("XWayland did not start: ") + log(QStringLiteral("sway"), 600));
            return false;
        }
        m_xDisplay = QString::fromUtf8(readFile(displayFile)).trimmed();
        // Ready once it answers a client of ours.
        const auto answers = [&] {
            // xhost without arguments has to connect and ask for the access list, so exit code 0
            // shows both that the server answers and that our user is admitted. DISPLAY is set
            // only for the probe; clients get it from environment().
            QProcess probe;
            QProcessEnvironment env = m_base;
            env.insert(QStringLiteral("DISPLAY"), m_xDisplay);
            probe.setProcessEnvironment(env);
            probe.start(QStringLiteral("xhost"), {});
            return probe.waitForFinished(5000) && probe.exitCode() == 0;
        };
        if (m_xDisplay.isEmpty() || !pollUntil(answers, startMs)) {
            fail(QStringLiteral("XWayland does not answer on ") + m_xDisplay);
            return false;
        }
    }

    // 3. PipeWire and its session manager, which publishes the "default" metadata when ready.
    if (!spawn(QStringLiteral("pipewire"), QStringLiteral("pipewire"), {}, m_base) ||
        !pollUntil([&] { return QFileInfo::exists(m_run + QStringLiteral("/pipewire-0")); }, startMs)) {
        fail(QStringLiteral("pipewire did not start"));
        return false;
    }
    if (!spawn(QStringLiteral("wireplumber"), QStringLiteral("wireplumber"), {}, m_base) ||
        !pollUntil(
            [&] {
                QProcess metadata;
                metadata.setProcessEnvironment(m_base);
                metadata.start(QStringLiteral("pw-metadata"),
                               {QStringLiteral("-n"), QStringLiteral("default")});
                // The output is searched as well as the exit awaited, so the session manager
                // counts as ready only once the tool names the object.
                return metadata.waitForFinished(5000) &&
                       metadata.readAllStandardOutput().contains("\"default\"");
            },
            startMs)) {
        fail(QStringLiteral("wireplumber did not start"));
        return false;
    }
    // The world is complete here for tests that need no cast; the chooser script is not written
    // and choices() stays at zero.
    if (!options.portal)
        return true;

    // 4. The portal's wlroots backend, with the chooser this test steers.
    const QString chooser = top + QStringLiteral("/chooser.sh");
    // Each run adds one line to chooser.log, which choices() counts. If the file decline exists
    // the script prints nothing, which the backend takes as no output chosen. The check happens on
    // every run, so setChoice() works without restarting the backend.
    writeFile(chooser, QStringLiteral("#!/bin/sh\necho ran >> '%1/chooser.log'\n"
                                      "[ -e '%1/decline' ] && exit 0\necho HEADLESS-1\n")
                           .arg(top)
                           .toUtf8());
    QFile::setPermissions(chooser, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString backendConfig = top + QStringLiteral("/xdpw.conf");
    writeFile(backendConfig, QStringLiteral("[screencast]\nchooser_type=simple\nchooser_cmd=%1\nmax_fps=30\n")
                                 .arg(chooser)
                                 .toUtf8());
    QProcessEnvironment portalEnv = m_base;
    portalEnv.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("sway"));
    // A separate copy, so that the preload library is loaded into the backend and not into the
    // portal started after it.
    QProcessEnvironment backendEnv = portalEnv;
#ifdef TAMSEL_SCREENCOPY_SHM
    if (options.shmCast)
        backendEnv.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(TAMSEL_SCREENCOPY_SHM));
    // Read by the preload library alone, so it has no effect when shmCast is off.
    backendEnv.insert(QStringLiteral("TAMSEL_TEST_FIRST_FRAME_DELAY_MS"),
                      QString::number(options.firstFrameDelayMs));
#endif
    // The bus has no service file for this name and cannot start the backend on demand, so it must
    // own its name before the portal comes up and looks for it.
    const QString backendName = QStringLiteral("org.freedesktop.impl.portal.desktop.wlr");
    // Its warnings in its log (a frame it found no free buffer for, among others).
    if (!spawn(QStringLiteral("xdpw"), QStringLiteral("/usr/libexec/xdg-desktop-portal-wlr"),
               {QStringLiteral("-l"), QStringLiteral("WARN"), QStringLiteral("-c"), backendConfig},
               backendEnv) ||
        !waitForName(backendName, startMs)) {
        fail(QStringLiteral("xdg-desktop-portal-wlr did not start"));
        return false;
    }
    // 5. The portal itself.
    if (!spawn(QStringLiteral("portal"), QStringLiteral("/usr/libexec/xdg-desktop-portal"), {}, portalEnv) ||
        !waitForName(QStringLiteral("org.freedesktop.portal.Desktop"), startMs)) {
        fail(QStringLiteral("xdg-desktop-portal did not start"));
        return false;
    }
    return true;
}

// Clients go before the compositor, and the bus, started first, goes last. Does nothing on an
// empty list, so start(), fail() and the destructor can call it freely.
void WaylandWorld::stop() {
    while (!m_processes.empty()) {
        auto& process = m_processes.back().second;
        // A piece gets 3 seconds to end on the polite signal and is then killed, so one that hangs
        // delays the teardown by about 6 seconds at most. One that already ended is just removed.
        if (process->state() != QProcess::NotRunning) {
            process->terminate();
            if (!process->waitForFinished(3000)) {
                process->kill();
                process->waitForFinished(3000);
            }
        }
        // Deletes the QProcess, so pointers returned by launch() must not be used after this.
        m_processes.pop_back();
    }
    // Pointed into the list just emptied; pointer() relies on null to refuse commands.
    m_pointer = nullptr;
    m_display.clear();
    m_xDisplay.clear();
    m_swaySocket.clear();
}

// Built on m_base, so it is complete only after a successful start(). The session type and desktop
// name are added here because start() strips the outer desktop's values.
QProcessEnvironment WaylandWorld::environment() const {
    QProcessEnvironment env = m_base;
    env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
    env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("sway"));
    if (!m_xDisplay.isEmpty())
        env.insert(QStringLiteral("DISPLAY"), m_xDisplay);
    return env;
}

// Changes the variables of the test process itself, and stop() does not restore them. Call it
// before anything here connects: Qt, for one, reads the session bus address on first use. HOME and
// the other XDG folders are left as they were.
void WaylandWorld::enter() const {
    const QProcessEnvironment env = environment();
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "WAYLAND_DISPLAY",
                             "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "SWAYSOCK"})
        qputenv(name, env.value(QString::fromLatin1(name)).toLocal8Bit());
    // Unset, not left alone, so that an X11 client of this process cannot end up on the outer
    // desktop's server.
    if (m_xDisplay.isEmpty())
        qunsetenv("DISPLAY");
    else
        qputenv("DISPLAY", m_xDisplay.toLocal8Bit());
}

// The choice holds for every later run of the chooser, until it is changed or start() resets it to
// accept.
void WaylandWorld::setChoice(bool accept) {
    const QString decline = m_dir.filePath(QStringLiteral("decline"));
    if (accept)
        QFile::remove(decline);
    else
        writeFile(decline, "1");
}

int WaylandWorld::choices() const {
    return int(readFile(m_dir.filePath(QStringLiteral("chooser.log"))).count('\n'));
}

// Also false while no socket is known, that is before sway is up or after stop(). start() polls it
// with the harmless command nop to learn when sway answers. The exit status is checked too,
// because the exit code means nothing after a crash.
bool WaylandWorld::sway(const QString& command) {
    if (m_swaySocket.isEmpty())
        return false;
    QProcess message;
    message.setProcessEnvironment(m_base);
    message.start(QStringLiteral("swaymsg"), {QStringLiteral("-s"), m_swaySocket, command});
    return message.waitForFinished(10'000) && message.exitStatus() == QProcess::NormalExit &&
           message.exitCode() == 0;
}

// The file stays in the world's folder until the object is destroyed; taking another under the
// same name overwrites it.
QString WaylandWorld::screenshot(const QString& name) {
    const QString path = m_dir.filePath(name + QStringLiteral(".png"));
    QProcess grim;
    grim.setProcessEnvironment(m_base);
    grim.start(QStringLiteral("grim"), {path});
    return grim.waitForFinished(10'000) && grim.exitCode() == 0 ? path : QString();
}

// An environment passed in is used as it is, with nothing merged into it. The log is named after
// the program's file name, so launching /opt/demo/target makes log("target") return its output.
// Returns nullptr when the program does not start.
QProcess* WaylandWorld::launch(const QString& program, const QStringList& arguments,
                               std::optional<QProcessEnvironment> environment) {
    if (!environment) {
        environment = this->environment();
        environment->insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    }
    return spawn(QFileInfo(program).fileName(), program, arguments, *environment);
}

// The limit applies to the raw bytes, before they are decoded as UTF-8.
QString WaylandWorld::log(const QString& piece, int characters) const {
    return QString::fromUtf8(readFile(m_dir.filePath(piece + QStringLiteral(".log"))).right(characters));
}

// Sends one command line to the helper and waits for its "ok"; other lines, such as the initial
// "ready", are read and dropped. Returns false at once when there is no helper, which start() does
// not treat as a failure.
bool WaylandWorld::pointer(const QByteArray& line) {
    if (!m_pointer || m_pointer->state() != QProcess::Running)
        return false;
    m_pointer->write(line + '\n');
    // Each line is answered once the compositor has handled it; the first after "ready".
    return pollUntil(
               [&] {
                   // Waiting here also pushes out the line just written, as no event loop need be
                   // running to do it.
                   m_pointer->waitForReadyRead(50);
                   while (m_pointer->canReadLine())
                       if (m_pointer->readLine().trimmed() == "ok")
                           return true;
                   // A helper that has exited ends the poll early; the state check after it then
                   // turns the result into false.
                   return m_pointer->state() != QProcess::Running;
               },
               10'000) &&
           m_pointer->state() == QProcess::Running;
}

bool WaylandWorld::pointerMove(int x, int y) {
    return pointer("move " + QByteArray::number(x) + ' ' + QByteArray::number(y));
}

// The button stays down until pointerRelease(), so a drag is a press, one or more pointerMove()
// calls, and a release.
bool WaylandWorld::pointerPress() {
    return pointer("press");
}

bool WaylandWorld::pointerRelease() {
    return pointer("release");
}

// One command with one answer: click(400, 300) sends "click 400 300".
bool WaylandWorld::click(int x, int y) {
    return pointer("click " + QByteArray::number(x) + ' ' + QByteArray::number(y));
}

QByteArray WaylandWorld::tree() {
    if (m_swaySocket.isEmpty())
        return {};
    QProcess message;
    message.setProcessEnvironment(m_base);
    // -r asks for the raw JSON instead of swaymsg's readable summary.
    message.start(QStringLiteral("swaymsg"), {QStringLiteral("-s"), m_swaySocket, QStringLiteral("-r"),
                                              QStringLiteral("-t"), QStringLiteral("get_tree")});
    return message.waitForFinished(10'000) && message.exitCode() == 0 ? message.readAllStandardOutput()
                                                                      : QByteArray();
}

// The entry stays in m_processes, and stop() later finds it not running and just removes it.
// Nothing restarts the backend, so casts need a new start() afterwards. Without the portal option
// no entry matches and nothing happens.
void WaylandWorld::killCastBackend() {
    for (auto& [name, process] : m_processes)
        if (name == u"xdpw") {
            // A kill the process cannot catch, so it gets no chance to close its casts; the wait
            // makes sure it is gone on return.
            process->kill();
            process->waitForFinished(5000);
        }
}

} // namespace tamsel::test
