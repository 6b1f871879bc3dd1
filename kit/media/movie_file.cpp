#include "media/movie_file.h"

#include "media/ffmpeg_p.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace tamsel {

namespace {

quint32 be32(const uchar* p) {
    return quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | p[3];
}

Error readError(const QString& path, const QFile& file) {
    return Error::file(QStringLiteral("Could not read %1: %2").arg(path, file.errorString()));
}

// The top-level layout of a fragmented movie: where its initialization segment ends and where
// each complete moof + mdat fragment lies. Only box headers are read.
struct Layout {
    bool movieHeader = false;
    qint64 initEnd = -1; // where the first fragment begins
    qint64 walked = 0;   // the end of the last whole box
    std::vector<std::pair<qint64, qint64>> fragments;
};

Result<Layout> walk(QFile& file, const QString& path) {
    const qint64 size = file.size();
    Layout layout;
    qint64 offset = 0;
    qint64 fragmentStart = -1; // a moof was seen and its mdat not yet
    while (offset + 8 <= size) {
        uchar header[16];
        if (!file.seek(offset) || file.read(reinterpret_cast<char*>(header), 16) < 8)
            return fail(readError(path, file));
        qint64 boxSize = be32(header);
        const QByteArray type(reinterpret_cast<const char*>(header + 4), 4);
        if (boxSize == 1) {
            if (offset + 16 > size)
                break;
            boxSize = qint64(quint64(be32(header + 8)) << 32 | be32(header + 12));
        } else if (boxSize == 0) {
            boxSize = size - offset; // runs to the end of the file
        }
        if (boxSize < 8 || offset + boxSize > size)
            break; // a box cut short: the movie ends before it
        const qint64 start = offset;
        offset += boxSize;
        layout.walked = offset;

        if (type == "moov") {
            layout.movieHeader = true;
        } else if (type == "moof") {
            if (layout.initEnd < 0)
                layout.initEnd = start;
            fragmentStart = start;
        } else if (type == "mdat" && fragmentStart >= 0) {
            layout.fragments.emplace_back(fragmentStart, offset);
            fragmentStart = -1;
        }
    }
    return layout;
}

// An in-memory movie for libavformat: the initialization segment followed by one fragment
// (fragments with default-base-is-moof offsets stand on their own).
struct MemoryMovie {
    QByteArray bytes;
    qint64 position = 0;

    static int read(void* opaque, uint8_t* buffer, int size) {
        auto* m = static_cast<MemoryMovie*>(opaque);
        const qint64 n = std::min<qint64>(size, m->bytes.size() - m->position);
        if (n <= 0)
            return AVERROR_EOF;
        std::memcpy(buffer, m->bytes.constData() + m->position, size_t(n));
        m->position += n;
        return int(n);
    }
    static int64_t seek(void* opaque, int64_t offset, int whence) {
        auto* m = static_cast<MemoryMovie*>(opaque);
        if ((whence & ~AVSEEK_FORCE) == AVSEEK_SIZE)
            return m->bytes.size();
        qint64 to = offset;
        if ((whence & ~AVSEEK_FORCE) == SEEK_CUR)
            to += m->position;
        else if ((whence & ~AVSEEK_FORCE) == SEEK_END)
            to += m->bytes.size();
        if (to < 0 || to > m->bytes.size())
            return -1;
        m->position = to;
        return to;
    }
};

struct IOFree {
    void operator()(AVIOContext* io) const {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};

// An H.264 sample in length-prefixed form is a row of whole NAL units: lengths that add up to
// the sample, none empty, a valid header, no run of zeros inside (a real NAL unit escapes
// 00 00 00, 00 00 01 and 00 00 02) and a last byte that is not zero (it holds the stop bit).
// Zeros where the disk never got the data fail this.
bool nalUnitsAreWhole(const uint8_t* data, int size, int lengthSize) {
    int at = 0;
    while (at < size) {
        if (size - at < lengthSize)
            return false;
        qint64 length = 0;
        for (int i = 0; i < lengthSize; ++i)
            length = length << 8 | data[at + i];
        at += lengthSize;
        if (length <= 0 || length > size - at)
            return false;
        const uint8_t* nal = data + at;
        const int type = nal[0] & 0x1f;
        if ((nal[0] & 0x80) || type == 0 || nal[length - 1] == 0)
            return false;
        for (qint64 i = 2; i < length; ++i) {
            if (nal[i] <= 2 && nal[i - 1] == 0 && nal[i - 2] == 0)
                return false;
        }
        at += int(length);
    }
    return size > 0;
}

// Whether every sample of `movie` (a header and one fragment) checks out: whole H.264 NAL units,
// AAC frames that end in a byte that is not zero (where their end element lies), and with
// `decode`, every sample decoding without an error. False when the fragment cannot be read.
bool samplesAreSound(MemoryMovie& movie, bool decode) {
    constexpr int bufferSize = 1 << 16;
    auto* buffer = static_cast<uint8_t*>(av_malloc(bufferSize));
    if (!buffer)
        return false;
    std::unique_ptr<AVIOContext, IOFree> io(
        avio_alloc_context(buffer, bufferSize, 0, &movie, &MemoryMovie::read, nullptr, &MemoryMovie::seek));
    if (!io) {
        av_free(buffer);
        return false;
    }
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw)
        return false;
    raw->pb = io.get();
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (avformat_open_input(&raw, nullptr, av_find_input_format("mp4"), nullptr) < 0)
        return false; // freed by the failed open
    InputPtr input(raw);

