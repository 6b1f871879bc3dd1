/*
 * Decides which service cap counts, when a recording must stop and which bytes form an upload
 * part, from the arguments alone.
 */
#include "media/limits.h"

#include <limits>

namespace tamsel {

std::optional<double> Limits::enforcedCap(std::optional<double> cap, std::optional<bool> enforce) {
    // Written as negated comparisons so that a NaN cap is refused too; an absent `enforce` is not
    // equal to false and lets the cap through.
    if (!cap || !(*cap > 0) || !(*cap < autoStopSeconds) || enforce == false)
        return std::nullopt;
    return cap;
}

bool Limits::shouldStop(double elapsed, qint64 parts, std::optional<double> cap) {
    const double limit = cap && *cap <= autoStopSeconds ? *cap : autoStopSeconds;
    return elapsed >= limit || parts >= autoStopParts;
}

std::optional<std::pair<qint64, qint64>> Limits::partRange(qint64 n, qint64 fileBytes, bool finished) {
    // Parts are numbered from 1; a number whose range would not fit in 64 bits does not exist.
    if (n < 1 || n > std::numeric_limits<qint64>::max() / partBytes)
        return std::nullopt;
    const qint64 start = (n - 1) * partBytes;
    const qint64 end = start + partBytes;
    // With 6000000 bytes, part 2 starts at 5242880 and would end at 10485760: none while
    // recording, [5242880, 6000000) once finished.
    if (fileBytes >= end)
        return std::pair{start, end};
    if (!finished)
        return std::nullopt;
    if (start < fileBytes)
        return std::pair{start, fileBytes};
    if (n == 1 && fileBytes == 0)
        return std::pair<qint64, qint64>{0, 0};
    return std::nullopt;
}

} // namespace tamsel
