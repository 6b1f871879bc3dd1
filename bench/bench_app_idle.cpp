// What the tray application costs while it waits: on a private desktop (Xvfb 1280x720, openbox,
// trayer, a session bus of its own) the real `tamsel`, first with its main window open and the
// pointer still, then after the window is closed. Prints, for each state, the resident and
// proportional memory (/proc/PID/smaps_rollup), the mappings that hold most of it, the threads and
// how often each woke (the times the scheduler ran it, /proc/PID/task/TID/schedstat), and the time
// from a second launch until the window shows again. Prints figures only.
//
// bench_app_idle [tamsel] [seconds counted per state, 5] [rounds of close and reopen, 3]

#include "desktop.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

QString output(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(20000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// The main window's X id while it is viewable, else empty.
QString mainWindow() {
    return output("xdotool", {"search", "--onlyvisible", "--name", "^Tamsel$"}).section('\n', 0, 0);
}

template <typename F> bool waitFor(F done, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms)
            return false;
        QThread::usleep(2000);
    }
    return true;
}

// Closes the main window with Ctrl+W typed into it as a person would (XTest: a key sent to the
// window with XSendEvent may reach it twice, closing it again the moment it reopens).
bool closeMainWindow() {
    output("xdotool", {"windowactivate", "--sync", mainWindow(), "key", "ctrl+w"});
    return waitFor([] { return mainWindow().isEmpty(); }, 10000);
}

// A "Key:  N kB" line of a /proc file, in KiB; -1 when missing.
long long procKiB(const QString& path, const QByteArray& key) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').first().toLongLong();
    return -1;
}

// Resident KiB per mapped file (anonymous memory and the heap under their bracketed names).
QMap<QString, long long> residentByMapping(qint64 pid) {
    QMap<QString, long long> sizes;
    QFile file(QStringLiteral("/proc/%1/smaps").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return sizes;
    QString current;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 5 && !fields[0].endsWith(':') && fields[0].contains('-')) { // a mapping's head
            current = fields.size() >= 6 ? QString::fromLocal8Bit(fields.mid(5).join(' ')).section('/', -1)
                                         : QStringLiteral("[anonymous]");
        } else if (fields.size() >= 2 && fields[0] == "Rss:") {
            sizes[current] += fields[1].toLongLong();
        }
    }
    return sizes;
}

struct ThreadCount {
    QString name;
    long long runs = 0;
};

// Each thread's name and the number of times it has been run so far.
QHash<qint64, ThreadCount> threads(qint64 pid) {
    QHash<qint64, ThreadCount> all;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + "/comm"));
        QFile stat(tasks.filePath(tid + "/schedstat"));
        if (!comm.open(QIODevice::ReadOnly) || !stat.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> fields = stat.readAll().trimmed().split(' ');
        all[tid.toLongLong()] = {QString::fromLocal8Bit(comm.readAll().trimmed()),
                                 fields.size() >= 3 ? fields[2].toLongLong() : 0};
    }
    return all;
}

