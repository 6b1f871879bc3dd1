#pragma once

// Private to the movie writer: audio.m4a, the low-rate copy of the mixed sound. Opened on the
// writer's thread, then used only on its own encoder thread.

#include "engine/fragment_muxer_p.h"

#include <QString>

namespace tamsel {

class AudioCopy {
public:
    // A fragment ends after this much sound (5 s at 48 kHz) and is synced to the disk at once.
    static constexpr qint64 fragmentFrames = 5 * 48000;

    // Creates `path` (0600, replacing a file that is there) and opens AAC at 32 kbit/s. Fails
    // with the file's or the codec's error.
    static Result<std::unique_ptr<AudioCopy>> open(const QString& path);
    ~AudioCopy();

    // Encodes one mixer block that starts at absolute frame `frame`.
    Result<void> encode(qint64 frame, std::span<const float> samples);
    // Drains the encoder, ends the file and closes it.
    Result<void> finish();

private:
    AudioCopy() = default;
    Result<void> write(std::vector<PacketPtr>& packets);
    void writeToFile(std::span<const uint8_t> bytes);
    // Syncs what was written to the disk; fails with the first write error or the sync's.
    Result<void> sync();

    QString m_path;
    int m_fd = -1;
    int m_fileError = 0; // the first errno of a write; later writes are skipped
    std::unique_ptr<AacEncoder> m_encoder;
    std::unique_ptr<FragmentMuxer> m_muxer;
    qint64 m_nextCut = fragmentFrames;
    bool m_finished = false;
};

} // namespace tamsel
