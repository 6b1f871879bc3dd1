#include "storage/recovery.h"

#include "media/limits.h"
#include "media/movie_file.h"
#include "service/api.h"
#include "service/connect.h"
#include "storage/background.h"
#include "storage/uploader.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace tamsel {

APIError Recovery::otherOrigin(const QUrl& server) {
    const QString host = server.host().isEmpty() ? QStringLiteral("another server") : server.host();
    return APIError{401, std::nullopt,
                    QStringLiteral("This recording belongs to %1. Sign in there to upload it.").arg(host)};
}

APIError Recovery::otherSignIn() {
    return APIError{
        403, std::nullopt,
        QStringLiteral("This recording was made with another sign-in, so it stays on this computer.")};
}

QCoro::Task<Result<Recovered>> Recovery::upload(QString folder, Account account, RecordingStore store,
                                                double retryDelay,
                                                std::function<void(Uploader::Progress)> onProgress) {
    auto record = store.load(folder);
    if (!record)
        co_return fail(Error::file(
            QStringLiteral("Could not read %1: %2")
                .arg(RecordingStore::record(folder), QString::fromLocal8Bit(std::strerror(ENOENT))),
            ENOENT));
    if (!Connect::sameOrigin(record->server, account.server))
        co_return fail(otherOrigin(record->server));
    // One writer of the record at a time: not while a recorder or an uploader has it.
    const auto claim = store.claim(folder);
    if (!claim)
        co_return fail(Error::file(
            QStringLiteral("Another Tamsel program is recording or uploading this recording right now."),
            EBUSY));

    const TamselAPI api(account, TamselAPI::sharedSession());

    // The parts the service acknowledged, and the length they cover. Recovery never throws away
    // what the service holds: when the movie here is gone or shorter (a power cut took what the
    // disk had not got yet), the recording is completed with those parts instead.
    const qint64 sent = record->parts.size();
    const double covered = sent ? record->parts.last() : 0.0;
    std::optional<double> measured;
    bool fromService = false;
    if (!record->captured) {
        // The program ended while recording: keep what was written up to the last sound fragment,
        // of the movie and of its audio copy alike (a copy that cannot be repaired stays out).
        const QString movie = RecordingStore::video(folder);
        const QString audio = RecordingStore::audio(folder);
        auto repairing = inBackground([movie, audio] {
            if (QFileInfo::exists(audio)) {
                const auto copy = MovieFile::repair(audio);
                if (!copy || !std::isfinite(*copy) || *copy <= 0)
                    QFile::remove(audio);
            }
            return MovieFile::repair(movie);
        });
        const auto repaired = co_await repairing;
        if (repaired && std::isfinite(*repaired) && *repaired >= 1.0)
            measured = *repaired;
        if (sent > 0 && (!measured || *measured < covered)) {
            fromService = true;
        } else if (!measured) {
            auto discarding = api.discard(record->id);
            co_await discarding; // best effort: the folder goes either way
            store.remove(folder);
            co_return Recovered{Recovered::How::thrownAway, {}, 0};
        } else {
            record->duration = *measured;
            record->captured = true;
            if (auto saved = store.save(*record, folder); !saved)
                co_return fail(saved.error());
        }
    }

    auto uploader = Uploader::create(api, store, folder, record->id, retryDelay);
    uploader->onProgress = onProgress;
    // The record stays as it was while the service's parts stand for the movie: a run that fails
    // now decides the same way next time.
    auto finishing = fromService ? uploader->finishHeld(sent, covered) : uploader->finish();
    auto finished = co_await finishing;
    if (finished)
        co_return Recovered{fromService ? Recovered::How::fromService : Recovered::How::uploaded, record->url,
                            std::min(fromService ? covered : record->duration, Limits::maxSeconds)};

    const APIError* refusal = finished.error().api();
    if (!refusal || (refusal->status != 404 && refusal->status != 409))
        co_return fail(finished.error());

    if (refusal->message == u"Recording is already finished") {
        // An earlier run got as far as the completion and died before removing the folder: the
        // service has the recording as that run completed it, and nothing is said again that
        // could contradict it.
        store.remove(folder);
        co_return Recovered{Recovered::How::finishedBefore, record->url,
                            std::min(record->duration, Limits::maxSeconds)};
    }

    if (record->key != SavedRecording::fingerprint(account.token))
        co_return fail(otherSignIn());
    // The service no longer has the recording: start it anew and send everything again, from the
    // movie here (when what the service held is lost with it and nothing usable is here, the
    // error stands and the folder stays).
    if (fromService) {
        if (!measured)
            co_return fail(finished.error());
        record->duration = *measured;
        record->captured = true;
    }
    auto starting = api.start(record->surface, record->width, record->height);
    auto started = co_await starting;
    if (!started)
        co_return fail(started.error());
    record->id = started->id;
    record->url = started->url;
    record->parts.clear(); // the new recording holds nothing yet
    if (auto saved = store.save(*record, folder); !saved)
        co_return fail(saved.error());
    auto again = Uploader::create(api, store, folder, record->id, retryDelay);
    again->onProgress = onProgress;
    auto finishingAgain = again->finish();
    if (auto done = co_await finishingAgain; !done)
        co_return fail(done.error());
    co_return Recovered{Recovered::How::uploaded, record->url,
                        std::min(record->duration, Limits::maxSeconds)};
}

} // namespace tamsel