    struct Track {
        int lengthSize = 0; // H.264 NAL length size; 0: not checked that way
        bool aac = false;
        CodecContextPtr decoder;
        bool keySeen = false; // decoding starts at a key frame
    };
    std::vector<Track> tracks(input->nb_streams);
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVCodecParameters* p = input->streams[i]->codecpar;
        Track& t = tracks[i];
        if (p->codec_id == AV_CODEC_ID_H264 && p->extradata_size >= 7 && p->extradata[0] == 1)
            t.lengthSize = (p->extradata[4] & 3) + 1;
        t.aac = p->codec_id == AV_CODEC_ID_AAC;
        if (!decode)
            continue;
        const AVCodec* codec = avcodec_find_decoder(p->codec_id);
        if (!codec)
            continue;
        t.decoder.reset(avcodec_alloc_context3(codec));
        if (!t.decoder || avcodec_parameters_to_context(t.decoder.get(), p) < 0)
            return false;
        t.decoder->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER;
        t.decoder->thread_count = 1;
        if (avcodec_open2(t.decoder.get(), codec, nullptr) < 0)
            return false;
    }

    PacketPtr packet(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    if (!packet || !frame)
        return false;
    const auto decodes = [&](Track& t, const AVPacket* p) {
        if (avcodec_send_packet(t.decoder.get(), p) < 0)
            return false;
        for (;;) {
            const int rc = avcodec_receive_frame(t.decoder.get(), frame.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                return true;
            if (rc < 0 || frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT))
                return false;
            av_frame_unref(frame.get());
        }
    };
    int rc;
    while ((rc = av_read_frame(input.get(), packet.get())) >= 0) {
        Track& t = tracks[size_t(packet->stream_index)];
        bool sound = packet->size > 0;
        if (sound && t.lengthSize)
            sound = nalUnitsAreWhole(packet->data, packet->size, t.lengthSize);
        if (sound && t.aac)
            sound = packet->data[packet->size - 1] != 0;
        if (sound && t.decoder) {
            t.keySeen = t.keySeen || (packet->flags & AV_PKT_FLAG_KEY);
            if (t.keySeen)
                sound = decodes(t, packet.get());
        }
        av_packet_unref(packet.get());
        if (!sound)
            return false;
    }
    if (rc != AVERROR_EOF)
        return false;
    for (Track& t : tracks) {
        if (t.decoder && t.keySeen && !decodes(t, nullptr))
            return false;
    }
    return true;
}

} // namespace

