/*
 * Finds how much of a fragmented MP4 is still whole, cuts the rest away and measures what remains.
 * The prefix search reads box headers directly, while the duration comes from FFmpeg, which opens
 * the file by its path. Repair joins the two: the prefix is found first, so a file without a movie
 * header fails before anything is cut, and the duration is taken after the cut.
 */
#include "media/movie_file.h"

#include "media/ffmpeg_p.h"

#include <QFile>

#include <algorithm>

namespace tamsel {

namespace {

quint32 be32(const uchar* p) {
    return quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | p[3];
}

} // namespace

Result<qint64> MovieFile::playablePrefix(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(Error::file(QStringLiteral("Could not read %1: %2").arg(path, file.errorString())));
    const qint64 size = file.size();

    // Walk the top-level boxes: only their headers are read.
    qint64 offset = 0;
    bool sawMovieHeader = false;
    qint64 initEnd = -1;     // end of the initialization segment
    qint64 playable = -1;    // end of the last complete moof + mdat
    bool inFragment = false; // a moof was seen and its mdat not yet
    while (offset + 8 <= size) {
        uchar header[16];
        // Sixteen bytes cover the long header form, but eight are enough, since a short box may
        // end the file.
        if (!file.seek(offset) || file.read(reinterpret_cast<char*>(header), 16) < 8)
            return fail(Error::file(QStringLiteral("Could not read %1: %2").arg(path, file.errorString())));
        qint64 boxSize = be32(header);
        const QByteArray type(reinterpret_cast<const char*>(header + 4), 4);
        if (boxSize == 1) {
            if (offset + 16 > size)
                break;
            boxSize = qint64(quint64(be32(header + 8)) << 32 | be32(header + 12));
        } else if (boxSize == 0) {
            boxSize = size - offset; // runs to the end of the file
        }
        // The size counts the header, so less than 8 is malformed, and a size of 0 here would keep
        // the walk from advancing. A 64-bit size with its top bit set turns negative and stops
        // here too.
        if (boxSize < 8 || offset + boxSize > size)
            break; // a box cut short: the playable movie ends before it
        offset += boxSize;

        if (type == "moov") {
            sawMovieHeader = true;
        } else if (type == "moof") {
            // `offset` is already past this moof, so its size is taken off again to get where the
            // first fragment starts.
            if (initEnd < 0)
                initEnd = offset - boxSize;
            inFragment = true;
        } else if (type == "mdat" && inFragment) {
            // Only an mdat that follows a moof moves the playable end. With ftyp 24, moov 1000,
            // moof 200 and mdat 5000 bytes, it is 6224; a further moof whose mdat is cut short
            // leaves it there.
            inFragment = false;
            playable = offset;
        }
    }
    if (!sawMovieHeader)
        return fail(Error::media(QStringLiteral("%1 is not a movie: it has no movie header.").arg(path)));
    if (playable >= 0)
        return playable;
    // No complete fragment: only the initialization segment is usable.
    return initEnd >= 0 ? initEnd : offset;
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
    QFile file(path);
    if (file.size() > *prefix && !file.resize(*prefix))
        return fail(Error::file(QStringLiteral("Could not cut %1 back to its last whole fragment: %2")
                                    .arg(path, file.errorString())));
    return duration(path);
}

} // namespace tamsel
