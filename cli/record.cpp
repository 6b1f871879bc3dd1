// `tamsel record` and `tamsel sources`.

#include "commands.h"
#include "media/quit_signals.h"
#include "output.h"

#include "capture/capture_backend.h"
#include "capture/screen_capture.h"
#include "engine/recorder.h"
#include "storage/uploader.h"

#include <QCoreApplication>
#include <QFuture>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPromise>

#include <QCoroFuture>

#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <unistd.h>

namespace tamsel::cli {

namespace {

// The 2 travels inside the error only: run() takes just the description from what parse() returns
// and answers its own exit status 2.
Error usageError(const QString& text) {
    return SystemError{SystemError::Domain::Platform, 2, text};
}

// A window or display number as X tools print it: decimal or 0x hexadecimal.
std::optional<quint32> number(const QString& text) {
    // Base 0 lets the prefix decide: "0x1f" reads as 31, "31" as 31, and a leading 0 alone means
    // octal, so "010" reads as 8. A sign of minus or a value beyond 32 bits clears ok.
    bool ok = false;
    const uint value = text.toUInt(&ok, 0);
    // 0 is a valid result, so failure needs the empty optional rather than a special number.
    return ok ? std::optional<quint32>(value) : std::nullopt;
}

// Fractions of a second are cut off, not rounded, and hours appear only from 3600 s on: 65.9 gives
// "1:05", 3725 gives "1:02:05".
QString clockText(double seconds) {
    const qint64 s = qint64(seconds);
    return s >= 3600 ? QStringLiteral("%1:%2:%3")
                           .arg(s / 3600)
                           .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
                           .arg(s % 60, 2, 10, QLatin1Char('0'))
                     : QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

// One decimal in units of 1024 * 1024 bytes: 1572864 gives "1.5 MiB".
QString mebibytes(qint64 bytes) {
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1) + QStringLiteral(" MiB");
}

// The one stop request of a recording, from a signal, --duration or the recorder's onMustStop.
struct StopRequest {
    QPromise<void> promise;
    bool requested = false;

    // The promise is started at once, so its future is pending from the beginning and a coroutine
    // can wait on it until request() finishes it.
    StopRequest() { promise.start(); }
    void request() {
        // Several callers may ask, in any order; the first one finishes the promise and later
        // calls change nothing.
        if (requested)
            return;
        requested = true;
        promise.finish();
    }
};

} // namespace

// Picks what to record: the requested window, else the requested display, else the primary
// display, else the first one. A requested number that is not in the list is an error and never
// falls back to another source, so nothing the user did not name gets recorded. `why` is written
// only when the result is empty.
std::optional<CaptureSource> chooseSource(const CaptureSources& all, const RecordRequest& request,
                                          QString* why) {
    if (request.window) {
        for (const auto& w : all.windows)
            if (w.windowID == *request.window)
                return CaptureSource(w);
        *why = QStringLiteral("No window 0x%1 can be recorded; `tamsel sources` lists those that can.")
                   .arg(*request.window, 0, 16);
        return std::nullopt;
    }
    if (request.display) {
        for (const auto& d : all.displays)
            if (d.displayID == *request.display)
                return CaptureSource(d);
        *why = QStringLiteral("No display %1; `tamsel sources` lists the displays.").arg(*request.display);
        return std::nullopt;
    }
    for (const auto& d : all.displays)
        if (d.primary)
            return CaptureSource(d);
    // No display need be marked primary; the first in the list then stands in.
    if (!all.displays.isEmpty())
        return CaptureSource(all.displays.first());
    *why = QStringLiteral("This X server shows no display to record.");
    return std::nullopt;
}

// Reads the arguments after the command name; run() has already taken out --json and --verbose.
// The first error ends the parsing, and an option given twice keeps its last value.
Result<RecordRequest> RecordRequest::parse(const QStringList& args, bool json) {
    RecordRequest r;
    r.json = json;
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        // Taking a value moves i forward, so the loop does not read it again as an option. `a`
        // stays bound to the option itself, which the error messages and the choice between
        // display and window below rely on.
        const auto value = [&]() -> std::optional<QString> {
            if (i + 1 >= args.size())
                return std::nullopt;
            return args[++i];
        };
        if (a == u"--no-microphone") {
            r.microphone = false;
        } else if (a == u"--no-system-audio") {
            r.systemAudio = false;
        } else if (a == u"--display" || a == u"--window") {
            const auto v = value();
            const auto n = v ? number(*v) : std::nullopt;
            // A missing value and one that is not a number end up here alike; 0 passes, and
            // whether such a source exists is left to chooseSource().
            if (!n)
                return fail(usageError(QStringLiteral("%1 needs a number.").arg(a)));
            (a == u"--display" ? r.display : r.window) = *n;
        } else if (a == u"--microphone") {
            const auto v = value();
            if (!v || v->isEmpty())
                return fail(usageError(QStringLiteral("--microphone needs the name of a sound source.")));
            r.microphoneID = *v;
        } else if (a == u"--duration") {
            const auto v = value();
            bool ok = false;
            const double seconds = v ? v->toDouble(&ok) : 0;
            if (!ok || !(seconds > 0) || seconds > 21600)
                return fail(usageError(QStringLiteral("--duration needs a number of seconds above 0.")));
            r.duration = seconds;
        } else {
            return fail(usageError(QStringLiteral("unknown option") + shownArgument(a)));
        }
    }
    // Contradictions are looked for after the loop, so the order in which the options were typed
    // does not matter.
    if (r.display && r.window)
        return fail(usageError(QStringLiteral("Choose --display or --window, not both.")));
    if (r.microphoneID && !r.microphone)
        return fail(usageError(QStringLiteral("--microphone and --no-microphone contradict each other.")));
    return r;
}

