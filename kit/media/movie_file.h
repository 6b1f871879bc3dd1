#pragma once

#include "media/error.h"

#include <QString>

namespace tamsel {

// Reading a fragmented MP4 movie that a crash may have cut anywhere.
struct MovieFile {
    MovieFile() = delete;

    // The length in bytes of the longest prefix of the file that is a whole movie: the
    // initialization segment (ftyp, moov) and every complete moof + mdat fragment after it whose
    // samples check out (whole H.264 NAL units, AAC frames that end; the last fragments are
    // decoded too), so zeros left by a power cut where the data never reached the disk are cut
    // off. Fails when the file cannot be read or holds no initialization segment. Any thread;
    // blocks.
    static Result<qint64> playablePrefix(const QString& path);

    // The movie's length in seconds, from its header or, where that gives none, from the last
    // packet's end. Fails when the file cannot be read as a movie. Any thread; blocks.
    static Result<double> duration(const QString& path);

    // How many of the last fragments kept are decoded.
    static constexpr int decodedFragments = 2;

    // Cuts the file back to its playable prefix (a no-op when it is whole), syncs the cut to the
    // disk and measures what is left.
    // Fails as the two above, or when the file cannot be truncated. Any thread; blocks.
    static Result<double> repair(const QString& path);
};

} // namespace tamsel
