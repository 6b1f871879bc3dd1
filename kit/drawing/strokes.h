#pragma once

// The lines drawn on the screen during a recording: a plain model with no GUI. It keeps the lines
// and says, from a clock reading, how opaque each is and when it is gone. Clock readings are
// seconds of a clock that only moves forward (CLOCK_MONOTONIC). Not thread-safe: one thread (the
// GUI thread) owns it.

#include <QList>
#include <QPointF>

#include <optional>

namespace tamsel {

class Strokes {
public:
    // Seconds from the end of a fading line to its disappearance; it is fully opaque for the
    // first three and fades out during the fourth.
    static constexpr double life = 4.0;

    struct Stroke {
        QList<QPointF> points; // in view coordinates; never empty
        int color = 0;         // index into the application's pen colours
        double width = 3;      // in points
        bool fade = true;
        std::optional<double> endedAt; // none while it is being drawn

        friend bool operator==(const Stroke&, const Stroke&) = default;
    };

    // Every line, oldest first.
    const QList<Stroke>& all() const { return m_all; }

    // Starts a new line at `at` and marks it as being drawn.
    void begin(QPointF at, int color, double width, bool fade);
    // Adds `to` to the line being drawn; nothing when none is.
    void extend(QPointF to);
    // Finishes the line being drawn at clock reading `at`; nothing when none is. Either way no
    // line is being drawn afterwards.
    void end(double at);
    // Removes every line, the one being drawn too.
    void clear();
    // Removes the fading lines that are gone at `now`. True when the picture may have changed: a
    // line was removed, or a finished fading line remains (it is still changing).
    bool prune(double now);
    bool drawing() const { return m_drawing; }

    // The opacity of `line` at `now`, 0 to 1: 1 when it does not fade or is still being drawn,
    // else endedAt + life − now, limited to 0…1.
    static double opacity(const Stroke& line, double now);

private:
    QList<Stroke> m_all;
    bool m_drawing = false;
};

} // namespace tamsel
