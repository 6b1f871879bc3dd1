/*
 * Rewrites an assembled movie as an MP4 with its index at the front, without re-encoding, and
 * replaces the source only when the result proves to hold the same packets. makeFinalMovie copies
 * into a temporary file beside the source, syncs it, reads it back and renames it over the source.
 * The copy and the read-back each build a TrackPrint per track, and matching prints let the rename
 * happen. FinalMovies runs these copies on a worker and posts each result back to its own thread,
 * where the bookkeeping of queued ids and waiting answers stays, so only the stop flag is shared
 * between threads.
 */
#include "store/final_movie.h"

#include "secrets.h"

#include <QFile>
#include <QFileInfo>
#include <QTimer>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/adler32.h>
}

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace tamsel::server {

namespace {

struct InputClose {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputClose>;

// avformat_free_context leaves the file handle open, so it is closed first. After a successful
// copy pb is already null, because copyPackets closes it itself to see the result.
struct OutputFree {
    void operator()(AVFormatContext* c) const {
        if (c->pb)
            avio_closep(&c->pb);
        avformat_free_context(c);
    }
};
using OutputPtr = std::unique_ptr<AVFormatContext, OutputFree>;

struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

QString avText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

tl::unexpected<Error> mediaError(const QString& what, int code = 0) {
    return fail(Error::media(code ? QStringLiteral("%1: %2").arg(what, avText(code)) : what, code));
}

// What identifies one track's packets: their number, bytes, and a running checksum over each
// packet's size, key-frame flag and data, in order.
struct TrackPrint {
    qint64 packets = 0;
    qint64 bytes = 0;
    // Adler-32 starts from 1, so a track without packets keeps that value on both sides of the
    // comparison.
    unsigned long checksum = 1;
    // The span of the packets' presentation times, in the track's time base.
    int64_t first = AV_NOPTS_VALUE;
    int64_t end = AV_NOPTS_VALUE;

    // Must see the packet before av_interleaved_write_frame takes its data, and before its times
    // are rescaled, since first and end are in the time base of the file being read.
    void add(const AVPacket& p) {
        ++packets;
        bytes += p.size;
        // The size goes into the checksum so that moved packet boundaries show: packets of 3 and 5
        // bytes have the same count, total and joined data as two of 4. Flags other than the
        // key-frame one are masked out and cannot cause a mismatch.
        const int32_t head[2] = {p.size, p.flags & AV_PKT_FLAG_KEY};
        checksum = av_adler32_update(checksum, reinterpret_cast<const uint8_t*>(head), sizeof head);
        if (p.size > 0)
            checksum = av_adler32_update(checksum, p.data, size_t(p.size));
        // A packet with neither time still counts towards the data, but not towards the span.
        const int64_t start = p.pts != AV_NOPTS_VALUE ? p.pts : p.dts;
        if (start == AV_NOPTS_VALUE)
            return;
        // Packets come in decoding order, so presentation times can jump back and both ends need
        // comparing. Times 0, 3000, 1000, 2000 with a duration of 1000 each give first 0 and end
        // 4000, although the last packet stops at 3000.
        if (first == AV_NOPTS_VALUE || start < first)
            first = start;
        const int64_t stop = start + std::max<int64_t>(p.duration, 0);
        if (end == AV_NOPTS_VALUE || stop > end)
            end = stop;
    }
    // Times are left out on purpose of the comparison: the two files may use different time bases,
    // so only the length is compared, in seconds, by check.
    bool sameData(const TrackPrint& o) const {
        return packets == o.packets && bytes == o.bytes && checksum == o.checksum;
    }
    // With a time base of 1/90000, first 3000 and end 903000 make 10 seconds. A track without any
    // timed packet has length 0.
    double seconds(AVRational timeBase) const {
        return first == AV_NOPTS_VALUE ? 0 : double(end - first) * av_q2d(timeBase);
    }
};

// Tracks of other kinds, such as subtitles or data, are left out of the new movie.
bool isCopied(const AVStream* s) {
    return s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO || s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
}

// Works for a file or, with O_DIRECTORY in `flags`, for a folder. The descriptor is closed even
// when fsync failed, and an error from either makes the result false.
bool syncPath(const QString& path, int flags) {
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

// The source's tracks read through, packet by packet: the prints of the copied tracks, in the
// order of the input's streams.
struct Copy {
    std::vector<int> outputOf; // output stream of each input stream, -1 when left out
    std::vector<TrackPrint> prints;
    // Counts the copied packets of all tracks together; above zero, a read error ends the copy
    // instead of failing it.
    qint64 packets = 0;
    // Length in seconds of the longest copied track, measured from its packets and not taken from
    // the source's header.
    double span = 0;
    // The tolerance for check, in seconds: the longest average frame of the video tracks, but at
    // least 1/30. A track at 25 frames a second raises it to 0.04, one at 60 leaves it alone.
    double frame = 1.0 / 30;
};

Result<Copy> copyPackets(AVFormatContext* in, const QString& temp, const std::atomic<bool>* stop) {
    AVFormatContext* raw = nullptr;
    if (int rc = avformat_alloc_output_context2(&raw, nullptr, "mp4", QFile::encodeName(temp).constData());
        rc < 0)
        return mediaError(QStringLiteral("Could not make the movie muxer"), rc);
    OutputPtr out(raw);

    Copy copy;
    // For a source with video, data and sound streams this becomes 0, -1, 1. Prints are indexed by
    // the output number, which is also the order check expects in the new file.
    copy.outputOf.assign(in->nb_streams, -1);
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVStream* source = in->streams[i];
        if (!isCopied(source))
            continue;
        AVStream* track = avformat_new_stream(out.get(), nullptr);
        if (!track)
            return mediaError(QStringLiteral("Out of memory for a movie track"));
        if (int rc = avcodec_parameters_copy(track->codecpar, source->codecpar); rc < 0)
            return mediaError(QStringLiteral("Could not describe a movie track"), rc);
        // The tag belongs to the source's container; zero lets the MP4 muxer choose one that is
        // valid for it.
        track->codecpar->codec_tag = 0;
        // Only a wish: avformat_write_header may choose another time base, so packets are rescaled
        // later to the one the output track then has.
        track->time_base = source->time_base;
        track->sample_aspect_ratio = source->sample_aspect_ratio;
        track->disposition = source->disposition;
        copy.outputOf[i] = track->index;
        if (source->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && source->avg_frame_rate.num > 0)
            copy.frame = std::max(copy.frame, av_q2d(av_inv_q(source->avg_frame_rate)));
    }
    copy.prints.resize(out->nb_streams);
    if (out->nb_streams == 0)
        return mediaError(QStringLiteral("The movie has no picture or sound to copy"));

    if (int rc = avio_open(&out->pb, QFile::encodeName(temp).constData(), AVIO_FLAG_WRITE); rc < 0)
        return mediaError(QStringLiteral("Could not open the new movie"), rc);
    AVDictionary* options = nullptr;
    // The index is written last and then moved to the front, so a player reading from the start
    // learns the whole movie before its first byte of picture.
    av_dict_set(&options, "movflags", "+faststart", 0);
    const int headerRc = avformat_write_header(out.get(), &options);
    // The muxer leaves the options it did not use in the dictionary, so it is freed before the
    // result is looked at, on success and failure alike.
    av_dict_free(&options);
    if (headerRc < 0)
        return mediaError(QStringLiteral("Could not write the new movie's header"), headerRc);

    PacketPtr packet(av_packet_alloc());
    if (!packet)
        return mediaError(QStringLiteral("Out of memory for a packet"));
    for (;;) {
        // Looked at before each packet, so a stop takes effect within one packet. Relaxed order is
        // enough because no other data is handed over with the flag.
        if (stop && stop->load(std::memory_order_relaxed))
            return mediaError(QStringLiteral("Stopped"));
        const int rc = av_read_frame(in, packet.get());
        if (rc == AVERROR_EOF)
            break;
        // A recording completed with the parts a client still had after a power cut ends inside
        // a fragment: the copy ends with its last whole packet.
        if (rc < 0 && copy.packets > 0)
            break;
        if (rc < 0)
            return mediaError(QStringLiteral("Could not read the assembled movie"), rc);
        const int index = packet->stream_index;
        if (packet->flags & AV_PKT_FLAG_CORRUPT) { // cut short by the end of the file
            av_packet_unref(packet.get());
            continue;
        }
        // outputOf was sized before reading began, and a demuxer may add streams while it reads,
        // so the index is checked against it before use.
        if (index < 0 || index >= int(copy.outputOf.size()) || copy.outputOf[size_t(index)] < 0) {
            av_packet_unref(packet.get());
            continue;
        }
        const int target = copy.outputOf[size_t(index)];
        copy.prints[size_t(target)].add(*packet);
        ++copy.packets;
        packet->stream_index = target;
        // The position was an offset in the source file; -1 marks it as unknown.
        packet->pos = -1;
        av_packet_rescale_ts(packet.get(), in->streams[index]->time_base, out->streams[target]->time_base);
        // Takes the packet's reference, leaving it blank.
        if (int written = av_interleaved_write_frame(out.get(), packet.get()); written < 0)
            return mediaError(QStringLiteral("Could not write the new movie"), written);
    }
    if (int rc = av_write_trailer(out.get()); rc < 0)
        return mediaError(QStringLiteral("Could not finish the new movie"), rc);
    // Buffered bytes may reach the disk only here, so a full disk can first show in this result.
    // Leaving the close to OutputFree would lose that error.
    if (int rc = avio_closep(&out->pb); rc < 0)
        return mediaError(QStringLiteral("Could not finish the new movie"), rc);

    for (unsigned i = 0; i < in->nb_streams; ++i)
        if (copy.outputOf[i] >= 0)
            copy.span =
                std::max(copy.span, copy.prints[size_t(copy.outputOf[i])].seconds(in->streams[i]->time_base));
    return copy;
}

// Reads the new movie back: its tracks must hold exactly the copied packets, and its header the
// packets' length within one frame.
Result<double> check(const QString& temp, const Copy& copy, const std::atomic<bool>* stop) {
    AVFormatContext* raw = nullptr;
    if (int rc = avformat_open_input(&raw, QFile::encodeName(temp).constData(), nullptr, nullptr); rc < 0)
        return mediaError(QStringLiteral("Could not open the new movie"), rc);
    InputPtr in(raw);
    if (in->nb_streams != copy.prints.size())
        return mediaError(QStringLiteral("The new movie has %1 tracks instead of %2")
                              .arg(in->nb_streams)
                              .arg(copy.prints.size()));
    std::vector<TrackPrint> prints(in->nb_streams);
    PacketPtr packet(av_packet_alloc());
    if (!packet)
        return mediaError(QStringLiteral("Out of memory for a packet"));
    for (;;) {
        if (stop && stop->load(std::memory_order_relaxed))
            return mediaError(QStringLiteral("Stopped"));
        const int rc = av_read_frame(in.get(), packet.get());
        if (rc == AVERROR_EOF)
            break;
        // Unlike in the copy, a read error is a failure even after some packets: the new movie
        // must be readable to its end.
        if (rc < 0)
            return mediaError(QStringLiteral("Could not read the new movie"), rc);
        prints[size_t(packet->stream_index)].add(*packet);
        av_packet_unref(packet.get());
    }
    for (size_t i = 0; i < prints.size(); ++i)
        if (!prints[i].sameData(copy.prints[i]))
            return mediaError(QStringLiteral("Track %1 of the new movie differs: %2 packets (%3 bytes) "
                                             "instead of %4 (%5 bytes), or other bytes")
                                  .arg(i)
                                  .arg(prints[i].packets)
                                  .arg(prints[i].bytes)
                                  .arg(copy.prints[i].packets)
                                  .arg(copy.prints[i].bytes));
    if (in->duration == AV_NOPTS_VALUE || in->duration <= 0)
        return mediaError(QStringLiteral("The new movie's header holds no length"));
    const double duration = double(in->duration) / AV_TIME_BASE;
    // One more millisecond allows for rounding. With a span of 10 s at 25 frames a second the
    // limit is 0.041 s, so a header of 10.03 s passes and one of 10.05 s fails.
    if (std::abs(duration - copy.span) > copy.frame + 1e-3)
        return mediaError(QStringLiteral("The new movie's header says %1 s; its packets span %2 s")
                              .arg(duration, 0, 'f', 3)
                              .arg(copy.span, 0, 'f', 3));
    return duration;
}

} // namespace

// Until the rename, `path` is only read, so an error or a stop leaves the assembled movie as it
// was and removes the temporary file.
Result<FinalMovie> makeFinalMovie(const QString& path, const std::atomic<bool>* stop) {
    // A server log with every warning of a copy that then passes its check is only noise.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });

    const QByteArray source = QFile::encodeName(path);
    AVFormatContext* raw = nullptr;
    if (int rc = avformat_open_input(&raw, source.constData(), nullptr, nullptr); rc < 0)
        return mediaError(QStringLiteral("Could not open the assembled movie"), rc);
    InputPtr in(raw);
    // Fills in what the header leaves out: the recorder's last sound packet has no duration of its
    // own, which the sound's frame size gives (else the new movie's index would cut that packet).
    if (int rc = avformat_find_stream_info(in.get(), nullptr); rc < 0)
        return mediaError(QStringLiteral("Could not read the assembled movie"), rc);

    // Created here, 0600, so that the muxer (which opens it again) never widens its mode.
    const QString temp = path + QStringLiteral(".tmp-") + newSecretHex(6);
    const QByteArray tempName = QFile::encodeName(temp);
    // O_EXCL makes an existing file of that name an error instead of something to overwrite.
    const int fd = ::open(tempName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(
            Error::file(QStringLiteral("Could not create %1: %2")
                            .arg(QFileInfo(temp).fileName(), QString::fromLocal8Bit(std::strerror(errno))),
                        errno));
    ::close(fd);
    auto abandon = [&](Error error) {
        ::unlink(tempName.constData());
        return fail(std::move(error));
    };

    const auto copy = copyPackets(in.get(), temp, stop);
    in.reset();
    if (!copy)
        return abandon(copy.error());
    // The data must be on disk before the rename; otherwise a power cut could leave the movie's
    // name on a file whose contents were never written.
    if (!syncPath(temp, O_RDONLY))
        return abandon(Error::file(QStringLiteral("Could not save the new movie: %1")
                                       .arg(QString::fromLocal8Bit(std::strerror(errno))),
                                   errno));
    const auto duration = check(temp, *copy, stop);
    if (!duration)
        return abandon(duration.error());
    // Both names are in one folder, so the replacement is atomic: opening the path gives either
    // the whole old movie or the whole new one.
    if (::rename(tempName.constData(), source.constData()) != 0)
        return abandon(Error::file(QStringLiteral("Could not put the new movie in place: %1")
                                       .arg(QString::fromLocal8Bit(std::strerror(errno))),
                                   errno));
    syncPath(QFileInfo(path).absolutePath(), O_RDONLY | O_DIRECTORY); // makes the rename durable

    FinalMovie movie;
    movie.bytes = QFileInfo(path).size();
    movie.duration = *duration;
    movie.packets = copy->packets;
    movie.sourceDuration = copy->span;
    return movie;
}

FinalMovies::FinalMovies(Done done)
    : m_done(std::move(done)) {
    // One thread, so movies are copied one after another and the rest wait in the pool's queue,
    // where stop can still drop them.
    m_worker.setMaxThreadCount(1);
}

FinalMovies::~FinalMovies() {
    stop();
}

void FinalMovies::start(const QString& id, const QString& path, std::function<void()> onAnswer,
                        int answerWithinMs) {
    // After a stop, or while a copy for this id is queued or running, nothing new starts and the
    // caller is answered at once, without waiting for that copy.
    if (m_stop || m_queued.contains(id)) {
        if (onAnswer)
            onAnswer();
        return;
    }
    m_queued.insert(id);
    if (onAnswer) {
        m_answers.insert(id, std::move(onAnswer));
        // Limits the wait for the answer, not the copy. With a limit of 2000 ms and a copy taking
        // 5 s, the answer goes out at 2 s and m_done still runs at 5 s.
        QTimer::singleShot(answerWithinMs, this, [this, id] { this->answer(id); });
    }
    // This part runs on the worker and touches only the stop flag; m_queued, m_answers and m_done
    // are left to the posted call on the object's thread.
    m_worker.start([this, id, path] {
        auto made = makeFinalMovie(path, &m_stop);
        if (m_stop)
            return;
        QMetaObject::invokeMethod(
            this,
            [this, id, made = std::move(made)] {
                m_queued.remove(id);
                // A stop may come between posting and running this call. The movie is then already
                // in place, but m_done is not told.
                if (m_stop)
                    return;
                m_done(id, made);
                answer(id);
            },
            Qt::QueuedConnection);
    });
}

// Taking the callback out of the map makes it run once, whether the timer or the finished copy
// comes first; the later one gets an empty function and does nothing.
void FinalMovies::answer(const QString& id) {
    if (auto answer = m_answers.take(id))
        answer();
}

// The flag is set first, so a running copy gives up at its next packet, and clear drops those not
// begun. Waiting then ensures that the worker no longer uses this object, which the destructor
// relies on.
void FinalMovies::stop() {
    m_stop = true;
    m_worker.clear();
    m_worker.waitForDone();
    // The map is emptied before the callbacks run, so one that calls back into this object cannot
    // disturb the loop, and a timer firing later finds nothing to answer.
    const auto answers = std::exchange(m_answers, {});
    for (const auto& answer : answers)
        answer();
    m_queued.clear();
}

} // namespace tamsel::server
