#pragma once

#include <QDeadlineTimer>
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

} // namespace tamsel::test
