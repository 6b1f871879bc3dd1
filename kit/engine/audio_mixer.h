#pragma once

#include <QtGlobal>

#include <optional>
#include <span>
#include <vector>

namespace tamsel {

// Mixes the converted sound of the microphone and the system output on the movie's timeline and
// hands it out in blocks. While recording only whole blocks at least half a second behind the
// newest sound leave, so a source that lags a little is still mixed in; gaps become silence and
// the sum is clipped to [-1, 1]. A plain value used only on the recording's writer queue.
struct AudioMixer {
    static constexpr int sampleRate = 48000;
    static constexpr int blockFrames = 1024;

    // `samples` starting at absolute frame `frame` (frame = movie seconds x 48000).
    struct Block {
        qint64 frame = 0;
        std::vector<float> samples;
        friend bool operator==(const Block&, const Block&) = default;
    };

    std::vector<float> pending; // mixed, not handed out yet; pending[0] is frame firstFrame
    qint64 firstFrame = 0;      // everything before it has been handed out
    qint64 newestFrame = 0;     // one past the last frame any source supplied

    // Adds mono 48 kHz `samples` whose first one plays at movie time `at` seconds. Samples for
    // stretches already handed out are dropped; the rest is summed into what is there.
    void add(std::span<const float> samples, double at);

    // Without an end: whole 1024-frame blocks up to half a second behind the newest sound. With
    // `finishingAt` (seconds): everything up to that time, the last block shorter, silence where
    // no source supplied anything. Blocks in time order, each sample clamped (NaN gives -1).
    std::vector<Block> drain(std::optional<double> finishingAt = std::nullopt);
};

} // namespace tamsel