// Runs one recording from start to finished upload and gives the exit status: 0 only once
// everything is uploaded, else 1. The parameters are taken by value because the coroutine goes on
// using them after each co_await. The callbacks below refer to its locals, so they must not be
// called once it has ended.
QCoro::Task<int> record(RecordingStore store, Account account, RecordRequest request) {
    // A recording's large passing buffers (the muxer's fragment, the poster's pictures) go back to
    // the system when they are freed. By default glibc raises its mmap threshold to the largest
    // block freed so far and then keeps up to twice that unused in each thread's arena: about
    // 2 MiB of a busy 1080p recording. A fixed threshold turns that off; a block above it costs a
    // mapping of its own, a few a second at most here.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // Likewise for the heap's top: free space there beyond 128 KiB is returned to the system.
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    auto all = ScreenCapture::sources(OwnClient{});
    if (!all) {
        failed(all.error().description(), request.json);
        co_return 1;
    }
    QString why;
    const auto source = chooseSource(*all, request, &why);
    if (!source) {
        failed(why, request.json);
        co_return 1;
    }
    // Shared because the recorder's onMustStop holds it as well as this coroutine.
    auto stopRequest = std::make_shared<StopRequest>();
    // Signals before the recording runs stop it as soon as it has started; a signal while the
    // recording is being stopped or uploaded leaves it pending and ends the program at once.
    bool finishing = false;
    // The handler refers to `finishing`, which is declared first and so destroyed after
    // stopSignals.
    const auto stopSignals = catchQuitSignals([&] {
        if (finishing) {
            err(QStringLiteral("\ntamsel: stopped; the recording is kept and `tamsel upload` sends it."));
            // Leaves without running destructors or exit handlers, so nothing waits for the stop
            // or upload in progress; err() has already flushed the message.
            std::_Exit(1);
        }
        stopRequest->request();
    });
    // Checked before the recorder starts: without the handlers, Ctrl+C would kill the program in
    // mid-recording instead of finishing the movie.
    if (!stopSignals) {
        failed(QStringLiteral("cannot catch SIGINT and SIGTERM."), request.json);
        co_return 1;
    }

    Recorder::Options options;
    options.microphone = request.microphone;
    options.systemAudio = request.systemAudio;
    options.microphoneID = request.microphoneID;
    // --duration is the movie's length, counted from its start: the recorder asks to stop once it
    // is reached and cuts the movie there, however long the start took or late the stop comes.
    options.length = request.duration;
    auto starting = Recorder::start(*source, options, account, store);
    auto started = co_await starting;
    if (!started) {
        QString message =
            QStringLiteral("The recording could not start: %1").arg(started.error().description());
        // The hint is added only if sound was asked for, and it is recognised by the beginning of
        // the error's text: rewording that message in the recorder means changing it here too.
        if ((request.microphone || request.systemAudio) &&
            started.error().description().startsWith(QLatin1String("Could not reach the sound server")))
            message +=
                QStringLiteral(" To record without sound: tamsel record --no-microphone --no-system-audio");
        failed(message, request.json);
        co_return 1;
    }
    std::shared_ptr<Recorder> recorder = *started;
    for (const QString& notice : recorder->notices())
        err(QStringLiteral("tamsel: %1").arg(notice));
    // With --json the link has to wait for the final object, since stdout may carry only one
    // document.
    if (!request.json)
        out(recorder->url());

    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    Uploader::Progress progress;
    // Redraws a single line: \r goes back to its start and \033[K clears it. Into a pipe or a log
    // file nothing is written.
    const auto status = [&] {
        if (terminal)
            std::fprintf(stderr, "\r\033[KRecording %s  sent %s", qPrintable(clockText(recorder->elapsed())),
                         qPrintable(mebibytes(progress.bytesSent)));
    };
    // Only stores the figures; the line is drawn by the recorder's tick, which reads them from
    // `progress`.
    recorder->uploader()->onProgress = [&](Uploader::Progress p) { progress = p; };
    recorder->onTick = status;
    recorder->onMustStop = [stopRequest] { stopRequest->request(); };

    // If a signal came while the recorder was starting, the promise is already finished and the
    // wait below ends at once.
    QFuture<void> stopped = stopRequest->promise.future();
    co_await stopped;
    // Set before the stop begins, so that from here a further signal ends the program instead of
    // being a request nobody waits for.
    finishing = true;
    recorder->onTick = nullptr;
    recorder->onMustStop = nullptr;

    // Copied now, as the messages after the upload need them when `recorder` has been reset.
    const QString url = recorder->url();
    const QString folder = recorder->folder();
    // Declared outside the block so that the result outlives the task.
    Result<void> ended;
    { // the task holds the recorder: gone with it, the encoder's memory is freed before the upload
        auto stopping = recorder->stop();
        ended = co_await stopping;
    }
    // Ends the status line, so the next message does not continue on it.
    if (terminal)
        std::fputs("\n", stderr);
    // A discarded recording leaves nothing to send, so this message names no folder and does not
    // suggest `tamsel upload`; the next case does both.
    if (!ended && recorder->discarded()) {
        failed(QStringLiteral("The recording could not be finished: %1").arg(ended.error().description()),
               request.json);
        co_return 1;
    }
    if (!ended) {
        failed(QStringLiteral("The recording could not be finished: %1 It is kept in %2; `tamsel upload` "
                              "sends what was recorded.")
                   .arg(sentence(ended.error().description()), folder),
               request.json, QJsonObject{{"url", url}, {"folder", folder}});
        co_return 1;
    }
    if (!recorder->stopNotice().isEmpty())
        err(QStringLiteral("tamsel: %1").arg(recorder->stopNotice()));
    // Read after the stop and before the reset below, for the JSON result.
    const double duration = recorder->elapsed();
    auto uploader = recorder->uploader();
    if (terminal)
        uploader->onProgress = [&](Uploader::Progress p) {
            std::fprintf(stderr, "\r\033[KUploading: sent %s", qPrintable(mebibytes(p.bytesSent)));
        };
    else
        uploader->onProgress = nullptr;
    // `recorder` is null from here on; the upload goes on through `uploader` alone.
    recorder.reset();
    auto finishingUpload = uploader->finish();
    const auto uploaded = co_await finishingUpload;
    uploader->onProgress = nullptr;
    // Wipes the progress line, so the result or error starts on an empty one.
    if (terminal)
        std::fputs("\r\033[K", stderr);
    if (!uploaded) {
        // Not through failed(): the object also carries the link, folder and duration, and its
        // error is the bare description, while stderr adds what to do next.
        if (request.json)
            outJSON(QJsonObject{{"url", url},
                                {"folder", folder},
                                {"duration", duration},
                                {"result", "failed"},
                                {"error", uploaded.error().description()}});
        err(QStringLiteral("tamsel: The upload did not finish: %1 The recording is kept; `tamsel upload` "
                           "tries again.")
                .arg(sentence(uploaded.error().description())));
        co_return 1;
    }
    if (request.json)
        outJSON(QJsonObject{{"url", url}, {"duration", duration}, {"result", "uploaded"}});
    else
        out(QStringLiteral("Uploaded %1").arg(url));
    co_return 0;
}

