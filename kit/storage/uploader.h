#pragma once

#include "service/api.h"
#include "storage/recording_store.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

namespace tamsel {

// Sends one recording's movie to the service while it is being written, in 5 MiB parts, then at
// the end the last part, the side files and the completion, and removes the folder.
//
// Threads: an uploader belongs to the thread that creates it (the thread of its API's network
// session); its jobs run there one after another as coroutines and never block it: part reads
// happen while the part goes out, a few KiB at a time, and side files are read on the thread
// pool. pump() may be called from any thread.
// Lifetime: always held by a shared_ptr; running jobs keep it alive until they end.
class Uploader : public std::enable_shared_from_this<Uploader> {
public:
    // How far the movie has gone. The totals are those of the movie file as last measured: while
    // it is being written they count only its whole parts; once finish() has begun, every part.
    struct Progress {
        qint64 partsSent = 0; // parts the service has accepted
        qint64 bytesSent = 0; // the bytes of those parts
        // A part request is under way. How much of it has gone is not told: what has left the
        // program sits mostly in the kernel's buffers, and a whole part can seem sent long before
        // the service has it.
        bool sending = false;
        qint64 partsTotal = 0;
        qint64 bytesTotal = 0;
        friend bool operator==(const Progress&, const Progress&) = default;
    };

    static std::shared_ptr<Uploader> create(TamselAPI api, RecordingStore store, QString folder, QString id,
                                            double retryDelay = 1.0);
    ~Uploader();

    // Sends every whole part that is ready. Never fails: a part that could not be sent stays
    // unsent for the next pump or for finish(). Any thread; returns at once.
    void pump();

    // Sends the remaining parts, the audio copy, the poster, the pointer documents and the
    // completion, then removes the folder. Fails with the first error on the main path; the
    // folder then stays as it was. The uploader's thread only.
    QCoro::Task<Result<void>> finish();
    // Completes the recording with the `parts` the service holds already, as `duration` seconds
    // long, sending no part: the side files and the completion, then removes the folder. For a
    // recording whose local movie lost what was sent. Fails as finish(). The uploader's thread.
    QCoro::Task<Result<void>> finishHeld(qint64 parts, double duration);

    // Keeps the folder's claim (RecordingStore::claim) as long as the uploader lives.
    void hold(FolderClaim claim) { m_claim = std::move(claim); }

    // Parts the service has accepted. The uploader's thread only.
    qint64 partsSent() const { return m_nextPart - 1; }
    Progress progress() const { return {partsSent(), m_bytesSent, m_sending, m_partsTotal, m_bytesTotal}; }

    // Called on the uploader's thread when finish() has measured the movie, when a part request
    // starts and after each accepted part.
    std::function<void(Progress)> onProgress;
    // Called on the uploader's thread after the service accepted a part, with partsSent().
    std::function<void(qint64)> onPartAccepted;

    // The retry rule: at most 6 attempts; a non-retryable APIError ends it at once; pauses of
    // 1, 2, 4, 8 and 16 times `retryDelay` seconds between attempts.
    static QCoro::Task<Result<void>> withRetries(double retryDelay,
                                                 std::function<QCoro::Task<Result<void>>()> attempt);
    static constexpr int maxAttempts = 6;

private:
    Uploader(TamselAPI api, RecordingStore store, QString folder, QString id, double retryDelay);

    struct Job;
    QCoro::Task<Result<void>> send(bool finished);
    QCoro::Task<Result<void>> drain(bool finished);
    QCoro::Task<void> pumpJob();
    // The side files and the completion with partsSent() parts, then the folder's removal.
    QCoro::Task<Result<void>> complete(double duration, int width, int height);

    TamselAPI m_api;
    RecordingStore m_store;
    QString m_folder;
    QString m_id;
    double m_retryDelay;
    qint64 m_nextPart = 1;
    qint64 m_bytesSent = 0;
    bool m_sending = false;
    qint64 m_partsTotal = 0;
    qint64 m_bytesTotal = 0;
    bool m_finalTold = false; // the finished movie's totals have been reported
    std::shared_ptr<Job> m_running;
    std::optional<FolderClaim> m_claim;
    // Lives on the uploader's thread; pumps from other threads are queued to it.
    std::unique_ptr<QObject> m_context;
};

} // namespace tamsel