Result<qint64> MovieFile::playablePrefix(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(readError(path, file));
    const auto layout = walk(file, path);
    if (!layout)
        return fail(layout.error());
    if (!layout->movieHeader)
        return fail(Error::media(QStringLiteral("%1 is not a movie: it has no movie header.").arg(path)));
    if (layout->fragments.empty())
        return layout->initEnd >= 0 ? layout->initEnd : layout->walked; // only the header is usable

    // Boxes that look whole may still hold zeros where the disk never got the data: every
    // fragment's samples are checked, and the last ones are decoded too.
    if (!file.seek(0))
        return fail(readError(path, file));
    const QByteArray header = file.read(layout->initEnd);
    if (header.size() != layout->initEnd)
        return fail(readError(path, file));
    const auto& fragments = layout->fragments;
    const auto sound = [&](size_t i, bool decode) -> Result<bool> {
        const auto [start, end] = fragments[i];
        MemoryMovie movie{header, 0};
        if (!file.seek(start))
            return fail(readError(path, file));
        const QByteArray bytes = file.read(end - start);
        if (bytes.size() != end - start)
            return fail(readError(path, file));
        movie.bytes.append(bytes);
        return samplesAreSound(movie, decode);
    };
    size_t kept = fragments.size();
    for (size_t i = 0; i < fragments.size(); ++i) {
        const auto ok = sound(i, false);
        if (!ok)
            return fail(ok.error());
        if (!*ok) {
            kept = i;
            break;
        }
    }
    // The last fragments kept must decode as well; a fragment that does not goes with the rest.
    for (int tries = 0; kept > 0 && tries < decodedFragments; ++tries) {
        const auto ok = sound(kept - 1, true);
        if (!ok)
            return fail(ok.error());
        if (*ok)
            break;
        --kept;
    }
    return kept > 0 ? fragments[kept - 1].second : layout->initEnd;
}

Result<double> MovieFile::duration(const QString& path) {
    routeFFmpegLog();
    AVFormatContext* raw = nullptr;
    const QByteArray name = QFile::encodeName(path);
    if (int rc = avformat_open_input(&raw, name.constData(), nullptr, nullptr); rc < 0)
        return fail(
            Error::media(QStringLiteral("Could not read the movie %1: %2").arg(path, avError(rc)), rc));
    // Ownership is taken only after a successful open, because avformat_open_input frees the
    // context itself when it fails.
    InputPtr input(raw);
    if (int rc = avformat_find_stream_info(input.get(), nullptr); rc < 0)
        return fail(
            Error::media(QStringLiteral("Could not read the movie %1: %2").arg(path, avError(rc)), rc));
    if (input->nb_streams == 0)
        return fail(Error::media(QStringLiteral("The movie %1 has no tracks.").arg(path)));

    if (input->duration != AV_NOPTS_VALUE && input->duration > 0)
        return double(input->duration) / AV_TIME_BASE;

    // No duration in the header: the end of the last packet of any track.
    double end = 0;
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(input.get(), packet) >= 0) {
        const AVStream* stream = input->streams[packet->stream_index];
        const int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (pts != AV_NOPTS_VALUE) {
            const int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
            // Tracks are interleaved and packets come in decoding order, so the last one read need
            // not end last; the maximum is kept, in seconds, as time bases differ between tracks.
            end = std::max(end, double(pts - start + packet->duration) * av_q2d(stream->time_base));
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    return end;
}

Result<double> MovieFile::repair(const QString& path) {
    const auto prefix = playablePrefix(path);
    if (!prefix)
        return fail(prefix.error());
    if (QFileInfo(path).size() > *prefix) {
        // Cut back, and the cut synced: a power cut now must not bring the torn tail back.
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
        const bool cut = fd >= 0 && ::ftruncate(fd, off_t(*prefix)) == 0 && ::fsync(fd) == 0;
        const int code = errno;
        if (fd >= 0)
            ::close(fd);
        if (!cut)
            return fail(Error::file(QStringLiteral("Could not cut %1 back to its last whole fragment: %2")
                                        .arg(path, QString::fromLocal8Bit(std::strerror(code))),
                                    code));
    }
    return duration(path);
}

} // namespace tamsel
