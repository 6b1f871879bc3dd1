#pragma once

#include "camera/camera_effect.h"

#include <QString>

#include <ctime>

namespace tamsel {

// CPU time of the calling thread in milliseconds (the effects' timing): an effect runs on that
// thread alone, so this is its whole cost, whatever else the machine is doing.
inline double threadMilliseconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// The OpenCV half of CameraEffect: the model, the backdrops and the blending, built with the
// model into the module tamsel-camera-effect.so (camera_effect.cpp), which CameraEffect loads
// the first time an effect is asked for. The module links OpenCV; the programs do not, so a
// process that never shows an effect maps none of it. The plain mirrored square (none) is
// CameraEffect's own and never reaches an engine.
//
// Module and programs are built from the same tree: the interface is plain C++ across the
// boundary, and its version is in the factory's name, so a module of another build that differs
// fails to load rather than to run.
class EffectEngine {
public:
    using Timing = CameraEffect::Timing;
    using Mask = CameraEffect::Mask;
    static constexpr int modelSide = CameraEffect::modelSide;

    virtual ~EffectEngine() = default;

    // As CameraEffect's, for any background but none (which answers none).
    virtual std::optional<Picture> render(const Picture& frame, CameraBackground background,
                                          const Picture& picture, int side, Mask mask) = 0;
    virtual std::optional<std::vector<uchar>> personMask(const Picture& frame, int side) = 0;
    virtual std::optional<std::vector<float>> segment(const std::vector<float>& rgb) = 0;
    virtual Timing lastTiming() const = 0;
};

// The module's one entry point, by name and type.
inline constexpr char effectEngineFactory[] = "tamsel_make_effect_engine_1";
using MakeEffectEngine = EffectEngine* (*)(QString* error);

} // namespace tamsel

// The module's one entry point (named by effectEngineFactory; found with dlsym, never linked):
// an engine with the model loaded, or null with the reason in `error`. Any thread.
extern "C" tamsel::EffectEngine* tamsel_make_effect_engine_1(QString* error);
