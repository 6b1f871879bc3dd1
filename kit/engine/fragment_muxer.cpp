/*
 * Turns mono float sound into AAC packets and packs encoded packets into fragmented movie data
 * that goes to a callback. An encoder is opened first, because the muxer copies each track's
 * description from an open codec context. The muxer then expects its header, packets with cuts
 * between them, and a close; flushes after the header, each cut and the close push the buffered
 * bytes to the sink. Errors from FFmpeg come back as media errors carrying its code.
 */
#include "engine/fragment_muxer_p.h"

#include <cstring>

namespace tamsel {

namespace {

Error mediaError(const char* what, int code) {
    return Error::media(QStringLiteral("%1: %2").arg(QString::fromUtf8(what), avError(code)), code);
}

// What the muxer gathers before it hands bytes on (to the file, as they come): larger only makes
// fewer, larger writes, and the buffer is resident whole once a fragment has filled it.
constexpr int ioBufferBytes = 64 * 1024;

} // namespace

Result<std::unique_ptr<AacEncoder>> AacEncoder::open(int bitRate) {
    routeFFmpegLog();
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec)
        return fail(Error::media(QStringLiteral("This FFmpeg has no AAC encoder.")));
    auto encoder = std::unique_ptr<AacEncoder>(new AacEncoder);
    encoder->m_codec.reset(avcodec_alloc_context3(codec));
    AVCodecContext* c = encoder->m_codec.get();
    if (!c)
        return fail(Error::media(QStringLiteral("Out of memory for the AAC encoder.")));
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->sample_rate = 48000;
    c->time_base = {1, 48000};
    c->bit_rate = bitRate;
    c->profile = FF_PROFILE_AAC_LOW;
    // Puts the AAC configuration in the codec context's extradata, from where the muxer copies it
    // into the track description. It has to be set before avcodec_open2().
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    av_channel_layout_copy(&c->ch_layout, &mono);
    if (int rc = avcodec_open2(c, codec, nullptr); rc < 0)
        return fail(mediaError("Could not open the AAC encoder", rc));
    encoder->m_frame.reset(av_frame_alloc());
    if (!encoder->m_frame)
        return fail(Error::media(QStringLiteral("Out of memory for the AAC encoder.")));
    return encoder;
}

// Accepts blocks of up to frame_size samples, 1024 for this codec. Blocks of 1024, 1024 and 300
// pass, but the 300 sets m_ended and a further non-empty block fails. An empty block is ignored
// and does not end the stream.
Result<void> AacEncoder::encode(qint64 frame, std::span<const float> samples, std::vector<PacketPtr>& out) {
    if (samples.empty())
        return {};
    if (m_ended || samples.size() > size_t(m_codec->frame_size))
        return fail(Error::media(QStringLiteral("An audio block of %1 samples does not fit the AAC encoder.")
                                     .arg(samples.size())));
    AVFrame* f = m_frame.get();
    // The encoder may still hold a reference to the last block's buffer, so the frame lets go of
    // it and gets a new one below.
    av_frame_unref(f);
    f->format = m_codec->sample_fmt;
    f->sample_rate = m_codec->sample_rate;
    f->nb_samples = int(samples.size());
    av_channel_layout_copy(&f->ch_layout, &m_codec->ch_layout);
    if (int rc = av_frame_get_buffer(f, 0); rc < 0)
        return fail(mediaError("Could not make an audio frame", rc));
    // Planar float with one channel has a single plane, so one copy fills the frame.
    std::memcpy(f->data[0], samples.data(), samples.size_bytes());
    f->pts = frame;
    // A short block is the last one the encoder accepts.
    m_ended = samples.size() < size_t(m_codec->frame_size);
    if (int rc = avcodec_send_frame(m_codec.get(), f); rc < 0)
        return fail(mediaError("The AAC encoder refused a block", rc));
    return receive(out);
}

Result<void> AacEncoder::flush(std::vector<PacketPtr>& out) {
    // A null frame starts draining. AVERROR_EOF means that it had started already, so a second
    // flush is no error.
    if (int rc = avcodec_send_frame(m_codec.get(), nullptr); rc < 0 && rc != AVERROR_EOF)
        return fail(mediaError("Could not drain the AAC encoder", rc));
    m_ended = true;
    return receive(out);
}

Result<void> AacEncoder::receive(std::vector<PacketPtr>& out) {
    for (;;) {
        PacketPtr packet(av_packet_alloc());
        if (!packet)
            return fail(Error::media(QStringLiteral("Out of memory for an audio packet.")));
        const int rc = avcodec_receive_packet(m_codec.get(), packet.get());
        // EAGAIN means that the encoder wants more input and EOF that it is drained; both are the
        // normal end of this loop, even when no packet came out.
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
            return {};
        if (rc < 0)
            return fail(mediaError("The AAC encoder failed", rc));
        // The encoder's priming packet lies wholly before time 0. Left out, every packet sits at
        // its true time and sound lines up with the picture in any player, without the edit
        // list that a fragmented file, written before its first sample, cannot carry. The
        // cost: the first 21 ms decode without their predecessor's overlap.
        if (packet->pts != AV_NOPTS_VALUE && packet->pts + packet->duration <= 0)
            continue;
        // A packet with pts -1024 and duration 1024 sums to 0 and was skipped above; the next,
        // with pts 0, is the first to arrive here.
        out.push_back(std::move(packet));
    }
}

