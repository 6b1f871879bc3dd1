#pragma once

// Private to the movie writer: the H.264 and AAC encoders and the segmenter of recording.mp4.
// Made on the writer's thread, then used only on the writer's encoder thread.

#include "engine/fragment_muxer_p.h"
#include "media/video_frame.h"

#include <QByteArray>

#include <deque>
#include <optional>

namespace tamsel {

// How hard libx264 works for each picture: its preset, further x264 parameters
// ("key=value:key=value") and its slice threads, always with the zero-latency tuning.
// bench_encoder_quality weighs candidates on captured screen content at the movie's bit rate. Two
// slices instead of libx264's own count (one and a half per core) and subpixel refinement 1
// instead of 2 cost the most; SSIM's own adaptive quantisation (aq-mode 2) gives text a much
// better SSIM; no 8x8 inter partitions or 8x8 intra prediction in P pictures saves time on moving
// pictures. Together: an equal or better SSIM than veryfast alone on every scene, for 0.6 to 0.8
// of its CPU. Cheaper still, and rejected: full-pixel motion only (subme 0) loses SSIM on video,
// and no 8x8 transform makes the stream Main profile.
struct EncoderEffort {
    // `threads` that leaves the count to libx264 (one and a half per core).
    static constexpr int automaticThreads = -1;

    QByteArray preset = "veryfast";
    QByteArray parameters = "subme=1:aq-mode=2:partitions=i4x4";
    // 0: two for each 1920 x 1080 of picture, at least two.
    int threads = 0;
};

class MovieEncoder {
public:
    // Video ticks per second: movie times reach the encoder on this grid.
    static constexpr int videoTimescale = 90000;
    // A fragment is cut at the first key frame forced this long after the last cut.
    static constexpr qint64 segmentTicks = 2 * videoTimescale;

    // Where the movie goes. `write` takes the file's bytes in order as the muxer makes them (a
    // segment comes in pieces of at most 64 KiB, so no whole fragment is ever copied);
    // `segmentEnded` follows the last piece of each segment with the movie time (in video ticks)
    // up to which the file is a whole movie once the pieces so far are appended: 0 for the
    // initialization segment, the end of the fragment for the others.
    struct Output {
        std::function<void(std::span<const uint8_t> bytes)> write;
        std::function<void(qint64 endTicks)> segmentEnded;
    };

    // Opens H.264 (High, `bitRate` average, VBV of twice that, no B-frames) at `width` x
    // `height` and, with `sound`, AAC at 128 kbit/s, and makes the initialization segment, which
    // goes out just before the first media segment. Fails with the codec's or muxer's error.
    static Result<std::unique_ptr<MovieEncoder>> open(int width, int height, qint64 bitRate, bool sound,
                                                      Output output, const EncoderEffort& effort = {});

    // Encodes a frame shown from `ticks` on; `key` forces an IDR picture, which begins a new
    // segment. Fails with the encoder's or muxer's error.
    Result<void> encodeVideo(const VideoFrame& frame, qint64 ticks, bool key);
    // Encodes one mixer block that starts at absolute frame `frame` (48 kHz).
    Result<void> encodeAudio(qint64 frame, std::span<const float> samples);
    // Drains the encoders, ends the last picture at `endTicks` and hands over the last segment.
    Result<void> finish(qint64 endTicks);

private:
    MovieEncoder() = default;
    Result<void> receiveVideo();
    Result<void> takeVideoPacket(PacketPtr packet);
    Result<void> writeAudioBefore(std::optional<qint64> ticks);
    Result<void> writeHeld();
    // Ends the fragment, whose media ends at `endTicks`, and tells the output.
    Result<void> cut(qint64 endTicks);
    void collect(std::span<const uint8_t> bytes);
    // Tells the output that a segment ended at `endTicks`, when bytes went out since the last.
    void endSegment(qint64 endTicks);
    // Sends the initialization segment, if it has not gone out yet.
    void releaseHeader();

    CodecContextPtr m_video;
    std::unique_ptr<AacEncoder> m_audio;
    std::unique_ptr<FragmentMuxer> m_muxer;
    FramePtr m_frame;
    Output m_output;

    QByteArray m_header;                  // the initialization segment (a few hundred bytes)
    bool m_headerHeld = true;             // ... until it goes out
    bool m_segmentOpen = false;           // bytes went out since the last segment's end
    PacketPtr m_held;                     // the newest video packet, until the next one gives its duration
    std::deque<PacketPtr> m_audioPackets; // encoded, waiting for the video to pass their time
    std::deque<qint64> m_forcedKeys;      // ticks of frames sent as forced key frames
    bool m_fragmentOpen = false;          // a packet was written since the last cut
    bool m_finished = false;
};

} // namespace tamsel
