#pragma once

#include "media/error.h"

#include <QString>

namespace tamsel {

// Reading a fragmented MP4 movie that a crash may have cut anywhere.
struct MovieFile {
    MovieFile() = delete;

    // The length in bytes of the longest prefix of the file that is a whole movie: the
    // initialization segment (ftyp, moov) and every complete moof + mdat fragment after it.
    // Fails when the file cannot be read or holds no initialization segment. Any thread; blocks.
    static Result<qint64> playablePrefix(const QString& path);

    // The movie's length in seconds, from its header or, where that gives none, from the last
    // packet's end. Fails when the file cannot be read as a movie. Any thread; blocks.
    static Result<double> duration(const QString& path);

    // Cuts the file back to its playable prefix (a no-op when it is whole) and measures that.
    // Fails as the two above, or when the file cannot be truncated. Any thread; blocks.
    static Result<double> repair(const QString& path);
};

} // namespace tamsel
