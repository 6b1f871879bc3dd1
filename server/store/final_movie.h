#pragma once

// The movie viewers get. The recorder uploads a fragmented MP4: a header that holds no length,
// then one fragment per segment and no index. Players that trust the header (GStreamer, and so
// the desktop's own players and previewers; a browser reading without Range requests) take it for
// its first fragment. When a recording completes, its packets are copied unchanged (no decoding)
// into a progressive MP4 whose index (moov) comes first, which every common player reads with its
// true length and seeks in.

#include "media/error.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <functional>

namespace tamsel::server {

struct FinalMovie {
    qint64 bytes = 0;          // the new file's size
    double duration = 0;       // seconds, as the new file's header says
    qint64 packets = 0;        // copied, all tracks together
    double sourceDuration = 0; // seconds the packets of the assembled movie span
};

// Copies every video and sound packet of the movie at `path` into a progressive MP4 written to a
// temporary file beside it (0600, synced), checks the copy (every packet there, in order, with the
// same bytes; the length in its header within one frame of the packets' span), then renames it
// over `path`. On any failure `path` is left as it was and the temporary file is gone. Setting
// `stop` abandons the work (a failure). Any thread; memory does not grow with the movie's length
// beyond its index (tens of bytes a packet). FFmpeg's own messages below errors are silenced.
Result<FinalMovie> makeFinalMovie(const QString& path, const std::atomic<bool>* stop = nullptr);

// The viewers' movies being made, one at a time on a worker thread of their own, so that a long
// one never holds up an assembly or a request. Main thread.
class FinalMovies : public QObject {
public:
    // `done` runs on the main thread when a movie was made or could not be, never for one
    // abandoned by stop().
    using Done = std::function<void(const QString& id, const Result<FinalMovie>& made)>;
    explicit FinalMovies(Done done);
    ~FinalMovies() override;

    // Queues the movie of `id` at `path`. `answer` runs once on the main thread: right after
    // `done` when the movie is made within `answerWithinMs`, else when that time is up.
    void start(const QString& id, const QString& path, std::function<void()> answer = {},
               int answerWithinMs = 0);
    bool contains(const QString& id) const { return m_queued.contains(id); }
    // Abandons the movie being made and every queued one (their recordings stay as they are, for
    // the next start to redo), runs the answers still due and waits for the worker.
    void stop();

private:
    void answer(const QString& id);

    Done m_done;
    QHash<QString, std::function<void()>> m_answers;
    QSet<QString> m_queued;
    std::atomic<bool> m_stop{false};
    QThreadPool m_worker;
};

} // namespace tamsel::server
