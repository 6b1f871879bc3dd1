#pragma once

#include "camera/camera_background.h"
#include "camera/camera_effect.h"
#include "camera/picture.h"
#include "media/error.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tamsel {

class SerialExecutor;

// The camera bubble's effect processor, one for as long as the bubble shows: takes camera frames
// from any thread, renders each with its one CameraEffect on its own serial queue (the thread
// "tamsel-effect") and hands out the pictures. A frame that arrives while another is still
// waiting replaces it: late frames are dropped, never queued, so the effect never falls behind the
// camera. With none the pictures are the plain mirrored square (the live preview), which never
// needs the model. The model is loaded once, on the queue, when a frame first needs it; when it
// cannot be loaded the processor says so once and renders the plain square from then on. The
// model runs on a frame only when the last mask is maskLife old or older: at 30 frames a second
// every other frame reuses the mask of the one before, which halves the effect's cost and does not
// show (a person moves little in 33 ms).
//
// The look (background and picture) changes with setLook(); each picture comes with the number
// of the look it was made with, so the owner can drop late pictures of a look it replaced.
class EffectFrames {
public:
    // A camera frame, converted to a Picture only when the queue takes it (frames that are
    // dropped are never converted). Runs on the effect queue; a null Picture skips the frame.
    using Frame = std::function<Picture()>;
    // The user's picture for the image background, read on the effect queue (decoding a large file
    // takes a while, and the GUI thread must not wait for it). Null: the plain dark fill.
    using PictureSource = std::function<Picture()>;
    // Makes the effect with its model loaded (CameraEffect::create; tests make it fail).
    using MakeEffect = std::function<Result<std::unique_ptr<CameraEffect>>()>;

    // The largest picture the bubble shows (the large bubble on a screen of two pixels a point),
    // and the side the pictures have until setSide() says otherwise.
    static constexpr int side = 520;
    static constexpr std::chrono::milliseconds maskLife{50};

    // Starts the queue with look number 1: `background` and the picture `picture` reads.
    explicit EffectFrames(CameraBackground background = CameraBackground::none, PictureSource picture = {},
                          MakeEffect makeEffect = &CameraEffect::create);
    // Drops the waiting frame and waits for the one being rendered (at most one frame's work, or
    // one picture's decoding); no callback is called after it returns. Never from a callback.
    ~EffectFrames();
    EffectFrames(const EffectFrames&) = delete;
    EffectFrames& operator=(const EffectFrames&) = delete;

    // Called on the effect queue with each rendered picture (a square of the side asked for) and
    // the number of the look it was made with; frames for which rendering fails are skipped
    // silently. Set it before the first frame; it must only hand over.
    std::function<void(Picture, quint64 look)> onImage;
    // Called once, on the effect queue, when the effect cannot run (the model does not load), with
    // the reason. Set it before the first frame; it must only hand over.
    std::function<void(const QString&)> onEffectFailed;

    // Changes the look for the frames rendered from now on; `picture` is read on the queue before
    // the next frame. Answers the new look's number. Any thread.
    quint64 setLook(CameraBackground background, PictureSource picture = {});

    // Changes the side of the pictures rendered from now on to `pixels` (1..side): the bubble asks
    // for its own size on the screen, so that neither the effect nor the painting works on pixels
    // nobody sees. The backdrop and the blur keep their look at any side. Any thread.
    void setSide(int pixels);

    // Hands a frame over and returns at once. Any thread.
    void deliver(Frame frame);
    void deliver(Picture frame) {
        deliver([frame] { return frame; });
    }

    // The background of the latest look. Any thread.
    CameraBackground background() const;
    // Frames dropped because a newer one came before the queue took them. Any thread.
    int dropped() const;

private:
    void renderWaiting();
    // Brings the queue's look up to the latest one. Queue only.
    void takeLook();

    const MakeEffect m_makeEffect;

    // Queue only.
    std::unique_ptr<CameraEffect> m_effect; // without its model until an effect needs it
    bool m_modelTried = false;
    bool m_modelFailed = false;
    CameraBackground m_background = CameraBackground::none;
    Picture m_picture;
    quint64 m_look = 0;
    // When the frame the last mask was made for came.
    std::optional<std::chrono::steady_clock::time_point> m_masked;

    mutable std::mutex m_lock;
    Frame m_waiting;                                      // guarded by m_lock
    std::chrono::steady_clock::time_point m_waitingSince; // when m_waiting came; guarded by m_lock
    CameraBackground m_nextBackground;                    // guarded by m_lock
    PictureSource m_nextPicture;                          // guarded by m_lock
    quint64 m_nextLook = 1;                               // guarded by m_lock
    int m_side = side;                                    // guarded by m_lock
    bool m_closed = false;                                // guarded by m_lock
    int m_dropped = 0;                                    // guarded by m_lock

    std::unique_ptr<SerialExecutor> m_queue; // last: its jobs use the members above
};

} // namespace tamsel
