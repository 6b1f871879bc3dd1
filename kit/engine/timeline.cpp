/*
 * Derives movie time as source time minus the origin and the finished pauses, which start, pause
 * and resume record.
 */
#include "engine/timeline.h"

namespace tamsel {

void Timeline::start(MediaTime at) {
    if (!origin)
        origin = at;
}

void Timeline::pause(MediaTime at) {
    if (!started() || isPaused())
        return;
    pausedAt = at;
}

void Timeline::resume(MediaTime at) {
    if (!isPaused())
        return;
    pausedTotal += at - *pausedAt;
    pausedAt.reset();
    resumedAt = at;
}

std::optional<MediaTime> Timeline::map(MediaTime t) const {
    if (!origin || t < *origin)
        return std::nullopt;
    if (pausedAt && t >= *pausedAt)
        return std::nullopt;
    // With origin 10, pause 14 and resume 17, a late sample stamped 16 would map to 3, behind the
    // 4 already reached.
    if (resumedAt && t < *resumedAt)
        return std::nullopt;
    return t - *origin - pausedTotal;
}

double Timeline::elapsed(MediaTime at) const {
    if (!origin)
        return 0;
    // An open pause is not in pausedTotal yet, so counting stops at its start.
    const MediaTime end = pausedAt ? *pausedAt : at;
    const double seconds = (end - *origin - pausedTotal).seconds();
    return seconds > 0 ? seconds : 0;
}

} // namespace tamsel
