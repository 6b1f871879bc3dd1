// What the tray application costs while it records, against the `tamsel record` command on the
// same scene: a 1920x1080 Xvfb desktop (openbox, trayer, private session bus) with a window that
// changes ten times a second, PulseAudio's test tones and tamsel-server on loopback. Prints the CPU
// of each over the same recording length, and the time from the stop hot key until another
// program reads the link from the clipboard (xdotool and xclip included). Prints figures only.

#include "cpu_time.h"
#include "desktop.h"
#include "pulse_server.h"
#include "service_process.h"
#include "xvfb.h"

#include "storage/recording_store.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

constexpr int recordSeconds = 10;

// Blocks this thread until the program ends, for at most 20 s, so the scene's timer does not fire
// meanwhile. A program that fails to start or prints nothing gives an empty string. Trimming drops
// the final newline, which lets the output be compared with a link.
QString run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(20000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// Spins the event loop (the scene's timer) for `ms`, or until `done`.
template <typename F> bool waitFor(F done, int ms) {
    QDeadlineTimer deadline(ms);
    // The condition is tested before the deadline, so one that already holds returns true at once;
    // false means that the time ran out.
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Sleeping between polls keeps this process from taking a whole core beside the programs
        // being measured, at the price of about 10 ms of resolution.
        QThread::msleep(10);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    tamsel::test::DesktopOptions options;
    options.monitors = {QSize(1920, 1080)};
    options.trayHost = true;
    tamsel::test::Desktop desktop;
    if (const QString missing = tamsel::test::Desktop::missing(options); !missing.isEmpty()) {
        std::fprintf(stderr, "bench_controller: %s\n", qPrintable(missing));
        return 1;
    }
    if (!desktop.start(options))
        return 1;
    QCoreApplication app(argc, argv);
    // A server binary named in the environment wins over the one in the build tree.
    // applicationDirPath() needs the application object, so this comes after it, and before the
    // service starts.
    if (qEnvironmentVariableIsEmpty("TAMSEL_SERVER_BIN"))
        qputenv("TAMSEL_SERVER_BIN",
                QFile::encodeName(QCoreApplication::applicationDirPath() + "/../server/tamsel-server"));
    tamsel::test::PulseServer pulse;
    tamsel::test::ServiceProcess service;
    if (!pulse.start() || !service.start()) {
        std::fprintf(stderr, "bench_controller: PulseAudio or tamsel-server did not start\n");
        return 1;
    }
    QTemporaryDir home;
    QDir().mkpath(home.path() + "/run");
    // XDG_RUNTIME_DIR must be accessible to its owner alone.
    QFile::setPermissions(home.path() + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A platform plugin forced on this process would otherwise be inherited by the programs under
    // test.
    environment.remove("QT_QPA_PLATFORM");
    environment.insert("QT_QUICK_BACKEND", "software");
    environment.insert("HOME", home.path());
    environment.insert("XDG_CONFIG_HOME", home.path() + "/config");
    environment.insert("XDG_DATA_HOME", home.path() + "/data");
    environment.insert("XDG_RUNTIME_DIR", home.path() + "/run");
    environment.insert("TAMSEL_GLOBAL_ORIGIN", service.origin().toString());
    environment.insert("TAMSEL_SERVER", service.origin().toString());
    environment.insert("TAMSEL_TOKEN", service.newToken());
    // Put first, so that the xdg-open written below is found before the system's.
    environment.insert("PATH", home.path() + "/bin:" + environment.value("PATH"));
    QDir().mkpath(home.path() + "/bin");
    QFile browser(home.path() + "/bin/xdg-open"); // no browser opens
    browser.open(QIODevice::WriteOnly);
    browser.write("#!/bin/sh\nexit 0\n");
    browser.close();
    browser.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The folder under the children's XDG_DATA_HOME: the benchmark follows their recordings by
    // reading this store.
    const tamsel::RecordingStore store(home.path() + "/data/Tamsel/Recordings");

    // The scene: a window that changes colour ten times a second.
    tamsel::test::XClient scene;
    const quint32 window = scene.createWindow(QRect(300, 200, 900, 600), 0x336699);
    scene.sync();
    QTimer changes;
    int step = 0;
    QObject::connect(&changes, &QTimer::timeout, [&] {
        // Odd steps give one colour and even steps the other, so every tick changes the picture.
        // The timer fires only while waitFor spins the event loop.
        scene.setColour(window, (++step % 2) ? 0xcc6633 : 0x3366cc);
        scene.sync();
    });
    changes.start(100);

    std::printf("recording 1920x1080 for %d s with a window changing 10 times a second\n", recordSeconds);

    // The command.
    {
        QProcess command;
        command.setProcessEnvironment(environment);
        command.start(QStringLiteral(TAMSEL_APP_BIN),
                      {"record", "--duration", QString::number(recordSeconds)});
        // The first full line of output marks the start, which leaves the launch out of the CPU
        // figure.
        if (!waitFor([&] { return command.canReadLine(); }, 30000)) {
            std::fprintf(stderr, "bench_controller: tamsel record did not start\n");
            return 1;
        }
        const double before = processCpuSeconds(command.processId());
        QElapsedTimer clock;
        clock.start();
        // Waits until the recording is marked captured, for at most 10 + 20 = 30 s. The emptiness
        // test guards first().
        waitFor([&] { return !store.pending().isEmpty() && store.pending().first().recording.captured; },
                (recordSeconds + 20) * 1000);
        const double cpu = processCpuSeconds(command.processId()) - before;
        // For example, 1.5 s of CPU in 10 s is 15 % of a core.
        std::printf("  tamsel record: %.1f %% of a core while recording (%.2f s CPU in %.1f s)\n",
                    100.0 * cpu / (clock.elapsed() / 1000.0), cpu, clock.elapsed() / 1000.0);
        // The command should be gone before the application is measured; the start check further
        // down takes any pending entry as the application's own.
        waitFor([&] { return command.state() == QProcess::NotRunning; }, 60000);
    }

    // The application, started and stopped with the hot key.
    QProcess application;
    application.setProcessEnvironment(environment);
    application.start(QStringLiteral(TAMSEL_APP_BIN), {});
    // xdotool prints the ids of visible windows with exactly this title, so empty output means
    // that there is none yet.
    waitFor(
        [&] {
            return !run("xdotool", {"search", "--onlyvisible", "--name", "^Tamsel$"}).isEmpty();
        },
        30000);
    // A condition that never holds makes waitFor a plain pause with the scene still changing; here
    // it lets the start-up work settle.
    waitFor([] { return false; }, 2000);
    const double idleBefore = processCpuSeconds(application.processId());
    waitFor([] { return false; }, 5000);
    std::printf("  application idle with its window shown: %.1f %% of a core\n",
                100.0 * (processCpuSeconds(application.processId()) - idleBefore) / 5.0);
    run("xdotool", {"key", "ctrl+alt+shift+r"});
    if (!waitFor([&] { return !store.pending().isEmpty(); }, 30000)) {
        std::fprintf(stderr, "bench_controller: the application did not start recording\n");
        return 1;
    }
    // Read now, because the entry leaves the pending list later.
    const QString link = store.pending().first().recording.url;
    const double before = processCpuSeconds(application.processId());
    QElapsedTimer clock;
    clock.start();
    waitFor([] { return false; }, recordSeconds * 1000);
    // Taken before the stop key is sent, so the work of stopping is not counted as recording.
    const double cpu = processCpuSeconds(application.processId()) - before;
    const double seconds = clock.elapsed() / 1000.0;
    QElapsedTimer stop;
    // Started before xdotool runs, so its launch is part of the time.
    stop.start();
    run("xdotool", {"key", "ctrl+alt+shift+r"});
    waitFor([&] { return run("xclip", {"-o", "-selection", "clipboard"}) == link; }, 10000);
    const qint64 toClipboard = stop.elapsed();
    std::printf("  application: %.1f %% of a core while recording (%.2f s CPU in %.1f s)\n",
                100.0 * cpu / seconds, cpu, seconds);
    std::printf("  stop hot key to the link read by xclip: %lld ms (xdotool and xclip included)\n",
                toClipboard);
    // Lets the recording leave the pending list before the application is told to quit.
    waitFor([&] { return store.pending().isEmpty(); }, 60000);
    ::kill(pid_t(application.processId()), SIGTERM);
    // Destroying a QProcess that still runs kills it, so the application gets time to end by
    // itself, before its temporary home is removed.
    application.waitForFinished(30000);
    return 0;
}
