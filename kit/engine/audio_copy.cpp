/*
 * Encodes blocks of sound to AAC and writes them to a fragmented MP4 file that stays readable up
 * to its last synced fragment. Blocks pass through the encoder into packets, through the muxer
 * into bytes, and through a sink to the file descriptor. The sink cannot return an error, so a
 * failed write is remembered in m_fileError and surfaces in the calls that check it afterwards.
 * Finishing drains the encoder and closes the file; later blocks are then ignored without an
 * error.
 */
#include "engine/audio_copy_p.h"

#include "media/file_sync.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamsel {

Result<std::unique_ptr<AudioCopy>> AudioCopy::open(const QString& path) {
    auto copy = std::unique_ptr<AudioCopy>(new AudioCopy);
    copy->m_path = path;
    const QByteArray name = QFile::encodeName(path);
    copy->m_fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The mode given to open() applies just to a file it creates, so fchmod() also narrows the
    // permissions of one that was there.
    if (copy->m_fd < 0 || ::fchmod(copy->m_fd, 0600) != 0) {
        const int code = errno;
        return fail(Error::file(
            QStringLiteral("Could not create %1: %2").arg(path, QString::fromLocal8Bit(strerror(code))),
            code));
    }
    auto encoder = AacEncoder::open(32000);
    if (!encoder)
        return fail(encoder.error());
    copy->m_encoder = std::move(*encoder);
    AudioCopy* self = copy.get();
    // The sink keeps a raw pointer, which holds because the object stays on the heap when its
    // unique_ptr moves. The descriptor must be open by now: writeHeader() below already sends
    // bytes through it.
    auto muxer =
        FragmentMuxer::open("ipod", "+frag_custom+empty_moov+default_base_moof", {copy->m_encoder->context()},
                            [self](auto bytes) { self->writeToFile(bytes); });
    if (!muxer)
        return fail(muxer.error());
    copy->m_muxer = std::move(*muxer);
    if (auto ok = copy->m_muxer->writeHeader(); !ok)
        return fail(ok.error());
    return copy;
}

AudioCopy::~AudioCopy() {
    if (m_fd >= 0)
        ::close(m_fd);
}

void AudioCopy::writeToFile(std::span<const uint8_t> bytes) {
    // A short write continues with the remaining bytes and an interrupted one is retried. A write
    // of 0 bytes counts as EIO, as errno says nothing then.
    while (!bytes.empty() && m_fileError == 0) {
        const ssize_t n = ::write(m_fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            m_fileError = n < 0 ? errno : EIO;
            break;
        }
        bytes = bytes.subspan(size_t(n));
    }
}

Result<void> AudioCopy::encode(qint64 frame, std::span<const float> samples) {
    if (m_finished)
        return {};
    std::vector<PacketPtr> packets;
    if (auto ok = m_encoder->encode(frame, samples, packets); !ok)
        return ok;
    return write(packets);
}

Result<void> AudioCopy::write(std::vector<PacketPtr>& packets) {
    for (auto& packet : packets) {
        // Every 5 s of sound the fragment so far goes to the file and the disk, so a crash or a
        // power cut keeps it.
        if (packet->pts >= m_nextCut) {
            if (auto ok = m_muxer->cut(); !ok)
                return ok;
            if (auto ok = sync(); !ok)
                return ok;
            // With packets at multiples of 1024, the first at or past 240000 has pts 240640: it
            // opens the new fragment and the next cut moves to 480000. After a gap the loop skips
            // several marks, so one packet causes one cut.
            while (m_nextCut <= packet->pts)
                m_nextCut += fragmentFrames;
        }
        if (auto ok = m_muxer->write(0, packet.get(), {1, 48000}); !ok)
            return ok;
    }
    if (m_fileError)
        return fail(Error::file(QString::fromLocal8Bit(strerror(m_fileError)), m_fileError));
    return {};
}

Result<void> AudioCopy::finish() {
    if (m_finished)
        return {};
    m_finished = true;
    std::vector<PacketPtr> packets;
    if (auto ok = m_encoder->flush(packets); !ok)
        return ok;
    if (auto ok = write(packets); !ok)
        return ok;
    // The muxer's last bytes must reach the descriptor before the sync, and the sync needs it
    // open. Errors are returned after the close, so a failure here does not leave the file open.
    auto closed = m_muxer->close();
    auto synced = sync();
    ::close(m_fd);
    m_fd = -1;
    if (!closed)
        return closed;
    if (m_fileError)
        return fail(Error::file(QString::fromLocal8Bit(strerror(m_fileError)), m_fileError));
    return synced;
}

Result<void> AudioCopy::sync() {
    if (m_fileError)
        return fail(Error::file(QString::fromLocal8Bit(strerror(m_fileError)), m_fileError));
    return syncData(m_fd, m_path);
}

} // namespace tamsel
