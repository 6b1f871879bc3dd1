#pragma once

#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>

namespace tamsel::test {

// Polls `ready` every 20 ms until it holds or `ms` pass; true when it held. For other processes,
// which send no signal when they are ready.
template <typename F> bool pollUntil(F ready, int ms) {
    QDeadlineTimer deadline(ms);
    while (!ready()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
    return true;
}

// Ends the helper program `process`: SIGTERM, then SIGKILL when it is still running after
// `graceMs`. Returns once it has ended (or after `graceMs` more).
inline void endProcess(QProcess& process, int graceMs = 5000) {
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(graceMs)) {
        process.kill();
        process.waitForFinished(graceMs);
    }
}

} // namespace tamsel::test
