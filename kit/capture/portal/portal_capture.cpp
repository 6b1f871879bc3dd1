/*
 * Answers the kit's questions about sources and filters with what the desktop portal offers.
 * sources() only asks which kinds can be recorded and fills in placeholders, since the user picks
 * the real monitor or window later. filter() does the work in a fixed order: saved token, session,
 * PipeWire stream, picture size, and the open stream leaves in the filter's `cast`. The restore
 * token links one recording to the next: it is read before the session starts and replaced by the
 * one the portal answers.
 */
#include "capture/portal/portal_capture.h"

#include "capture/portal/pipewire_stream.h"
#include "capture/portal/portal_session.h"

#include <QSettings>

namespace tamsel::portal {

namespace {

// How long PipeWire may take to agree on the pictures' format with the desktop.
constexpr std::chrono::seconds negotiationWait{10};

// QSettings takes a slash as a group separator, so one in the desktop's name becomes an
// underscore: "a/b" is kept under screenCast/restoreToken/a_b, and an unset or blank variable
// under screenCast/restoreToken/default.
QString tokenKey() {
    QString desktop = QString::fromLocal8Bit(qgetenv("XDG_CURRENT_DESKTOP")).trimmed();
    desktop.replace(QLatin1Char('/'), QLatin1Char('_'));
    return QStringLiteral("screenCast/restoreToken/") +
           (desktop.isEmpty() ? QStringLiteral("default") : desktop);
}

QSettings preferences() {
    return QSettings(QStringLiteral("Tamsel"), QStringLiteral("Tamsel"));
}

} // namespace

QString savedRestoreToken() {
    return preferences().value(tokenKey()).toString();
}

void saveRestoreToken(const QString& token) {
    auto settings = preferences();
    if (token.isEmpty())
        settings.remove(tokenKey());
    else
        settings.setValue(tokenKey(), token);
    settings.sync();
}

Result<CaptureSources> sources() {
    const auto offered = offer();
    if (!offered)
        return fail(offered.error());
    CaptureSources found;
    if (offered->sourceTypes & monitorSource)
        found.displays.append(
            CaptureDisplay{chosenDisplayID, QStringLiteral("chosen in the desktop's dialog"), QRect(), true});
    if (offered->sourceTypes & windowSource)
        found.windows.append(CaptureWindow{chosenWindowID, QRect(), QString(),
                                           QStringLiteral("chosen in the desktop's dialog"), 0});
    return found;
}

QCoro::Task<Result<CaptureFilter>> filter(CaptureSource source, QString parentWindow) {
    Session::Request request;
    request.parentWindow = parentWindow;
    request.sourceTypes = source.isDisplay() ? monitorSource : windowSource;
    request.restoreToken = savedRestoreToken();
    auto starting = Session::start(request);
    auto started = co_await starting;
    // Code 2 is what ask() gives for a refusal. A cancelled dialog carries 1 and a D-Bus failure
    // 0, so neither makes the user choose twice; without a token there is nothing to drop and the
    // error stands.
    if (!started && !request.restoreToken.isEmpty()) {
        const auto* failure = std::get_if<SystemError>(&started.error().value);
        if (failure && failure->code == 2) { // the token was refused: ask the user again
            request.restoreToken.clear();
            saveRestoreToken(QString());
            auto again = Session::start(request);
            started = co_await again;
        }
    }
    if (!started)
        co_return fail(started.error());
    std::shared_ptr<Session> session = std::move(*started);
    if (!session->restoreToken().isEmpty())
        saveRestoreToken(session->restoreToken());

    // The movie takes the size of the pictures PipeWire actually carries, which may differ from
    // what the portal announced (the output changed, the backend scales).
    const uint sourceType = session->sourceType();
    // Copied, like the source type, before the move below leaves `session` null.
    QRect frame = session->frame();
    auto stream = std::make_shared<PipeWireStream>(std::move(session));
    if (auto opened = stream->open(); !opened)
        co_return fail(opened.error());
    auto negotiating = stream->negotiatedSize(negotiationWait);
    const auto negotiated = co_await negotiating;
    // setSize() keeps the position: a portal frame of 1920x1080 at (1920, 0) with pictures of
    // 3840x2160 becomes 3840x2160 at (1920, 0).
    if (negotiated && !negotiated->isEmpty())
        frame.setSize(*negotiated);
    else if (!negotiated && frame.isEmpty()) // with the portal's size, an ended cast fails at start
        co_return fail(negotiated.error());
    CaptureFilter chosen;
    // What the session reports decides, not `source`; a value other than windowSource counts as a
    // display.
    if (sourceType == windowSource)
        chosen.source = CaptureWindow{chosenWindowID, frame, QString(),
                                      QStringLiteral("chosen in the desktop's dialog"), 0};
    else
        chosen.source =
            CaptureDisplay{chosenDisplayID, QStringLiteral("chosen in the desktop's dialog"), frame, true};
    chosen.cast = std::move(stream);
    co_return chosen;
}

} // namespace tamsel::portal
