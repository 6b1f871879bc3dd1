/*
 * Passes camera frames from the delivering threads to one effect queue through a single waiting
 * slot. deliver() fills the slot and queues a job only if it was empty; renderWaiting() empties
 * it, brings the look up to date through takeLook(), then renders and hands out the picture.
 * Setters store the next look and side under m_lock and the queue copies them out, so decoding,
 * model loading and rendering run without the lock.
 */
#include "camera/effect_frames.h"

#include "media/serial_executor.h"

#include <algorithm>

namespace tamsel {

EffectFrames::EffectFrames(CameraBackground background, PictureSource picture, MakeEffect makeEffect)
    : m_makeEffect(std::move(makeEffect))
    , m_effect(CameraEffect::createWithoutModel())
    , m_nextBackground(background)
    , m_nextPicture(std::move(picture))
    , m_queue(std::make_unique<SerialExecutor>(QStringLiteral("tamsel-effect"))) {}

EffectFrames::~EffectFrames() {
    {
        std::lock_guard lock(m_lock);
        m_closed = true;
        m_waiting = nullptr;
    }
    m_queue.reset(); // runs what is queued (now nothing to do) and joins
}

quint64 EffectFrames::setLook(CameraBackground background, PictureSource picture) {
    std::lock_guard lock(m_lock);
    m_nextBackground = background;
    m_nextPicture = std::move(picture);
    return ++m_nextLook;
}

void EffectFrames::setSide(int pixels) {
    std::lock_guard lock(m_lock);
    m_side = std::clamp(pixels, 1, side);
}

CameraBackground EffectFrames::background() const {
    std::lock_guard lock(m_lock);
    return m_nextBackground;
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

void EffectFrames::takeLook() {
    PictureSource source;
    {
        std::lock_guard lock(m_lock);
        // m_look starts at 0 and m_nextLook at 1, so the first frame takes the constructor's look
        // too.
        if (m_look == m_nextLook)
            return;
        m_look = m_nextLook;
        m_background = m_nextBackground;
        source = m_nextPicture;
    }
    m_picture = m_background == CameraBackground::image && source ? source() : Picture();
    if (m_background == CameraBackground::none || m_modelTried)
        return;
    m_modelTried = true;
    auto made = m_makeEffect();
    // A result without an error can still hold a null effect; either way the effect without a
    // model stays in place for plain rendering.
    if (made && *made) {
        m_effect = std::move(*made);
        return;
    }
    m_modelFailed = true;
    if (onEffectFailed)
        onEffectFailed(made ? QStringLiteral("The person-segmentation model could not be loaded.")
                            : made.error().description());
}

void EffectFrames::renderWaiting() {
    Frame frame;
    std::chrono::steady_clock::time_point came;
    int pixels = side;
    {
        std::lock_guard lock(m_lock);
        if (m_closed || !m_waiting)
            return;
        frame = std::move(m_waiting);
        // A moved-from std::function has an unspecified state, and deliver() takes a filled slot
        // to mean a job is queued; without this reset later frames could wait forever.
        m_waiting = nullptr;
        came = m_waitingSince;
        pixels = m_side;
    }
    takeLook();
    const Picture picture = frame();
    if (picture.isNull())
        return;
    const CameraBackground background =
        m_modelFailed ? CameraBackground(CameraBackground::none) : m_background;
    const auto mask =
        m_masked && came - *m_masked < maskLife ? CameraEffect::Mask::reuse : CameraEffect::Mask::fresh;
    auto image = m_effect->render(picture, background, m_picture, pixels, mask);
    if (!image)
        return;
    // Only a fresh mask moves the time on, or steady reuse would keep one mask alive indefinitely.
    // Frames arriving at 0, 33 and 67 ms ask for fresh, reuse, fresh.
    if (background != CameraBackground::none && !m_effect->lastTiming().maskReused)
        m_masked = came;
    {
        std::lock_guard lock(m_lock);
        if (m_closed)
            return;
    }
    if (onImage)
        onImage(std::move(*image), m_look);
}

int EffectFrames::dropped() const {
    std::lock_guard lock(m_lock);
    return m_dropped;
}

} // namespace tamsel