// Prints the memory, the largest mappings and the wake-ups over `seconds` of a state.
void report(const char* state, qint64 pid, int seconds) {
    const QString rollup = QStringLiteral("/proc/%1/smaps_rollup").arg(pid);
    std::printf("%s\n  RSS %.1f MiB, PSS %.1f MiB (anonymous %.1f MiB)\n", state,
                procKiB(rollup, "Rss:") / 1024.0, procKiB(rollup, "Pss:") / 1024.0,
                procKiB(rollup, "Anonymous:") / 1024.0);
    const QMap<QString, long long> sizes = residentByMapping(pid);
    QList<QPair<long long, QString>> largest;
    for (auto it = sizes.begin(); it != sizes.end(); ++it)
        largest.append({it.value(), it.key()});
    std::sort(largest.begin(), largest.end(), std::greater<>());
    std::printf("  largest:");
    for (int i = 0; i < std::min<qsizetype>(8, largest.size()); ++i)
        std::printf(" %s %.1f;", qPrintable(largest[i].second), largest[i].first / 1024.0);
    std::printf("\n");
    // OpenCV's own libraries: the camera effects' module links them, the tray needs none.
    int files = 0, opencv = 0;
    long long opencvKiB = 0;
    for (auto it = sizes.begin(); it != sizes.end(); ++it) {
        files += !it.key().startsWith('[');
        if (it.key().startsWith(QLatin1String("libopencv_"))) {
            ++opencv;
            opencvKiB += it.value();
        }
    }
    std::printf("  %d files mapped; OpenCV: %d libraries, %.1f MiB resident\n", files, opencv,
                opencvKiB / 1024.0);

    const auto before = threads(pid);
    QThread::sleep(seconds);
    const auto after = threads(pid);
    double total = 0;
    QList<QPair<double, QString>> woken;
    for (auto it = after.begin(); it != after.end(); ++it) {
        const double rate = double(it->runs - before.value(it.key()).runs) / seconds;
        total += rate;
        woken.append({rate, it->name});
    }
    std::sort(woken.begin(), woken.end(), std::greater<>());
    std::printf("  %lld threads, %.1f wake-ups a second in all; busiest:", (long long)after.size(), total);
    for (int i = 0; i < std::min<qsizetype>(4, woken.size()); ++i)
        std::printf(" %s %.1f/s;", qPrintable(woken[i].second), woken[i].first);
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString program = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(TAMSEL_APP_BIN);
    const int seconds = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
    const int rounds = argc > 3 ? std::max(1, atoi(argv[3])) : 3;

    tamsel::test::DesktopOptions options;
    options.trayHost = true;
    if (const QString missing = tamsel::test::Desktop::missing(options); !missing.isEmpty()) {
        std::fprintf(stderr, "bench_app_idle: %s\n", qPrintable(missing));
        return 1;
    }
    tamsel::test::Desktop desktop;
    if (!desktop.start(options))
        return 1;
    qunsetenv("QT_QPA_PLATFORM");
    QTemporaryDir runtime;
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath("config")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath("data")));

    QProcess tamsel;
    tamsel.setProcessChannelMode(QProcess::ForwardedChannels);
    tamsel.start(program, {});
    if (!tamsel.waitForStarted(10000) || !waitFor([] { return !mainWindow().isEmpty(); }, 30000)) {
        std::fprintf(stderr, "bench_app_idle: the main window never showed\n");
        return 1;
    }
    const qint64 pid = tamsel.processId();
    output("xdotool", {"mousemove", "100", "100"});
    QThread::sleep(2);
    std::printf("tamsel idle on Xvfb 1280x720 with openbox and trayer; %d s counted per state\n", seconds);
    report("main window open, pointer still", pid, seconds);

    QList<double> reopen;
    for (int round = 0; round < rounds; ++round) {
        if (!closeMainWindow()) {
            std::fprintf(stderr, "bench_app_idle: the main window did not close\n");
            return 1;
        }
        QThread::sleep(3);
        if (round == 0)
            report("main window closed (3 s after)", pid, seconds);
        QElapsedTimer clock;
        clock.start();
        QProcess second;
        second.setProcessChannelMode(QProcess::ForwardedChannels);
        second.start(program, {});
        second.waitForFinished(10000);
        if (!waitFor([] { return !mainWindow().isEmpty(); }, 10000)) {
            std::fprintf(stderr,
                         "bench_app_idle: a second launch (exit status %d) did not show the main window; "
                         "windows named Tamsel: %s\n",
                         second.exitCode(),
                         qPrintable(output("xdotool", {"search", "--name", "^Tamsel$"}).replace('\n', ' ')));
            return 1;
        }
        reopen.append(double(clock.nsecsElapsed()) / 1e6);
        QThread::sleep(1);
    }
    std::sort(reopen.begin(), reopen.end());
    std::printf("second launch to the main window shown: median %.0f ms (best %.0f, worst %.0f; xdotool's "
                "polling included)\n",
                reopen[reopen.size() / 2], reopen.first(), reopen.last());
    closeMainWindow();
    QThread::sleep(3);
    report("main window closed again, after the reopenings", pid, seconds);

    tamsel.terminate();
    if (!tamsel.waitForFinished(10000))
        tamsel.kill();
    return 0;
}
