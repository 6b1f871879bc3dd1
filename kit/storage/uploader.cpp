/*
 * Sends the movie of one recording folder in numbered parts and then completes the recording. Both
 * pump() and finish() go through send(), which strings the calls into a chain of jobs so that one
 * drain() at a time reads the file and moves m_nextPart. A drain measures the movie, sends the
 * part m_nextPart names through withRetries() and goes round again until no part is ready.
 * finish() queues a last drain that also takes the short tail, then complete() sends the side
 * files and the completion. The folder is removed only after the service has accepted the
 * completion.
 */
#include "storage/uploader.h"

#include "media/limits.h"
#include "storage/background.h"
#include "storage/pointer_log.h"

#include <QCoroTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tamsel {

Q_LOGGING_CATEGORY(lcUploader, "tamsel.uploader", QtFatalMsg) // off unless a logging rule turns it on

// One link of the job chain: done once its drain has ended, however it ended.
struct Uploader::Job {
    QPromise<void> promise;
    QFuture<void> future;
    // The promise is started here so that the future counts as unfinished from the moment the job
    // joins the chain; the next job waits on it until end().
    Job() {
        future = promise.future();
        promise.start();
    }
    void end() { promise.finish(); }
};

namespace {

Error errnoError(const QString& what, int code) {
    return Error::file(QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(code))), code);
}

// Closes the descriptor when the drain ends, however it ends; a failing close is ignored.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

// A whole small file, or none when it cannot be read.
std::optional<QByteArray> readWhole(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

} // namespace

// The constructor is private, so std::make_shared cannot reach it. Going through a shared_ptr is a
// must: the jobs call shared_from_this().
std::shared_ptr<Uploader> Uploader::create(TamselAPI api, RecordingStore store, QString folder, QString id,
                                           double retryDelay) {
    return std::shared_ptr<Uploader>(
        new Uploader(std::move(api), std::move(store), std::move(folder), std::move(id), retryDelay));
}

// m_context is created here and so belongs to the constructing thread; pump() later uses that to
// find the thread the jobs have to run on.
Uploader::Uploader(TamselAPI api, RecordingStore store, QString folder, QString id, double retryDelay)
    : m_api(std::move(api))
    , m_store(std::move(store))
    , m_folder(std::move(folder))
    , m_id(std::move(id))
    , m_retryDelay(retryDelay)
    , m_context(std::make_unique<QObject>()) {}

Uploader::~Uploader() = default;

// Calls `attempt` afresh for each try and returns the last result. With a retryDelay of 1.0 the
// pauses are 1000, 2000, 4000, 8000 and 16000 ms, so a call that keeps failing gives up after 31
// seconds of waiting plus the time of its six attempts.
QCoro::Task<Result<void>> Uploader::withRetries(double retryDelay,
                                                std::function<QCoro::Task<Result<void>>()> attempt) {
    for (int k = 1;; ++k) {
        auto attempting = attempt();
        auto result = co_await attempting;
        if (result)
            co_return result;
        const APIError* api = result.error().api();
        // An error that is no APIError leaves `api` null and is retried like a retryable one.
        if ((api && !api->isRetryable()) || k == maxAttempts)
            co_return result;
        const auto pause = std::chrono::milliseconds(qRound64((1 << (k - 1)) * retryDelay * 1000.0));
        qCDebug(lcUploader) << "attempt" << k << "failed:" << result.error().description() << "- retrying in"
                            << pause.count() << "ms";
        auto sleeping = QCoro::sleepFor(pause);
        co_await sleeping;
    }
}

void Uploader::pump() {
    // Pumps arrive from the writer's threads; the job itself runs on the uploader's thread.
    auto self = shared_from_this();
    if (QThread::currentThread() == m_context->thread())
        pumpJob();
    else
        QMetaObject::invokeMethod(
            m_context.get(), [self] { self->pumpJob(); }, Qt::QueuedConnection);
}

// Its result goes nowhere but the log: the failed part is still the one m_nextPart names, so a
// later drain begins with it.
QCoro::Task<void> Uploader::pumpJob() {
    // Holds the uploader across the co_awaits, since the caller may drop its last reference while
    // the job is suspended. The other coroutines here do the same.
    auto self = shared_from_this();
    auto sending = send(false);
    auto result = co_await sending;
    if (!result)
        qCDebug(lcUploader) << "pump stopped at part" << m_nextPart << ":" << result.error().description();
}

// Takes the chain's tail, puts its own job there and waits for the one before. If pump, pump and
// finish arrive in a burst, the second waits for the first and the third for the second. A failed
// predecessor does not stop this job, which tries the unsent part again.
QCoro::Task<Result<void>> Uploader::send(bool finished) {
    auto self = shared_from_this();
    // Join the chain before waiting for anything, so a burst of calls forms a queue.
    std::shared_ptr<Job> previous = std::move(m_running);
    auto job = std::make_shared<Job>();
    m_running = job;
    if (previous && !previous->future.isFinished())
        co_await previous->future;
    auto draining = drain(finished);
    auto result = co_await draining;
    // Reached on success and failure alike, as drain() reports errors by its result; without it
    // the next job in the chain would wait for ever.
    job->end();
    co_return result;
}

