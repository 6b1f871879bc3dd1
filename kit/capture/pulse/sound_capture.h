#pragma once

#include "media/audio_samples.h"
#include "media/error.h"
#include "media/media_time.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace tamsel {

// A block of captured sound: 32-bit float frames, interleaved, at the source's own rate and
// channels, and the host-clock (CLOCK_MONOTONIC) time of its first frame. A source's blocks are
// one continuous stream: each follows the one before by its sample count (see SampleClock).
struct SoundChunk {
    AudioFormat format;
    QByteArray bytes;
    MediaTime at;
};

// A sound source of the sound server, as the menus list it.
struct SoundDevice {
    QString id;   // the server's name for it, to pass to SoundCapture::start
    QString name; // for people
};

// Captures one sound source through the PulseAudio protocol (PulseAudio itself or PipeWire's
// pulse server): the microphone (a chosen one or defaultMicrophone()) or the computer's sound
// (the monitor of the default output). Each capture runs its own connection and thread.
class SoundCapture {
public:
    enum class Kind { microphone, systemAudio };

    struct Callbacks {
        // Every chunk, about 20 ms each, on the capture's own thread: hand it over, don't block.
        // Samples the server lost arrive as silence of their length.
        std::function<void(SoundChunk)> onSound;
        // Once, on the capture's thread, when the server or the source goes away.
        std::function<void(Error)> onStopped;
    };

    // Connects and starts. Fails when no sound server answers (within 5 s), the device is
    // unknown, or the stream cannot be made. Blocks while connecting (a few ms on a local
    // server). Any thread.
    static Result<std::unique_ptr<SoundCapture>> start(Kind kind, std::optional<QString> device,
                                                       Callbacks callbacks);
    // The microphones (sources that are no output's monitor). Blocks; fails without a server.
    static Result<QList<SoundDevice>> microphones();
    // The microphone recorded when none is chosen: the default source when it is no output's
    // monitor, else the first microphone; none when the computer has no microphone. Blocks;
    // fails without a server.
    static Result<std::optional<SoundDevice>> defaultMicrophone();

    // Stops the capture. The sound up to the moment of the call is still handed over when it
    // comes within a second (it is on its way, some milliseconds); a source or server that does
    // not answer in that time is abandoned, the sound it gave kept. Never waits longer on the
    // server. No callback runs after it returns. Any thread but the capture's own.
    ~SoundCapture();

    // The source's format as captured.
    AudioFormat format() const;

    struct Private;

private:
    explicit SoundCapture(std::unique_ptr<Private> d);
    std::unique_ptr<Private> d;
};

} // namespace tamsel