// Ids are decimal numbers here, whereas the text listing shows windows in hexadecimal; --window
// takes both forms.
QJsonObject sourcesJSON(const CaptureSources& all) {
    QJsonArray displays, windows;
    for (const auto& d : all.displays)
        displays.append(QJsonObject{{"id", qint64(d.displayID)},
                                    {"name", d.name},
                                    {"x", d.frame.x()},
                                    {"y", d.frame.y()},
                                    {"width", d.frame.width()},
                                    {"height", d.frame.height()},
                                    {"primary", d.primary}});
    for (const auto& w : all.windows)
        windows.append(QJsonObject{{"id", qint64(w.windowID)},
                                   {"application", w.application},
                                   {"title", w.title},
                                   {"x", w.frame.x()},
                                   {"y", w.frame.y()},
                                   {"width", w.frame.width()},
                                   {"height", w.frame.height()}});
    return QJsonObject{
        {"backend", captureBackendName(captureBackend())}, {"displays", displays}, {"windows", windows}};
}

// Empty lists still count as success; status 1 means the sources could not be read.
int sources(bool json) {
    const auto all = ScreenCapture::sources(OwnClient{});
    if (!all) { // which backend failed helps the reader most
        failed(all.error().description(), json, {{"backend", captureBackendName(captureBackend())}});
        return 1;
    }
    if (json) {
        outJSON(sourcesJSON(*all));
        return 0;
    }
    // The geometry notation of X tools: a 1920 by 1080 display at the origin gives
    // "1920x1080+0+0".
    const auto rect = [](const QRect& r) {
        return QStringLiteral("%1x%2+%3+%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
    };
    out(QStringLiteral("Displays:"));
    for (const auto& d : all->displays)
        out(QStringLiteral("  %1  %2  %3%4")
                .arg(d.displayID)
                .arg(d.name, rect(d.frame), d.primary ? QStringLiteral("  primary") : QString()));
    out(QStringLiteral("Windows:"));
    // The texts go into one arg() call, which fills all places in a single pass: a title
    // containing "%4" is shown as it is and not taken for a placeholder.
    for (const auto& w : all->windows)
        out(QStringLiteral("  0x%1  %2  %3  %4")
                .arg(w.windowID, 0, 16)
                .arg(w.application, rect(w.frame), w.title));
    return 0;
}

} // namespace tamsel::cli
