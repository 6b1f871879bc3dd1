// How fast `tamsel` starts to an idle tray application, and what it then costs: on a private Xvfb
// with a tray host (trayer) and session bus, the time from starting the process until its status
// icon is embedded in the tray, then its resident memory and CPU while idle. Prints figures only.

#include "cpu_time.h"
#include "desktop.h"
#include "process_memory.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Bytes as KiB; a failed reading (-1) stays -1.
long long kib(qint64 bytes) {
    return bytes < 0 ? -1 : bytes / 1024;
}

// True when a viewable window of class "tamsel" sits inside another client's window (the tray's
// socket): the status icon has been embedded.
bool iconEmbedded(xcb_connection_t* c, xcb_window_t window, xcb_window_t root) {
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
    if (!tree)
        return false;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    const int count = xcb_query_tree_children_length(tree);
    bool found = false;
    for (int i = 0; i < count && !found; ++i) {
        const xcb_window_t child = children[i];
        if (window != root) {
            auto* cls = xcb_get_property_reply(
                c, xcb_get_property(c, 0, child, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64), nullptr);
            auto* attributes =
                xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, child), nullptr);
            if (cls && attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE) {
                const char* value = static_cast<const char*>(xcb_get_property_value(cls));
                const int length = xcb_get_property_value_length(cls);
                found = length >= 6 && std::strncmp(value, "tamsel", 6) == 0;
            }
            std::free(cls);
            std::free(attributes);
        }
        if (!found)
            found = iconEmbedded(c, child, root);
    }
    std::free(tree);
    return found;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString program = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(TAMSEL_APP_BIN);
    const int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 5;

    tamsel::test::Desktop desktop;
    tamsel::test::DesktopOptions options;
    options.trayHost = true;
    if (const QString missing = tamsel::test::Desktop::missing(options); !missing.isEmpty()) {
        std::fprintf(stderr, "bench_app_startup: %s\n", qPrintable(missing));
        return 1;
    }
    if (!desktop.start(options))
        return 1;
    qunsetenv("QT_QPA_PLATFORM");
    // A runtime folder of its own: the application is one instance per runtime folder, and
    // another run of tamsel on this machine must not take this one's arguments.
    QTemporaryDir runtime;
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));

    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    std::printf("tamsel to an idle tray icon (Xvfb 1280x720, trayer, private session bus), %d runs\n", runs);
    QList<double> times;
    for (int run = 0; run < runs; ++run) {
        QProcess tamsel;
        tamsel.setProcessChannelMode(QProcess::ForwardedChannels);
        QElapsedTimer clock;
        clock.start();
        tamsel.start(program, {});
        if (!tamsel.waitForStarted(10000)) {
            std::fprintf(stderr, "bench_app_startup: %s did not start\n", qPrintable(program));
            return 1;
        }
        while (!iconEmbedded(c, root, root) && clock.elapsed() < 30000 && tamsel.state() == QProcess::Running)
            QThread::usleep(2000);
        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        times.append(seconds);
        // Idle: what it holds once started, and what it burns doing nothing for two seconds.
        QThread::msleep(1000);
        const double cpuBefore = processCpuSeconds(tamsel.processId());
        QThread::msleep(2000);
        const double idleCpu = (processCpuSeconds(tamsel.processId()) - cpuBefore) / 2;
        std::printf("  run %d: tray icon after %.3f s; resident %lld KiB (peak %lld KiB); idle CPU %.2f %% "
                    "of a core\n",
                    run + 1, seconds, kib(tamsel::test::processStatusBytes(tamsel.processId(), "VmRSS:")),
                    kib(tamsel::test::processStatusBytes(tamsel.processId(), "VmHWM:")), idleCpu * 100);
        tamsel.terminate();
        if (!tamsel.waitForFinished(10000))
            tamsel.kill();
        tamsel.waitForFinished(5000);
    }
    std::sort(times.begin(), times.end());
    std::printf("median %.3f s, best %.3f s, worst %.3f s\n", times[times.size() / 2], times.first(),
                times.last());
    xcb_disconnect(c);
    return 0;
}
