#pragma once

#include "camera/camera_background.h"
#include "camera/camera_effect.h"
#include "camera/picture.h"
#include "media/error.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tamsel {

class SerialExecutor;

// The camera bubble's effect processor: takes camera frames from any thread, renders each with
// its own CameraEffect on its own serial queue ("app.tamsel.Tamsel.effect") and hands out the
// pictures. A frame that arrives while another is still waiting replaces it: late frames are
// dropped, never queued, so the effect never falls behind the camera. With none the pictures are
// the plain mirrored square (the live preview). The model runs on a frame only when the last mask
// is maskLife old or older: at 30 frames a second every other frame reuses the mask of the one
// before, which halves the effect's cost and does not show (a person moves little in 33 ms). The
// background and picture are fixed for the processor's life; a new choice means a new processor.
class EffectFrames {
public:
    // A camera frame, converted to a Picture only when the queue takes it (frames that are
    // dropped are never converted). Runs on the effect queue; a null Picture skips the frame.
    using Frame = std::function<Picture()>;

    static constexpr int side = 520;
    static constexpr std::chrono::milliseconds maskLife{50};

    // Fails as CameraEffect::create() does.
    static Result<std::unique_ptr<EffectFrames>> create(CameraBackground background, Picture picture);
    // Drops the waiting frame and waits for the one being rendered (at most one frame's work);
    // onImage is not called after it returns. Never from onImage itself.
    ~EffectFrames();
    EffectFrames(const EffectFrames&) = delete;
    EffectFrames& operator=(const EffectFrames&) = delete;

    // Called on the effect queue with each rendered picture (side × side); frames for which
    // rendering fails are skipped silently. Set it before the first frame; it must only hand over.
    std::function<void(Picture)> onImage;

    // Hands a frame over and returns at once. Any thread.
    void deliver(Frame frame);
    void deliver(Picture frame) {
        deliver([frame] { return frame; });
    }

    CameraBackground background() const { return m_background; }
    // Frames dropped because a newer one came before the queue took them. Any thread.
    int dropped() const;

private:
    EffectFrames(CameraBackground background, Picture picture, std::unique_ptr<CameraEffect> effect);
    void renderWaiting();

    const CameraBackground m_background;
    const Picture m_picture;
    std::unique_ptr<CameraEffect> m_effect; // used on the queue only
    // When the frame the last mask was made for came. Queue only.
    std::optional<std::chrono::steady_clock::time_point> m_masked;

    mutable std::mutex m_lock;
    Frame m_waiting;                                      // guarded by m_lock
    std::chrono::steady_clock::time_point m_waitingSince; // when m_waiting came; guarded by m_lock
    bool m_closed = false;                                // guarded by m_lock
    int m_dropped = 0;                                    // guarded by m_lock

    std::unique_ptr<SerialExecutor> m_queue; // last: its jobs use the members above
};

} // namespace tamsel
