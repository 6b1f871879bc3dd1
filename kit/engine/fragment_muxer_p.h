#pragma once

// Private to the movie writer: the AAC encoder and the fragmented MP4 muxer shared by the movie
// and its audio copy. Each object is used on one thread at a time (its owner's encoder thread).

#include "media/ffmpeg_p.h"
#include "media/error.h"

#include <functional>
#include <initializer_list>
#include <span>
#include <vector>

namespace tamsel {

// AAC-LC, 48 kHz mono, from the mixer's float blocks.
class AacEncoder {
public:
    // Opens the encoder at `bitRate` bit/s with its header kept apart (for the movie header).
    // Fails with the codec's error.
    static Result<std::unique_ptr<AacEncoder>> open(int bitRate);

    const AVCodecContext* context() const { return m_codec.get(); }
    // Encodes a block of at most 1024 samples that starts at absolute frame `frame` (only the
    // last block may be shorter) and appends the packets that came out, stamped in 1/48000 s.
    // The priming packet, which ends at time 0, is left out.
    Result<void> encode(qint64 frame, std::span<const float> samples, std::vector<PacketPtr>& out);
    // Drains the encoder at the end of the sound.
    Result<void> flush(std::vector<PacketPtr>& out);

private:
    Result<void> receive(std::vector<PacketPtr>& out);

    CodecContextPtr m_codec;
    FramePtr m_frame;
    bool m_ended = false;
};

// A fragmented MPEG-4 file written through a callback. The caller writes packets in decode order
// per track and says where a fragment ends; the bytes of the header, of each fragment and of the
// trailer reach the sink when they are complete (in pieces of at most the I/O buffer size).
class FragmentMuxer {
public:
    using Sink = std::function<void(std::span<const uint8_t>)>;

    // A muxer of `format` ("mp4", "ipod") with one track per codec (their headers must be
    // global) and the given movflags. Fails with libavformat's error.
    static Result<std::unique_ptr<FragmentMuxer>> open(const char* format, const char* movflags,
                                                       std::initializer_list<const AVCodecContext*> codecs,
                                                       Sink sink);
    ~FragmentMuxer();

    // The file header (for fragmented output: ftyp and an empty moov).
    Result<void> writeHeader();
    // One packet of track `track`, stamped in `timeBase`.
    Result<void> write(int track, AVPacket* packet, AVRational timeBase);
    // Ends the current fragment and hands all its bytes to the sink.
    Result<void> cut();
    // Ends the last fragment and writes the trailer (if the flags ask for one).
    Result<void> close();

private:
    static int writeBytes(void* opaque, uint8_t* buffer, int size);

    AVFormatContext* m_format = nullptr;
    AVIOContext* m_io = nullptr;
    Sink m_sink;
    bool m_headerWritten = false;
    bool m_closed = false;
};

} // namespace tamsel
