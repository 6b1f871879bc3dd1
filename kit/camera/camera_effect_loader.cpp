// CameraEffect itself: the plain mirrored square (libyuv), and the effects through the engine of
// the module tamsel-camera-effect.so (camera_effect.cpp, OpenCV), which is loaded the first time
// an effect is asked for. Until then the process maps nothing of OpenCV.

#include "camera/camera_effect.h"

#include "camera/effect_engine_p.h"
#include "media/kit_module.h"

#include <libyuv/scale_argb.h>

#include <dlfcn.h>

namespace tamsel {

namespace {

// The module's factory, looked up the first time it is needed and kept (the module is never
// closed: pictures it made may outlive every effect); null with the reason when it cannot load.
struct EngineFactory {
    MakeEffectEngine make = nullptr;
    QString error;
};

const EngineFactory& engineFactory() {
    static const EngineFactory factory = [] {
        EngineFactory f;
        void* module = openKitModule(QStringLiteral(TAMSEL_EFFECT_MODULE), &f.error);
        if (!module)
            return f;
        f.make = reinterpret_cast<MakeEffectEngine>(dlsym(module, effectEngineFactory));
        if (!f.make)
            f.error = QString::fromLocal8Bit(dlerror());
        return f;
    }();
    return factory;
}

// One row mirrored left to right and made opaque, in one pass. Vectorised by the compiler, which
// needs more than -O2 for it.
__attribute__((optimize("O3"))) void mirrorOpaqueRow(const quint32* in, quint32* out, int count) {
    for (int i = 0; i < count; ++i)
        out[i] = in[count - 1 - i] | 0xFF000000;
}

} // namespace

struct CameraEffect::Private {
    std::unique_ptr<EffectEngine> engine; // null without the model
    Timing timing;
    // Scratch pictures of the plain square, reused from frame to frame.
    std::vector<quint32> halved[2], scaled;

    // The frame's centred square at side × side, mirrored and opaque. Shrinking by 2 or more
    // first halves it (2 × 2 averages) while it stays at least the side, then interpolates the
    // rest of the way: as smooth as area averaging, as the effects scale it.
    std::optional<Picture> plainSquare(const Picture& frame, int side) {
        int size = std::min(frame.width(), frame.height());
        const uchar* from =
            frame.bits() + (frame.height() - size) / 2 * frame.stride() + (frame.width() - size) / 2 * 4;
        int stride = int(frame.stride());
        for (int i = 0; size / 2 >= side; i ^= 1) {
            const int half = size / 2;
            halved[i].resize(size_t(half) * size_t(half));
            auto* to = reinterpret_cast<uint8_t*>(halved[i].data());
            if (libyuv::ARGBScale(from, stride, 2 * half, 2 * half, to, 4 * half, half, half,
                                  libyuv::kFilterBox))
                return std::nullopt;
            from = to;
            stride = 4 * half;
            size = half;
        }
        scaled.resize(size_t(side) * size_t(side));
        if (libyuv::ARGBScale(from, stride, size, size, reinterpret_cast<uint8_t*>(scaled.data()), 4 * side,
                              side, side, libyuv::kFilterBilinear))
            return std::nullopt;
        Picture out = Picture::allocate(side, side);
        for (int y = 0; y < side; ++y)
            mirrorOpaqueRow(scaled.data() + size_t(y) * size_t(side),
                            reinterpret_cast<quint32*>(out.mutableBits() + y * out.stride()), side);
        return out;
    }
};

CameraEffect::CameraEffect()
    : d(std::make_unique<Private>()) {}

CameraEffect::~CameraEffect() = default;

Result<std::unique_ptr<CameraEffect>> CameraEffect::create() {
    const EngineFactory& factory = engineFactory();
    if (!factory.make)
        return fail(
            Error::media(QStringLiteral("The camera effects could not be loaded: %1").arg(factory.error)));
    QString error;
    std::unique_ptr<EffectEngine> engine(factory.make(&error));
    if (!engine)
        return fail(Error::media(error));
    std::unique_ptr<CameraEffect> effect(new CameraEffect);
    effect->d->engine = std::move(engine);
    return effect;
}

std::unique_ptr<CameraEffect> CameraEffect::createWithoutModel() {
    return std::unique_ptr<CameraEffect>(new CameraEffect);
}

bool CameraEffect::hasModel() const {
    return bool(d->engine);
}

std::optional<Picture> CameraEffect::render(const Picture& frame, CameraBackground background,
                                            const Picture& picture, int side, Mask mask) {
    if (frame.isNull() || side < 1 || side > 4096)
        return std::nullopt;
    if (background == CameraBackground::none) {
        // No effect: the plain mirrored square, as the live preview shows it.
        const double start = threadMilliseconds();
        auto out = d->plainSquare(frame, side);
        d->timing = {0, threadMilliseconds() - start};
        return out;
    }
    if (!d->engine)
        return std::nullopt;
    auto out = d->engine->render(frame, background, picture, side, mask);
    d->timing = d->engine->lastTiming();
    return out;
}

std::optional<std::vector<uchar>> CameraEffect::personMask(const Picture& frame, int side) {
    return d->engine ? d->engine->personMask(frame, side) : std::nullopt;
}

std::optional<std::vector<float>> CameraEffect::segment(const std::vector<float>& rgb) {
    return d->engine ? d->engine->segment(rgb) : std::nullopt;
}

CameraEffect::Timing CameraEffect::lastTiming() const {
    return d->timing;
}

} // namespace tamsel
