/*
 * Sums the sound of several sources into one buffer and hands it out from the front as clamped
 * blocks. append() keeps a position for each source and places samples through add(), which
 * lengthens the buffer with silence where needed. drain() moves firstFrame on, and whatever
 * arrives later for frames before it is dropped.
 */
#include "engine/audio_mixer.h"

#include <algorithm>
#include <cmath>

namespace tamsel {

void AudioMixer::add(std::span<const float> samples, double at) {
    if (!std::isfinite(at))
        return;
    const qint64 start = std::llround(at * sampleRate);
    qint64 offset = start - firstFrame;
    if (offset < 0) {
        // The front falls into stretches already handed out.
        if (qint64(samples.size()) <= -offset)
            return;
        samples = samples.subspan(size_t(-offset));
        offset = 0;
    }
    if (samples.empty())
        return;
    const qint64 needed = offset + qint64(samples.size());
    if (qint64(pending.size()) < needed)
        pending.resize(size_t(needed), 0.0f);
    float* into = pending.data() + offset;
    for (size_t k = 0; k < samples.size(); ++k)
        into[k] += samples[k];
    newestFrame = std::max(newestFrame, firstFrame + needed);
}

double AudioMixer::append(int source, std::span<const float> samples, double at) {
    if (!std::isfinite(at))
        return 0;
    const double wanted = at * sampleRate;
    auto next = nextFrame.find(source);
    // With the stream at frame 48000, a buffer wanted at 48480 is still laid at 48000 and 480 is
    // returned. One wanted at 60000 is more than 9600 away, so the stream jumps there and 0 is
    // returned.
    if (next == nextFrame.end() || std::abs(wanted - double(next->second)) > resyncFrames)
        next = nextFrame.insert_or_assign(source, std::llround(wanted)).first;
    const double behind = wanted - double(next->second);
    add(samples, double(next->second) / sampleRate);
    next->second += qint64(samples.size());
    return behind;
}

std::vector<AudioMixer::Block> AudioMixer::drain(std::optional<double> finishingAt) {
    qint64 end;
    qint64 smallest;
    if (finishingAt) {
        // An end at 0.5 s is frame 24000: from frame 0 that gives 23 full blocks and one of 448.
        end = qint64(std::trunc(*finishingAt * sampleRate));
        smallest = 1;
    } else {
        // With the newest sound at 26000 the end is 2000, so one block leaves and the second waits
        // until the end reaches 2048.
        end = newestFrame - sampleRate / 2;
        smallest = blockFrames;
    }

    std::vector<Block> blocks;
    qint64 f = firstFrame;
    size_t used = 0; // samples of `pending` taken so far; removed from its front once, at the end
    while (end >= f + smallest && blocks.size() < maxBlocks) {
        const qint64 g = std::min<qint64>(end - f, blockFrames);
        if (pending.size() < used + size_t(g))
            pending.resize(used + size_t(g), 0.0f);
        Block block{f, std::vector<float>(size_t(g))};
        for (qint64 k = 0; k < g; ++k) {
            const float s = pending[used + size_t(k)];
            // NaN is tested first because std::clamp would let it through.
            block.samples[size_t(k)] = std::isnan(s) ? -1.0f : std::clamp(s, -1.0f, 1.0f);
        }
        used += size_t(g);
        blocks.push_back(std::move(block));
        f += g;
    }
    if (!blocks.empty()) {
        pending.erase(pending.begin(), pending.begin() + qint64(used));
        firstFrame = f;
    }
    return blocks;
}

} // namespace tamsel
