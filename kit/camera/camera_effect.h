#pragma once

#include "camera/camera_background.h"
#include "camera/picture.h"
#include "media/error.h"

#include <memory>
#include <optional>
#include <vector>

namespace tamsel {

// The image work of the camera background effects for one frame at a time: finds the person with
// the selfie-segmentation model, crops the frame to its centred square, mirrors it (as the user
// sees themselves), builds the backdrop and blends the person over it through the soft mask.
// Not thread-safe: one effect per thread (EffectFrames keeps one on its own queue). OpenCV runs
// single-threaded, so an effect uses at most one core. OpenCV and the model are in a module of
// their own, loaded by the first create(): the plain picture (none) needs neither.
class CameraEffect {
public:
    // Cost of the last render in milliseconds of the calling thread's CPU time (for benchmarks).
    struct Timing {
        double segmentation = 0; // the model, with its input and output scaling
        double rest = 0;         // crop, mirror, backdrop and blending
        bool maskReused = false; // the model did not run: the previous frame's mask served
    };

    // Whether render() runs the model on the frame or may blend through the mask it made for the
    // frame before (a person moves little between two camera frames, and the model is most of
    // the cost).
    enum class Mask { fresh, reuse };

    // Loads the effects' module (once a process) and the model built into it. Fails with a media
    // error if the module cannot be loaded (not installed beside the kit's library, or OpenCV
    // missing) or OpenCV cannot read the model. Any thread.
    static Result<std::unique_ptr<CameraEffect>> create();
    // An effect without the model: it renders the plain picture (none) and nothing else, and
    // loads nothing. Never fails, costs nothing to make. Any thread.
    static std::unique_ptr<CameraEffect> createWithoutModel();
    bool hasModel() const;
    ~CameraEffect();
    CameraEffect(const CameraEffect&) = delete;
    CameraEffect& operator=(const CameraEffect&) = delete;

    // A side × side opaque picture of the frame's centred square, mirrored left to right. With
    // none that is all (the live preview, no segmentation); otherwise the person stands over the
    // backdrop of `background`: the square blurred (sigma side / 60), a gradient from the
    // top-left to the bottom-right corner, `picture` scaled to fill and centred, or for image
    // without a usable picture a plain #0A0B0D. With Mask::reuse the person mask of the last
    // segmented frame serves again when it was made at this side from a frame of the same size;
    // otherwise the model runs. None when the frame is null, `side` is outside 1..4096, an effect
    // is asked of one without the model, or the image work fails (the caller drops the frame).
    std::optional<Picture> render(const Picture& frame, CameraBackground background, const Picture& picture,
                                  int side, Mask mask = Mask::fresh);
    // The person mask render() uses for `frame`: side × side bytes, rows top to bottom, 255 for
    // the person and 0 for the rest, mirrored like the picture. None as for render().
    std::optional<std::vector<uchar>> personMask(const Picture& frame, int side);
    // The model alone: 256 × 256 × 3 floats (RGB in 0..1, rows top to bottom) in, the person's
    // probability for each of the 256 × 256 pixels out. None when OpenCV fails.
    std::optional<std::vector<float>> segment(const std::vector<float>& rgb);
    Timing lastTiming() const;

    static constexpr int modelSide = 256;

private:
    CameraEffect();
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace tamsel
