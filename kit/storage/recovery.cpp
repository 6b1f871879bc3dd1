/*
 * Takes a stored recording through to completion, or decides that it cannot go. The origin is
 * checked before any request; an uncaptured movie is then repaired and measured, and the result
 * saved, because Uploader::finish() loads the record from disk again. A 404 or 409 from finish()
 * leads either to a repeated completion or, for the same sign-in, to a fresh service recording and
 * a second Uploader. Each failing return leaves the folder in place, so upload() can be called
 * again.
 */
#include "storage/recovery.h"

#include "media/limits.h"
#include "media/movie_file.h"
#include "service/api.h"
#include "service/connect.h"
#include "storage/background.h"
#include "storage/uploader.h"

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

// The arguments are taken by value: the coroutine can outlive the call that starts it, and a
// reference could dangle after a co_await.
QCoro::Task<Result<std::optional<QString>>>
Recovery::upload(QString folder, Account account, RecordingStore store, double retryDelay,
                 std::function<void(Uploader::Progress)> onProgress) {
    auto record = store.load(folder);
    if (!record)
        co_return fail(Error::file(
            QStringLiteral("Could not read %1: %2")
                .arg(RecordingStore::record(folder), QString::fromLocal8Bit(std::strerror(ENOENT))),
            ENOENT));
    if (!Connect::sameOrigin(record->server, account.server))
        co_return fail(otherOrigin(record->server));

    const TamselAPI api(account, TamselAPI::sharedSession());

    if (!record->captured) {
        // The program ended while recording: keep what was written up to the last whole fragment.
        const QString movie = RecordingStore::video(folder);
        auto repairing = inBackground([movie] { return MovieFile::repair(movie); });
        const auto measured = co_await repairing;
        // A length such as 0.4 counts as unusable. The finite test is needed as well, since NaN <
        // 1.0 is false.
        if (!measured || !std::isfinite(*measured) || *measured < 1.0) {
            auto discarding = api.discard(record->id);
            co_await discarding; // best effort: the folder goes either way
            store.remove(folder);
            co_return std::optional<QString>();
        }
        record->duration = *measured;
        record->captured = true;
        if (auto saved = store.save(*record, folder); !saved)
            co_return fail(saved.error());
    }

    auto uploader = Uploader::create(api, store, folder, record->id, retryDelay);
    uploader->onProgress = onProgress;
    auto finishing = uploader->finish();
    auto finished = co_await finishing;
    if (finished)
        co_return std::optional<QString>(record->url);

    // An error with no APIError in it, such as a movie that cannot be opened, is passed on, as is
    // any status but 404 and 409.
    const APIError* refusal = finished.error().api();
    if (!refusal || (refusal->status != 404 && refusal->status != 409))
        co_return fail(finished.error());

    if (refusal->message == u"Recording is already finished") {
        // An earlier run got as far as the completion: say it once more and we are done.
        const double duration = std::min(record->duration, Limits::maxSeconds);
        auto completing = api.complete(record->id, duration, 1, record->width, record->height);
        auto completed = co_await completing;
        if (!completed)
            co_return fail(completed.error());
        store.remove(folder);
        co_return std::optional<QString>(record->url);
    }

    // A 409 with any other message comes here too. Only the token that made the recording may
    // start it anew.
    if (record->key != SavedRecording::fingerprint(account.token))
        co_return fail(otherSignIn());

    // The service no longer has the recording: start it anew and send everything again.
    auto starting = api.start(record->surface, record->width, record->height);
    auto started = co_await starting;
    if (!started)
        co_return fail(started.error());
    // Saved before any part goes out, so that a later run continues with the new id instead of
    // being refused for the old one.
    record->id = started->id;
    record->url = started->url;
    if (auto saved = store.save(*record, folder); !saved)
        co_return fail(saved.error());
    // A new Uploader is needed because it counts from part 1, while the first may already have
    // moved on. A second refusal is returned as it is, so this cannot loop.
    auto again = Uploader::create(api, store, folder, record->id, retryDelay);
    again->onProgress = onProgress;
    auto finishingAgain = again->finish();
    if (auto done = co_await finishingAgain; !done)
        co_return fail(done.error());
    co_return std::optional<QString>(record->url);
}

} // namespace tamsel
