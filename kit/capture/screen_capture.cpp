/*
 * Lists what can be recorded, builds the filter for a chosen source, and works out where that
 * source lies and how large its picture becomes. Listing, filter and area each ask
 * captureBackend() first: the portal branch answers without an X connection, the other opens one
 * of its own that closes on return, so nothing is kept between calls. The size calculation is
 * plain arithmetic and needs neither.
 */
#include "capture/screen_capture.h"

#include "capture/capture_backend.h"
#include "capture/portal/portal_capture.h"
#include "capture/x11/xcb_p.h"

#include <QCoroTimer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace tamsel::ScreenCapture {

Result<CaptureSources> sources(const OwnClient& own) {
    if (captureBackend() == CaptureBackend::portal)
        return portal::sources();
    auto connection = x11::Connection::open();
    if (!connection)
        return fail(connection.error());
    CaptureSources found;
    found.displays = x11::monitors(**connection);
    found.windows = x11::recordableWindows(**connection, own);
    return found;
}

QCoro::Task<Result<CaptureFilter>> filter(CaptureSource source, QList<quint32> including, OwnClient own,
                                          QString parentWindow) {
    if (captureBackend() == CaptureBackend::portal) { // the portal cannot leave windows out
        auto casting = portal::filter(std::move(source), parentWindow);
        co_return co_await casting;
    }
    if (!source.isDisplay())
        co_return CaptureFilter{std::move(source), own, {}};

    auto connection = x11::Connection::open();
    if (!connection)
        co_return fail(connection.error());
    auto& c = **connection;
    // The application names windows it has only just mapped; give the server a moment to have them.
    QList<quint32> present;
    // Five rounds of a check and a 100 ms pause make about half a second at most. An empty list
    // matches at once and skips the pause; windows still missing at the end are left out without
    // an error.
    for (int round = 0; round < 5; ++round) {
        present.clear();
        for (const quint32 id : including)
            if (x11::exists(c, id))
                present.append(id);
        if (present.size() == including.size())
            break;
        // A precise timer: a coarse one may fire 5 % early.
        QTimer pause;
        pause.setTimerType(Qt::PreciseTimer);
        pause.setSingleShot(true);
        pause.start(std::chrono::milliseconds(100));
        auto waiting = qCoro(pause).waitForTimeout();
        co_await waiting;
        if (round == 4) { // after the last wait, take what is there
            present.clear();
            for (const quint32 id : including)
                if (x11::exists(c, id))
                    present.append(id);
        }
    }
    // Checked after the waits, so a connection lost meanwhile gives an error and not a filter
    // built on look-ups that got no answer.
    if (c.broken())
        co_return fail(x11::platformError(QStringLiteral("The connection to the X display was lost.")));
    co_return CaptureFilter{std::move(source), own, present};
}

QRect area(const CaptureSource& source) {
    if (captureBackend() == CaptureBackend::portal)
        return source.frame();
    auto connection = x11::Connection::open();
    if (!connection)
        return source.frame();
    if (auto display = source.display()) {
        for (const auto& d : x11::monitors(**connection))
            if (d.displayID == display->displayID)
                return d.frame;
        return source.frame();
    }
    return x11::frameOnRoot(**connection, source.id()).value_or(source.frame());
}

QSize outputSize(double width, double height) {
    // 3440 x 1440 gives min(1, 0.558, 0.75): the sides become 1920 and 803.7, which rounds to 804.
    // The lower bound of 1 keeps a zero side from dividing.
    const double scale = std::min({1.0, 1920.0 / std::max(width, 1.0), 1080.0 / std::max(height, 1.0)});
    const auto even = [scale](double side) {
        const double v = 2.0 * std::round(side * scale / 2.0); // std::round: halves away from zero
        // NaN and infinity become 2. The cap comes before the conversion because a double beyond
        // int's range must not be converted.
        return std::isfinite(v) ? std::max(2, int(std::min(v, 16384.0))) : 2;
    };
    return QSize(even(width), even(height));
}

} // namespace tamsel::ScreenCapture
