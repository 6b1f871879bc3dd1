// The controller's commands for other programs (the D-Bus interface): the menu's recording
// commands without their questions, alerts and browser, answering what happened instead.

#include "controller/app_delegate.h"

#include "engine/recorder.h"

#include <QPointer>

namespace tamsel {

namespace {

// Carries out recording commands that report their outcome as a value or a Refusal instead of
// showing an alert. A start goes through recordFor, which refuses at once or claims m_starting,
// and then recordForJob, which refreshes the sources, picks one and hands it to record() along
// with the caller's `done`. Stop, pause, restart and discard answer directly and need a running
// m_recorder. The start checks the account twice, because the user can sign out while the sources
// are being refreshed.
tl::unexpected<AppDelegate::Refusal> refusal(AppDelegate::Refusal::Kind kind, const QString& message) {
    return tl::unexpected(AppDelegate::Refusal{kind, message});
}

const QString& signInFirst() {
    static const QString text = QStringLiteral("Sign in first: Open the Tamsel menu and sign in.");
    return text;
}

} // namespace

// The order of the tests matters: a recorder outranks a countdown, and a countdown outranks
// m_starting, so the furthest stage reached is the one named.
QString AppDelegate::state() const {
    if (m_recorder)
        return m_recorder->isPaused() ? QStringLiteral("paused") : QStringLiteral("recording");
    if (m_countingDown)
        return QStringLiteral("countdown");
    if (m_starting)
        return QStringLiteral("starting");
    return QStringLiteral("idle");
}

// `done` may run before this returns, as it does for both refusals here. A second call while the
// first still waits for its sources finds m_starting set and is answered busy.
void AppDelegate::recordFor(StartRequest request, std::function<void(Answer<QString>)> done) {
    if (!m_account) {
        done(refusal(Refusal::notSignedIn, signInFirst()));
        return;
    }
    if (m_recorder || m_starting) {
        done(refusal(Refusal::busy, m_recorder ? QStringLiteral("Tamsel is recording already.")
                                               : QStringLiteral("A recording is starting already.")));
        return;
    }
    // Starting from here: the hot key or the menu meanwhile finds a start under way.
    m_starting = true;
    sync();
    recordForJob(std::move(request), std::move(done));
}

QCoro::Task<void> AppDelegate::recordForJob(StartRequest request, std::function<void(Answer<QString>)> done) {
    QPointer<AppDelegate> self(this);
    // The event loop runs during this wait, so the controller may be gone and the account changed
    // afterwards. The branch for a dead controller touches only `done`, which the coroutine holds
    // itself.
    co_await refreshSources();
    if (!self) {
        done(refusal(Refusal::failed, QStringLiteral("Tamsel has quit.")));
        co_return;
    }
    // `starting` stays set until the start proper takes over, or the request is refused.
    const auto refuse = [this, &done](Refusal::Kind kind, const QString& message) {
        // Clearing the flag and syncing come before the answer, so a caller that asks for state()
        // from `done` no longer hears "starting".
        m_starting = false;
        sync();
        done(refusal(kind, message));
    };

    std::optional<CaptureSource> source;
    QString missing;
    if (request.window) {
        for (const CaptureWindow& window : m_windows)
            if (window.windowID == *request.window)
                source = window;
        missing = QStringLiteral("Couldn't start recording: No window 0x%1 can be recorded.")
                      .arg(*request.window, 0, 16);
    } else if (request.display) {
        // By the RandR output id that `tamsel sources` prints, or by the output's name.
        bool isNumber = false;
        // Base 0 reads the prefix, so "66" and "0x42" both name output 66. Text that is no number
        // can still match by name.
        const uint id = request.display->toUInt(&isNumber, 0);
        for (const CaptureDisplay& display : m_displays)
            if ((isNumber && display.displayID == id) || display.name == *request.display)
                source = display;
        missing =
            QStringLiteral("Couldn't start recording: No display %1 can be recorded.").arg(*request.display);
    } else if (!m_displays.isEmpty()) {
        source = m_displays.first(); // the main display, as the hot key records it
    } else {
        missing = QStringLiteral("Tamsel can't see your screen: Tamsel records X11 sessions. Log in to an "
                                 "X11 session, then open it again.");
    }
    if (!source) {
        refuse(Refusal::failed, missing);
        co_return;
    }
    if (!m_account) { // signed out meanwhile
        refuse(Refusal::notSignedIn, signInFirst());
        co_return;
    }
    // An unset camera leaves the bubble as it is, and a window recording ignores the request
    // altogether. A camera that fails to start refuses the whole recording.
    if (request.camera && source->isDisplay())
        if (const Result<void> switched = setCamera(*request.camera); !switched) {
            refuse(Refusal::failed,
                   QStringLiteral("Couldn't turn on the camera: %1").arg(switched.error().description()));
            co_return;
        }
    m_starting = false;
    record(*source, Launch{.countdown = request.countdown,
                           .microphone = request.microphone,
                           .systemAudio = request.systemAudio,
                           .done = std::move(done)});
}

AppDelegate::Answer<QString> AppDelegate::stopFor() {
    if (!m_recorder)
        return refusal(Refusal::noRecording, QStringLiteral("No recording is running."));
    // Read before stopSession, while m_recorder is known to be there.
    const QString link = m_recorder->url();
    stopSession(false);
    return link;
}

AppDelegate::Answer<void> AppDelegate::pauseFor(bool paused) {
    if (!m_recorder)
        return refusal(Refusal::noRecording, QStringLiteral("No recording is running."));
    // togglePause only flips, so the state is compared first: pausing a paused recording succeeds
    // and changes nothing.
    if (m_recorder->isPaused() != paused)
        togglePause();
    return {};
}

AppDelegate::Answer<void> AppDelegate::restartFor() {
    if (!m_recorder)
        return refusal(Refusal::noRecording, QStringLiteral("No recording is running."));
    // Restart passes the current source on, where discardFor passes none.
    throwAwayNow(m_source, false);
    return {};
}

AppDelegate::Answer<void> AppDelegate::discardFor() {
    if (!m_recorder)
        return refusal(Refusal::noRecording, QStringLiteral("No recording is running."));
    throwAwayNow(std::nullopt, false);
    return {};
}

} // namespace tamsel
