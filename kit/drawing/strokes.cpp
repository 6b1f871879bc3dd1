/*
 * Keeps the drawn lines and derives their fading from the clock readings passed in, so callers
 * must use one clock for end(), prune() and opacity().
 */
#include "strokes.h"

#include <algorithm>
#include <cmath>

namespace tamsel {

void Strokes::begin(QPointF at, int color, double width, bool fade) {
    m_all.append(Stroke{{at}, color, width, fade, std::nullopt});
    m_drawing = true;
}

void Strokes::extend(QPointF to) {
    if (m_drawing && !m_all.isEmpty())
        m_all.last().points.append(to);
}

void Strokes::end(double at) {
    if (m_drawing && !m_all.isEmpty())
        m_all.last().endedAt = at;
    m_drawing = false;
}

void Strokes::clear() {
    m_all.clear();
    m_drawing = false;
}

bool Strokes::prune(double now) {
    const auto gone = [now](const Stroke& line) {
        if (!line.fade || !line.endedAt)
            return false;
        // A line ended at 10 is removed from 14 on. A NaN reading counts as gone, or the line
        // would never leave.
        const double left = *line.endedAt + life - now;
        return std::isnan(left) || left <= 0;
    };
    const qsizetype removed = m_all.removeIf(gone);
    if (removed > 0)
        return true;
    return std::any_of(m_all.begin(), m_all.end(),
                       [](const Stroke& line) { return line.fade && line.endedAt.has_value(); });
}

double Strokes::opacity(const Stroke& line, double now) {
    if (!line.fade || !line.endedAt)
        return 1;
    const double left = *line.endedAt + life - now;
    if (std::isnan(left))
        return 0;
    // For a line ended at 10, 12 leaves 2, limited to 1, and 13.5 gives 0.5.
    return std::clamp(left, 0.0, 1.0);
}

} // namespace tamsel
