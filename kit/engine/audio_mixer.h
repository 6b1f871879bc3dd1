#pragma once

#include <QtGlobal>

#include <map>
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
    // At most this many blocks leave per drain(), so a long stretch of silence at the end is
    // handed out in steps of bounded memory rather than all at once.
    static constexpr size_t maxBlocks = 64;

    // `samples` starting at absolute frame `frame` (frame = movie seconds x 48000).
    struct Block {
        qint64 frame = 0;
        std::vector<float> samples;
        friend bool operator==(const Block&, const Block&) = default;
    };

    std::vector<float> pending; // mixed, not handed out yet; pending[0] is frame firstFrame
    qint64 firstFrame = 0;      // everything before it has been handed out
    qint64 newestFrame = 0;     // one past the last frame any source supplied

    // Where each source's stream stands: the frame its next sample goes to.
    std::map<int, qint64> nextFrame;
    // A source this far (frames) from where its stream stands starts again where `at` says (a
    // pause, a source that restarted).
    static constexpr qint64 resyncFrames = sampleRate / 5;

    // Adds mono 48 kHz `samples` whose first one plays at movie time `at` seconds. Samples for
    // stretches already handed out are dropped; the rest is summed into what is there.
    void add(std::span<const float> samples, double at);

    // Adds the next `samples` of `source`'s continuous stream right after its previous ones, never
    // where `at` (movie seconds, the host clock's time of the first sample) would round them to,
    // so no sample is laid twice or left out between two buffers. The first buffer of a source,
    // and one more than resyncFrames away, is placed at `at`. Returns how many frames the stream
    // stands before `at` (positive: it should stand later), for the source's converter to make
    // up (AudioSamples::compensate).
    double append(int source, std::span<const float> samples, double at);

    // Without an end: whole 1024-frame blocks up to half a second behind the newest sound. With
    // `finishingAt` (seconds): everything up to that time, the last block shorter, silence where
    // no source supplied anything. At most `maxBlocks` blocks per call: call it again until it
    // gives none. Blocks in time order, each sample clamped (NaN gives -1).
    std::vector<Block> drain(std::optional<double> finishingAt = std::nullopt);
};

} // namespace tamsel
