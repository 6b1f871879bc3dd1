#include "engine/movie_encoder_p.h"

#include <limits>

#include <sys/prctl.h>

namespace tamsel {

namespace {

Error mediaError(const char* what, int code) {
    return Error::media(QStringLiteral("%1: %2").arg(QString::fromUtf8(what), avError(code)), code);
}

constexpr AVRational videoTimeBase{1, MovieEncoder::videoTimescale};
constexpr AVRational audioTimeBase{1, 48000};
// The track numbers follow the order in which open() lists the codecs for the muxer: video first,
// then sound.
constexpr int videoTrack = 0;
constexpr int audioTrack = 1;

// Runs when the last reference to a frame's buffer goes, which may be after encodeVideo() has
// returned. Deleting the heap-held shared_ptr gives up this hold on the pixels.
void releaseFrame(void* opaque, uint8_t*) {
    delete static_cast<std::shared_ptr<const void>*>(opaque);
}

} // namespace

Result<std::unique_ptr<MovieEncoder>> MovieEncoder::open(int width, int height, qint64 bitRate, bool sound,
                                                         Output output, const EncoderEffort& effort) {
    routeFFmpegLog();
    // libx264 asks for transparent huge pages for its large buffers (madvise), and a huge page is
    // resident whole however little of it is used: 7 MiB more of a 1080p recording's memory. The
    // setting is the process's (and its children's); nothing else here asks for huge pages.
    prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec)
        return fail(Error::media(QStringLiteral("This FFmpeg has no H.264 encoder (libx264).")));
    auto encoder = std::unique_ptr<MovieEncoder>(new MovieEncoder);
    encoder->m_output = std::move(output);
    encoder->m_video.reset(avcodec_alloc_context3(codec));
    encoder->m_frame.reset(av_frame_alloc());
    AVCodecContext* c = encoder->m_video.get();
    if (!c || !encoder->m_frame)
        return fail(Error::media(QStringLiteral("Out of memory for the H.264 encoder.")));
    c->width = width;
    c->height = height;
    c->pix_fmt = AV_PIX_FMT_NV12;
    c->time_base = videoTimeBase;
    c->framerate = {30, 1}; // the expected rate; frames carry their own times
    c->bit_rate = bitRate;
    c->rc_max_rate = 2 * bitRate;
    c->rc_buffer_size = int(std::min<qint64>(2 * bitRate, std::numeric_limits<int>::max()));
    c->max_b_frames = 0;
    // Fewer slices cost less and compress better; a larger picture gets more so that a frame
    // still takes a few milliseconds.
    if (effort.threads == 0)
        c->thread_count =
            int(std::max<qint64>(2, (2 * qint64(width) * height + 1920 * 1080 - 1) / (1920 * 1080)));
    else if (effort.threads > 0)
        c->thread_count = effort.threads;
    // Key frames come by time (forced every 2 s); this only keeps the encoder from adding its own.
    c->gop_size = 100000;
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // The tags of the conversion the frames went through: sRGB screen pixels, BT.601 matrix,
    // video range (libyuv's ARGBToNV12).
    c->color_range = AVCOL_RANGE_MPEG;
    c->colorspace = AVCOL_SPC_SMPTE170M;
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_IEC61966_2_1;
    av_opt_set(c->priv_data, "preset", effort.preset.constData(), 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    av_opt_set(c->priv_data, "profile", "high", 0);
    // A parameter list that does not read as key=value pairs would be dropped whole, and the
    // encoder would run at the bare preset.
    if (!effort.parameters.isEmpty())
        if (int rc = av_opt_set(c->priv_data, "x264-params", effort.parameters.constData(), 0); rc < 0)
            return fail(mediaError("Could not set the H.264 encoder's parameters", rc));
    av_opt_set_int(c->priv_data, "forced-idr", 1, 0);
    if (int rc = avcodec_open2(c, codec, nullptr); rc < 0)
        return fail(mediaError("Could not open the H.264 encoder", rc));

    if (sound) {
        auto audio = AacEncoder::open(128000);
        if (!audio)
            return fail(audio.error());
        encoder->m_audio = std::move(*audio);
    }

    MovieEncoder* self = encoder.get();
    auto muxer = sound ? FragmentMuxer::open("mp4", "+frag_custom+empty_moov+default_base_moof+skip_trailer",
                                             {c, encoder->m_audio->context()},
                                             [self](auto bytes) { self->collect(bytes); })
                       : FragmentMuxer::open("mp4", "+frag_custom+empty_moov+default_base_moof+skip_trailer",
                                             {c}, [self](auto bytes) { self->collect(bytes); });
    if (!muxer)
        return fail(muxer.error());
    encoder->m_muxer = std::move(*muxer);
    if (auto written = encoder->m_muxer->writeHeader(); !written)
        return fail(written.error());
    return encoder;
}

void MovieEncoder::collect(std::span<const uint8_t> bytes) {
    if (m_headerHeld) {
        m_header.append(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
        return;
    }
    m_segmentOpen = true;
    m_output.write(bytes);
}

void MovieEncoder::releaseHeader() {
    if (!std::exchange(m_headerHeld, false))
        return;
    collect(std::span(reinterpret_cast<const uint8_t*>(m_header.constData()), size_t(m_header.size())));
    m_header.clear();
    endSegment(0);
}

void MovieEncoder::endSegment(qint64 endTicks) {
    if (!std::exchange(m_segmentOpen, false))
        return;
    m_output.segmentEnded(endTicks);
}

Result<void> MovieEncoder::encodeVideo(const VideoFrame& frame, qint64 ticks, bool key) {
    if (m_finished || frame.isNull())
        return {};
    AVFrame* f = m_frame.get();
    av_frame_unref(f);
    f->format = AV_PIX_FMT_NV12;
    f->width = frame.width();
    f->height = frame.height();
    // The encoder borrows the frame's pixels, no copy: the buffer holds a reference to them.
    auto* keep = new std::shared_ptr<const void>(frame.pixels());
    // The size covers both NV12 planes as one block, the half-height UV rows at the same stride
    // after Y: 1920 x 1080 x 3 / 2 = 3110400 bytes for a stride of 1920. The read-only flag keeps
    // FFmpeg from writing into pixels that others may share.
    f->buf[0] = av_buffer_create(const_cast<uint8_t*>(frame.y()),
                                 size_t(frame.yStride()) * size_t(frame.height()) * 3 / 2, &releaseFrame,
                                 keep, AV_BUFFER_FLAG_READONLY);
    if (!f->buf[0]) {
        // No buffer was made, so releaseFrame() will never run and the reference has to be deleted
        // here.
        delete keep;
        return fail(Error::media(QStringLiteral("Out of memory for a video frame.")));
    }
    f->data[0] = const_cast<uint8_t*>(frame.y());
    f->linesize[0] = frame.yStride();
    f->data[1] = const_cast<uint8_t*>(frame.uv());
    f->linesize[1] = frame.uvStride();
    f->color_range = AVCOL_RANGE_MPEG;
    f->colorspace = AVCOL_SPC_SMPTE170M;
    f->pts = ticks;
    f->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    // Noted before the frame is sent, because its packet may already come out in the
    // receiveVideo() call below.
    if (key)
        m_forcedKeys.push_back(ticks);
    const int rc = avcodec_send_frame(m_video.get(), f);
    // The encoder holds its own reference for as long as it needs the pixels; this one is dropped
    // whether or not it took the frame.
    av_frame_unref(f);
    if (rc < 0)
        return fail(mediaError("The H.264 encoder refused a frame", rc));
    return receiveVideo();
}

Result<void> MovieEncoder::receiveVideo() {
    for (;;) {
        PacketPtr packet(av_packet_alloc());
        if (!packet)
            return fail(Error::media(QStringLiteral("Out of memory for a video packet.")));
        const int rc = avcodec_receive_packet(m_video.get(), packet.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
            return {};
        if (rc < 0)
            return fail(mediaError("The H.264 encoder failed", rc));
        if (auto taken = takeVideoPacket(std::move(packet)); !taken)
            return taken;
    }
}

Result<void> MovieEncoder::takeVideoPacket(PacketPtr packet) {
    // Was this the picture of a forced key frame? Then a segment begins with it.
    while (!m_forcedKeys.empty() && m_forcedKeys.front() < packet->pts)
        m_forcedKeys.pop_front();
    const bool forced = !m_forcedKeys.empty() && m_forcedKeys.front() == packet->pts;
    if (forced)
        m_forcedKeys.pop_front();
    const bool cutHere = forced && (packet->flags & AV_PKT_FLAG_KEY);

    if (m_held) {
        m_held->duration = packet->pts - m_held->pts;
        if (auto ok = writeAudioBefore(m_held->pts); !ok)
            return ok;
        if (auto ok = writeHeld(); !ok)
            return ok;
        // The segment that ends here takes all the sound up to the new key frame's time.
        if (cutHere) {
            if (auto ok = writeAudioBefore(packet->pts); !ok)
                return ok;
        }
    }
    if (cutHere && m_fragmentOpen) {
        if (auto ok = cut(packet->pts); !ok)
            return ok;
    }
    m_held = std::move(packet);
    return {};
}

Result<void> MovieEncoder::writeHeld() {
    PacketPtr packet = std::move(m_held);
    m_fragmentOpen = true;
    return m_muxer->write(videoTrack, packet.get(), videoTimeBase);
}

// The packets go through the queue even when they could be written at once, which keeps them in
// order. Until a first picture is held they all wait there.
Result<void> MovieEncoder::encodeAudio(qint64 frame, std::span<const float> samples) {
    if (m_finished || !m_audio)
        return {};
    std::vector<PacketPtr> packets;
    if (auto ok = m_audio->encode(frame, samples, packets); !ok)
        return ok;
    for (auto& p : packets)
        m_audioPackets.push_back(std::move(p));
    // Sound that plays before the picture waiting for its duration belongs before it.
    if (m_held)
        return writeAudioBefore(m_held->pts);
    return {};
}

// Without `ticks` the whole queue is written.
Result<void> MovieEncoder::writeAudioBefore(std::optional<qint64> ticks) {
    while (!m_audioPackets.empty()) {
        AVPacket* p = m_audioPackets.front().get();
        // The two clocks are compared without converting either. Sound at 96000 / 48000 and a
        // picture at 180000 / 90000 are both at 2 s, which counts as not before, so that packet
        // stays for the next segment.
        if (ticks && av_compare_ts(p->dts, audioTimeBase, *ticks, videoTimeBase) >= 0)
            break;
        PacketPtr packet = std::move(m_audioPackets.front());
        m_audioPackets.pop_front();
        m_fragmentOpen = true;
        if (auto ok = m_muxer->write(audioTrack, packet.get(), audioTimeBase); !ok)
            return ok;
    }
    return {};
}

Result<void> MovieEncoder::cut(qint64 endTicks) {
    // The fragment goes straight to the output as the muxer writes it, after the header.
    releaseHeader();
    if (auto ok = m_muxer->cut(); !ok)
        return ok;
    m_fragmentOpen = false;
    endSegment(endTicks);
    return {};
}

Result<void> MovieEncoder::finish(qint64 endTicks) {
    if (m_finished)
        return {};
    m_finished = true;
    if (int rc = avcodec_send_frame(m_video.get(), nullptr); rc < 0 && rc != AVERROR_EOF)
        return fail(mediaError("Could not drain the H.264 encoder", rc));
    if (auto ok = receiveVideo(); !ok)
        return ok;
    if (m_audio) {
        std::vector<PacketPtr> packets;
        if (auto ok = m_audio->flush(packets); !ok)
            return ok;
        for (auto& p : packets)
            m_audioPackets.push_back(std::move(p));
    }
    if (m_held) {
        // The last picture stays until the end of the movie.
        m_held->duration = std::max<qint64>(endTicks - m_held->pts, 1);
        if (auto ok = writeAudioBefore(m_held->pts); !ok)
            return ok;
        if (auto ok = writeHeld(); !ok)
            return ok;
    }
    if (auto ok = writeAudioBefore(std::nullopt); !ok)
        return ok;
    if (m_fragmentOpen) {
        if (auto ok = cut(endTicks); !ok)
            return ok;
    }
    if (auto ok = m_muxer->close(); !ok)
        return ok;
    // A movie without a fragment still gets its header. Nothing is expected after the last
    // fragment (no trailer), but whatever came ends a segment.
    releaseHeader();
    endSegment(endTicks);
    return {};
}

} // namespace tamsel