Result<std::unique_ptr<FragmentMuxer>>
FragmentMuxer::open(const char* format, const char* movflags,
                    std::initializer_list<const AVCodecContext*> codecs, Sink sink) {
    routeFFmpegLog();
    auto muxer = std::unique_ptr<FragmentMuxer>(new FragmentMuxer);
    muxer->m_sink = std::move(sink);
    if (int rc = avformat_alloc_output_context2(&muxer->m_format, nullptr, format, nullptr); rc < 0)
        return fail(mediaError("Could not make the movie muxer", rc));
    // The buffer must come from av_malloc(), since libavio may free or replace it. Until the I/O
    // context exists it is still ours, hence the av_free() below, which also accepts null.
    auto* buffer = static_cast<uint8_t*>(av_malloc(ioBufferBytes));
    if (buffer)
        muxer->m_io =
            avio_alloc_context(buffer, ioBufferBytes, 1, muxer.get(), nullptr, &writeBytes, nullptr);
    if (!muxer->m_io) {
        av_free(buffer);
        return fail(Error::media(QStringLiteral("Out of memory for the movie muxer.")));
    }
    muxer->m_format->pb = muxer->m_io;
    muxer->m_format->flags |= AVFMT_FLAG_CUSTOM_IO;
    // The order of `codecs` fixes the track numbers that write() takes: the first is track 0.
    for (const AVCodecContext* codec : codecs) {
        AVStream* stream = avformat_new_stream(muxer->m_format, nullptr);
        if (!stream)
            return fail(Error::media(QStringLiteral("Out of memory for a movie track.")));
        if (int rc = avcodec_parameters_from_context(stream->codecpar, codec); rc < 0)
            return fail(mediaError("Could not describe a movie track", rc));
        stream->time_base = codec->time_base;
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", movflags, 0);
    // Applies the options, so writeHeader() passes none. It may also replace a stream's time base
    // with one the format prefers, which is why write() rescales.
    const int rc = avformat_init_output(muxer->m_format, &options);
    av_dict_free(&options);
    if (rc < 0)
        return fail(mediaError("Could not start the movie muxer", rc));
    return muxer;
}

FragmentMuxer::~FragmentMuxer() {
    if (m_io) {
        // Frees the context's current buffer, which need not be the one allocated in open().
        // Nothing is flushed here: without close() the trailer is missing and bytes still buffered
        // are lost.
        av_freep(&m_io->buffer);
        avio_context_free(&m_io);
    }
    avformat_free_context(m_format);
}

int FragmentMuxer::writeBytes(void* opaque, uint8_t* buffer, int size) {
    auto* self = static_cast<FragmentMuxer*>(opaque);
    if (size > 0)
        self->m_sink(std::span<const uint8_t>(buffer, size_t(size)));
    // Reports full success whatever the sink did, so the sink's owner has to keep track of its own
    // failures.
    return size;
}

Result<void> FragmentMuxer::writeHeader() {
    if (int rc = avformat_write_header(m_format, nullptr); rc < 0)
        return fail(mediaError("Could not write the movie header", rc));
    m_headerWritten = true;
    avio_flush(m_io);
    return {};
}

Result<void> FragmentMuxer::write(int track, AVPacket* packet, AVRational timeBase) {
    AVStream* stream = m_format->streams[track];
    packet->stream_index = track;
    // Changes the caller's packet in place: pts 48000 in 1/48000 becomes 90000 on a track of
    // 1/90000. Read its times before this call if they are needed in the old unit.
    av_packet_rescale_ts(packet, timeBase, stream->time_base);
    if (int rc = av_write_frame(m_format, packet); rc < 0)
        return fail(mediaError("Could not add a packet to the movie", rc));
    return {};
}

Result<void> FragmentMuxer::cut() {
    // A null packet makes the muxer write out the fragment it has gathered. The flush then hands
    // it to the sink, so a caller that syncs its file next has the whole fragment there.
    if (int rc = av_write_frame(m_format, nullptr); rc < 0)
        return fail(mediaError("Could not end a movie fragment", rc));
    avio_flush(m_io);
    return {};
}

Result<void> FragmentMuxer::close() {
    if (m_closed || !m_headerWritten)
        return {};
    // Set before the trailer is tried, so a second call does nothing and succeeds even if the
    // first failed. Without a written header there is no trailer to write either.
    m_closed = true;
    if (int rc = av_write_trailer(m_format); rc < 0)
        return fail(mediaError("Could not end the movie", rc));
    avio_flush(m_io);
    return {};
}

} // namespace tamsel