QCoro::Task<Result<void>> Uploader::drain(bool finished) {
    auto self = shared_from_this();
    const QString path = RecordingStore::video(m_folder);
    FileDescriptor file{::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0)
        co_return fail(errnoError(QStringLiteral("Could not open %1").arg(path), errno));

    for (;;) {
        // Measured again on each round, so parts written while the last one was going out are sent
        // by the same drain.
        const off_t size = ::lseek(file.fd, 0, SEEK_END);
        if (size < 0)
            co_return fail(errnoError(QStringLiteral("Could not measure %1").arg(path), errno));
        // Whole parts while the movie grows; with the short last one once it is finished.
        const qint64 parts = finished
                                 ? std::max<qint64>(1, (size + Limits::partBytes - 1) / Limits::partBytes)
                                 : size / Limits::partBytes;
        // Compared before the totals are overwritten. A second finish() on an unchanged movie
        // therefore does not report the same totals again.
        const bool measuredAnew = parts != m_partsTotal || size != m_bytesTotal;
        // Keeps the total from falling below what was already accepted, should the file now
        // measure shorter.
        m_partsTotal = std::max(parts, partsSent());
        m_bytesTotal = size;
        if (finished && (measuredAnew || !m_finalTold)) {
            m_finalTold = true;
            if (onProgress)
                onProgress(progress());
        }
        const auto range = Limits::partRange(m_nextPart, size, finished);
        if (!range)
            co_return {};

        // The part is read from the file while it goes out: the file only grows meanwhile.
        const FileRange part{file.fd, range->first, range->second};
        const qint64 number = m_nextPart;
        const TamselAPI api = m_api;
        const QString id = m_id;
        m_sending = true;
        if (onProgress)
            onProgress(progress());
        // The number and range are captured by value, so each attempt sends the same bytes under
        // the same part number.
        auto sending =
            withRetries(m_retryDelay, [api, id, number, part] { return api.putPart(id, number, part); });
        auto sent = co_await sending;
        m_sending = false;
        if (!sent)
            co_return fail(sent.error());
        // Moved on only after acceptance; the error return above leaves the count alone, so the
        // next drain repeats this part.
        ++m_nextPart;
        m_bytesSent += part.size();
        if (onPartAccepted)
            onPartAccepted(partsSent());
        if (onProgress)
            onProgress(progress());
        // A short part can only be the movie's last. A finished movie of 12 MiB goes as 5, 5 and 2
        // MiB, and the drain ends here after the third.
        if (part.size() < Limits::partBytes)
            co_return {};
    }
}

QCoro::Task<Result<void>> Uploader::finish() {
    auto self = shared_from_this();
    const auto record = m_store.load(m_folder);
    if (!record)
        co_return fail(
            errnoError(QStringLiteral("Could not read %1").arg(RecordingStore::record(m_folder)), ENOENT));

    // Queued behind pumps still running, so the tail goes out after the whole parts before it.
    auto sendingParts = send(true);
    if (auto sent = co_await sendingParts; !sent)
        co_return sent;
    auto completing = complete(record->duration, record->width, record->height);
    co_return co_await completing;
}

QCoro::Task<Result<void>> Uploader::finishHeld(qint64 parts, double duration) {
    auto self = shared_from_this();
    const auto record = m_store.load(m_folder);
    if (!record)
        co_return fail(
            errnoError(QStringLiteral("Could not read %1").arg(RecordingStore::record(m_folder)), ENOENT));
    // Makes partsSent() return `parts`, which is the count complete() reports to the service.
    m_nextPart = parts + 1;
    auto completing = complete(duration, record->width, record->height);
    co_return co_await completing;
}

// The audio copy comes first and with retries, because its failure ends the completion; a missing
// or empty one is skipped.
QCoro::Task<Result<void>> Uploader::complete(double recorded, int width, int height) {
    auto self = shared_from_this();
    const TamselAPI api = m_api;
    const QString id = m_id;
    const QString folder = m_folder;
    // Side files are read on the thread pool: the audio copy is about 14 MB an hour.
    auto readingAudio = inBackground([folder] { return readWhole(RecordingStore::audio(folder)); });
    auto audio = co_await readingAudio;
    if (audio && !audio->isEmpty()) {
        const QByteArray data = std::move(*audio);
        auto sending = withRetries(m_retryDelay, [api, id, data] {
            return api.putSidecar(id, QStringLiteral("audio"), QStringLiteral("audio/mp4"), data);
        });
        if (auto sent = co_await sending; !sent)
            co_return sent;
    }

    // Best effort from here to the completion: the recording is whole without these.
    auto readingPoster = inBackground([folder] { return readWhole(RecordingStore::poster(folder)); });
    const auto poster = co_await readingPoster;
    if (poster) {
        // Sent once, without retries, and the result is dropped. The events and cursor documents
        // below are treated the same way.
        auto sending = api.putSidecar(id, QStringLiteral("poster"), QStringLiteral("image/jpeg"), *poster);
        co_await sending;
    }
    auto readingPointer = inBackground([folder] { return readWhole(RecordingStore::pointer(folder)); });
    const auto pointer = co_await readingPointer;
    if (const auto log = pointer ? PointerLog::fromJSON(*pointer) : std::nullopt) {
        if (auto events = log->eventsJSON()) {
            auto sending =
                api.putSidecar(id, QStringLiteral("events"), QStringLiteral("application/json"), *events);
            co_await sending;
        }
        if (auto cursor = log->cursorJSON()) {
            auto sending =
                api.putSidecar(id, QStringLiteral("cursor"), QStringLiteral("application/json"), *cursor);
            co_await sending;
        }
    }

    const double duration = std::min(recorded, Limits::maxSeconds);
    // The service looks for parts 1 to this number and refuses the completion if one is missing.
    const qint64 parts = partsSent();
    auto completing = withRetries(m_retryDelay, [api, id, duration, parts, width, height] {
        return api.complete(id, duration, parts, width, height);
    });
    if (auto completed = co_await completing; !completed)
        co_return completed;

    m_store.remove(m_folder);
    co_return {};
}

} // namespace tamsel
