/*
 * Passes the newest camera frame from the delivering thread to a serial queue, which renders it
 * and calls onImage. m_waiting is a one-place slot under m_lock: deliver() fills it and queues a
 * job only if it was empty, and renderWaiting() empties it. m_closed stops both once destruction
 * begins.
 */
#include "camera/effect_frames.h"

#include "media/serial_executor.h"

namespace tamsel {

Result<std::unique_ptr<EffectFrames>> EffectFrames::create(CameraBackground background, Picture picture) {
    auto effect = CameraEffect::create();
    if (!effect)
        return fail(effect.error());
    return std::unique_ptr<EffectFrames>(
        new EffectFrames(background, std::move(picture), std::move(*effect)));
}

EffectFrames::EffectFrames(CameraBackground background, Picture picture, std::unique_ptr<CameraEffect> effect)
    : m_background(background)
    , m_picture(std::move(picture))
    , m_effect(std::move(effect))
    , m_queue(std::make_unique<SerialExecutor>(QStringLiteral("app.tamsel.Tamsel.effect"))) {}

EffectFrames::~EffectFrames() {
    {
        std::lock_guard lock(m_lock);
        m_closed = true;
        m_waiting = nullptr;
    }
    m_queue.reset(); // runs what is queued (now nothing to do) and joins
}

void EffectFrames::deliver(Frame frame) {
    {
        std::lock_guard lock(m_lock);
        if (m_closed)
            return;
        const bool queued = bool(m_waiting);
        if (queued)
            ++m_dropped;
        m_waiting = std::move(frame);
        m_waitingSince = std::chrono::steady_clock::now();
        if (queued)
            return; // the job already queued takes the newer frame
    }
    m_queue->async([this] { renderWaiting(); });
}

void EffectFrames::renderWaiting() {
    Frame frame;
    std::chrono::steady_clock::time_point came;
    {
        std::lock_guard lock(m_lock);
        if (m_closed || !m_waiting)
            return;
        frame = std::move(m_waiting);
        // A moved-from std::function has an unspecified state, and deliver() takes an empty slot
        // to mean that no job is queued.
        m_waiting = nullptr;
        came = m_waitingSince;
    }
    // Runs without the lock, so deliver() need not wait for conversion or rendering.
    const Picture picture = frame();
    if (picture.isNull())
        return;
    // With frames at 0, 33 and 67 ms, the second is 33 ms from the mask and may reuse it; the
    // third is 67 ms away and runs the model.
    const auto mask =
        m_masked && came - *m_masked < maskLife ? CameraEffect::Mask::reuse : CameraEffect::Mask::fresh;
    auto image = m_effect->render(picture, m_background, m_picture, side, mask);
    if (!image)
        return;
    // Left alone on reuse; otherwise frames 33 ms apart would keep renewing one old mask.
    if (!m_effect->lastTiming().maskReused)
        m_masked = came;
    {
        std::lock_guard lock(m_lock);
        if (m_closed)
            return;
    }
    if (onImage)
        onImage(std::move(*image));
}

int EffectFrames::dropped() const {
    std::lock_guard lock(m_lock);
    return m_dropped;
}

} // namespace tamsel
