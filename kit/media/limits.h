#pragma once

#include <QtGlobal>

#include <optional>
#include <utility>

namespace tamsel {

// The recording's time and size rules: the longest recording, when a recording must be asked to
// stop, how the movie file is cut into upload parts, and which service caps are honoured.
// Constants and pure functions only; safe from any thread.
struct Limits {
    Limits() = delete;

    // Six hours: the longest duration ever recorded or reported.
    static constexpr double maxSeconds = 21600.0;
    // 5 h 58 min: a recording is asked to stop here; service caps must lie below it.
    static constexpr double autoStopSeconds = 21480.0;
    // 5 MiB: one upload part of the movie file.
    static constexpr qint64 partBytes = 5242880;
    // A recording is asked to stop once its movie file holds this many whole parts.
    static constexpr qint64 autoStopParts = 9900;

    // The service's cap when it is present, above 0, below autoStopSeconds and `enforce` is
    // true or absent; none (no cap of its own) otherwise.
    static std::optional<double> enforcedCap(std::optional<double> cap, std::optional<bool> enforce);
    // True once `elapsed` reaches the cap (or autoStopSeconds, whichever applies) or the movie
    // file holds autoStopParts whole parts.
    static bool shouldStop(double elapsed, qint64 parts, std::optional<double> cap);
    // The half-open byte range [start, end) of upload part `n` (counted from 1) of a movie file
    // of `fileBytes` bytes; none when the part is not complete yet or does not exist. The first part of
    // an empty finished file is [0, 0).
    static std::optional<std::pair<qint64, qint64>> partRange(qint64 n, qint64 fileBytes, bool finished);
};

} // namespace tamsel
