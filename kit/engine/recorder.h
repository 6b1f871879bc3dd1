#pragma once

#include "capture/capture_source.h"
#include "media/error.h"
#include "media/media_time.h"
#include "service/account.h"
#include "service/api.h"
#include "storage/pointer_log.h"
#include "storage/recording_store.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace tamsel {

class ScreenSaverInhibit;

class CaptureStream;
class ClickWatcher;
class MovieWriter;
class PointerReader;
class SerialExecutor;
class SoundCapture;
class Uploader;

// One recording from start to stop or discard: the service's recording, the folder and its
// record, the movie writer, the uploader that sends parts as segments are written, the screen and
// sound capture, the pointer log and a 0.1 s tick. Every operation runs on the main (GUI) thread;
// the writer queue is entered only with short synchronous calls. Held by a shared_ptr; dropping it
// stops nothing, so the owner always calls stop() or discard().
class Recorder : public std::enable_shared_from_this<Recorder> {
public:
    struct Options {
        bool microphone = true;
        bool systemAudio = true;
        QList<quint32> includedWindows;      // our windows that stay visible in a display recording
        std::optional<QString> microphoneID; // the sound server's name of the microphone; none: default
        // The window the desktop portal's dialog belongs to, as the portal names it ("x11:…"); empty
        // for none.
        QString parentWindow;
        // The movie's length in seconds, pauses excluded: once it is reached the recorder asks to
        // stop (onMustStop), and the movie ends there however late the stop comes.
        std::optional<double> length;
    };

    // Starts recording `source`: builds the filter, asks the service for a recording, makes the
    // folder, writer, uploader and capture, and begins the tick. `own` names the windows a display
    // recording hides. Fails with the first error; past the service's answer the recording is
    // discarded on the service and the folder removed first. Main thread; suspends.
    static QCoro::Task<Result<std::shared_ptr<Recorder>>>
    start(CaptureSource source, Options options, Account account, RecordingStore store, OwnClient own = {});
    // Starts recording what `filter` (from ScreenCapture::filter) names, as start() does after
    // building it; options.includedWindows is not looked at. Main thread; suspends.
    static QCoro::Task<Result<std::shared_ptr<Recorder>>> start(CaptureFilter filter, Options options,
                                                                Account account, RecordingStore store);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Pauses or resumes at the moment of the call, then calls onTick. Main thread.
    void togglePause();
    // Ends the recording at the moment of the call (at the set length when that came first):
    // stops the capture, finishes the movie (off the main thread) and saves the record as
    // captured with its duration. When the capture has delivered no picture yet, it waits a few
    // seconds for the first. A recording that got no picture but has sound becomes a movie of
    // that sound on black (stopNotice() says so); without sound it fails and is discarded as by
    // discard() (discarded() tells). Fails with the writer's error, the record then staying not
    // captured. The caller then runs uploader()->finish(). Main thread; suspends.
    QCoro::Task<Result<void>> stop();
    // Throws the recording away: stops the capture and the writer, removes the folder, then asks
    // the service to discard it (its failure is ignored). Never fails. Main thread; suspends.
    QCoro::Task<void> discard();

    // Whether the recording was thrown away: by discard(), or by a stop that found no picture.
    bool discarded() const { return m_discarded; }
    const QString& url() const { return m_saved.url; }
    // The service's id of the recording.
    const QString& id() const { return m_saved.id; }
    const QString& folder() const { return m_folder; }
    const std::shared_ptr<Uploader>& uploader() const { return m_uploader; }
    bool isPaused() const { return m_isPaused; }
    // Recorded seconds so far, pauses excluded.
    double elapsed() const { return m_elapsed; }
    const CaptureSource& source() const { return m_source; }
    // What the start had to say without failing, once each (for example a microphone it went on
    // without). For the person recording.
    const QStringList& notices() const { return m_notices; }
    // What a successful stop has to say for the person recording: that the movie has the sound
    // only, because the capture delivered no picture. Empty otherwise.
    const QString& stopNotice() const { return m_stopNotice; }

    // Main thread, every third tick (0.3 s) and after every pause toggle.
    std::function<void()> onTick;
    // Main thread, on every tick while the recording must be stopped (a limit was reached, the
    // writer failed, the capture ended on its own), until stop() or discard() begins.
    std::function<void()> onMustStop;

private:
    struct Sound;
    Recorder(TamselAPI api, RecordingStore store, CaptureSource source, QString folder, SavedRecording saved,
             std::optional<double> cap);

    // Source time at which the movie is `length` seconds long (pauses excluded), going by its
    // clock, or by the capture's start while no picture started it. Writer queue.
    MediaTime endOfLength(double length) const;

    void watch();
    void tick();
    void clicked();
    void persist();
    // The service accepted `parts` parts: their movie times go into the record, saved at once.
    void partsAccepted(qint64 parts);
    void notePartsSent(qint64 parts);
    void release();
    void mustStop();
    // Cancels the writer, removes the folder and discards the service's recording. After release().
    QCoro::Task<void> throwAway();

    TamselAPI m_api;
    RecordingStore m_store;
    CaptureSource m_source;
    QString m_folder;
    SavedRecording m_saved;
    std::optional<double> m_cap;
    std::optional<double> m_length;
    MediaTime m_captureStart; // when the capture was started
    bool m_hasSound = false;  // a sound source runs
    bool m_black = false;     // no picture came in time: the movie started on black
    QString m_stopNotice;
    PointerLog m_pointer;
    bool m_isPaused = false;
    double m_elapsed = 0;
    qint64 m_ticks = 0;
    bool m_ending = false;
    bool m_stopped = false; // the stop saved the record for the last time
    bool m_discarded = false;
    QStringList m_notices;

    std::shared_ptr<Uploader> m_uploader;
    std::unique_ptr<PointerReader> m_reader;
    std::unique_ptr<ClickWatcher> m_clicks;      // none when the X server cannot report clicks
    std::unique_ptr<ScreenSaverInhibit> m_awake; // keeps the display awake while recording
    std::unique_ptr<QTimer> m_timer;
    // Declared in this order so that the capture and sound go before the queue they deliver on,
    // and the queue before the writer its jobs use.
    std::unique_ptr<MovieWriter> m_writer;
    std::unique_ptr<SerialExecutor> m_queue;
    std::unique_ptr<CaptureStream> m_capture;
    std::unique_ptr<Sound> m_sound;
};

// The host clock (CLOCK_MONOTONIC) now, the source time of frames, sound and ticks.
MediaTime hostNow();

} // namespace tamsel
