// The OpenCV work of the camera effects, built with the model into the module
// tamsel-camera-effect.so that CameraEffect loads when an effect is first asked for
// (effect_engine_p.h).

#include "camera/effect_engine_p.h"
#include "camera/selfie_model_p.h"

#include <QLoggingCategory>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace tamsel {

Q_LOGGING_CATEGORY(lcCamera, "tamsel.camera", QtWarningMsg)

namespace {

constexpr unsigned darkFill = 0x0A0B0D;
constexpr int referenceSide = 520; // the largest picture the bubble shows

cv::Mat wrap(const Picture& p) {
    return cv::Mat(p.height(), p.width(), CV_8UC4, const_cast<uchar*>(p.bits()), size_t(p.stride()));
}

// Two images scaleTo() reuses from call to call.
struct Scratch {
    cv::Mat halves[2];
};

// Scales `src` to `size`. Shrinking by 2 or more first halves it (2 × 2 averages, OpenCV's fast
// path; an odd last row or column is dropped) while it stays at least `size`, then interpolates
// the rest of the way: as smooth as area averaging, at a fraction of its cost (for whole-number
// factors other than 2 OpenCV has no fast path: a quarter of 720 × 720 took it 0.5 ms, two
// halvings take 0.08).
void scaleTo(const cv::Mat& src, cv::Mat& dst, cv::Size size, Scratch& scratch) {
    const cv::Mat* from = &src;
    for (int next = 0; from->cols / 2 >= size.width && from->rows / 2 >= size.height; next ^= 1) {
        const cv::Size half(from->cols / 2, from->rows / 2);
        cv::Mat& to = half == size ? dst : scratch.halves[next];
        cv::resize((*from)(cv::Rect(0, 0, half.width * 2, half.height * 2)), to, half, 0, 0, cv::INTER_AREA);
        if (half == size)
            return;
        from = &to;
    }
    cv::resize(*from, dst, size, 0, 0, cv::INTER_LINEAR);
}

double toLinear(double c) {
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double toSRGB(double c) {
    return c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
}

// A side × side BGRA gradient from `first` at the top-left corner to `second` at the
// bottom-right, along the diagonal, mixed in linear light as a colour-managed renderer does.
cv::Mat gradient(unsigned first, unsigned second, int side) {
    // The colour depends only on x + y: build the 2·side − 1 colours once.
    std::vector<cv::Vec4b> ramp(size_t(2 * side - 1));
    for (size_t i = 0; i < ramp.size(); ++i) {
        const double t = side > 1 ? double(i) / double(2 * side - 2) : 0;
        cv::Vec4b c;
        for (int channel = 0; channel < 3; ++channel) { // B, G, R
            const double a = toLinear(double((first >> (8 * channel)) & 0xFF) / 255);
            const double b = toLinear(double((second >> (8 * channel)) & 0xFF) / 255);
            c[channel] = cv::saturate_cast<uchar>(toSRGB(a + (b - a) * t) * 255);
        }
        c[3] = 255;
        ramp[i] = c;
    }
    cv::Mat out(side, side, CV_8UC4);
    for (int y = 0; y < side; ++y) {
        auto* row = out.ptr<cv::Vec4b>(y);
        std::copy(ramp.begin() + y, ramp.begin() + y + side, row);
    }
    return out;
}

cv::Mat solid(unsigned rgb, int side) {
    return cv::Mat(side, side, CV_8UC4, cv::Scalar(rgb & 0xFF, (rgb >> 8) & 0xFF, (rgb >> 16) & 0xFF, 255));
}

// The picture scaled uniformly to cover the square, centred, overflow cut off; transparent
// parts show the dark fill.
cv::Mat filled(const Picture& picture, int side) {
    const cv::Mat src = wrap(picture);
    const double scale = std::max(double(side) / picture.width(), double(side) / picture.height());
    const double extent = side / scale; // the square's side in picture pixels
    const int w = std::clamp(int(std::lround(extent)), 1, picture.width());
    const int h = std::clamp(int(std::lround(extent)), 1, picture.height());
    const cv::Rect visible((picture.width() - w) / 2, (picture.height() - h) / 2, w, h);
    cv::Mat out;
    Scratch scratch;
    scaleTo(src(visible), out, cv::Size(side, side), scratch);
    for (int y = 0; y < side; ++y) {
        auto* row = out.ptr<cv::Vec4b>(y);
        for (int x = 0; x < side; ++x) {
            const int a = row[x][3];
            if (a == 255)
                continue;
            for (int c = 0; c < 3; ++c) {
                const int dark = (darkFill >> (8 * c)) & 0xFF;
                row[x][c] = uchar((row[x][c] * a + dark * (255 - a) + 127) / 255);
            }
            row[x][3] = 255;
        }
    }
    return out;
}

// person · a + backdrop · (255 − a), divided by 255 and rounded, for each of `count` pixels with
// its own a from `mask`, opaque. Two channels at a time in one 32-bit word, each in a 16-bit
// field (a product is at most 65025, so no field carries into the next); the division is
// x' = x + 128, (x' + x' / 256) / 256, exact for 0..65025, done on both fields at once.
// Vectorised by the compiler too.
__attribute__((optimize("O3"))) void blendRow(const quint32* person, const quint32* backdrop,
                                              const uchar* mask, quint32* out, int count) {
    constexpr quint32 fields = 0x00FF00FF;
    const auto divide255 = [](quint32 x) {
        x += 0x00800080;
        return ((x + ((x >> 8) & fields)) >> 8) & fields;
    };
    for (int i = 0; i < count; ++i) {
        const quint32 a = mask[i], rest = 255 - a;
        const quint32 p = person[i], b = backdrop[i];
        const quint32 blueRed = divide255((p & fields) * a + (b & fields) * rest);
        const quint32 green = divide255(((p >> 8) & fields) * a + ((b >> 8) & fields) * rest);
        out[i] = blueRed | (green << 8) | 0xFF000000;
    }
}

// An engine with the model loaded (the module's entry point makes one).
class OpenCvEffect final : public EffectEngine {
public:
    OpenCvEffect();
    ~OpenCvEffect() override;
    static EffectEngine* create(QString* error);

    std::optional<Picture> render(const Picture& frame, CameraBackground background, const Picture& picture,
                                  int side, Mask mask) override;
    std::optional<std::vector<uchar>> personMask(const Picture& frame, int side) override;
    std::optional<std::vector<float>> segment(const std::vector<float>& rgb) override;
    Timing lastTiming() const override;

private:
    bool hasModel() const;
    struct Private;
    std::unique_ptr<Private> d;
};

struct OpenCvEffect::Private {
    cv::dnn::Net net;
    // The model's last layer, what forward() without a name runs to: named once, as forward()
    // would list all the layers' names to find it each time.
    cv::String output;
    Timing timing;

    // Backdrops that do not change from frame to frame (gradients, fills, the user's picture),
    // kept for the last background, picture and side asked for.
    cv::Mat backdrop;
    int backdropKind = -1;
    const uchar* backdropPicture = nullptr;
    int backdropSide = 0;

    // Scratch images reused from frame to frame.
    cv::Mat scaled, person, small, rgb, blob, mask, blurSmall, blurred, reference;
    Scratch scratch;
    cv::Mat square;       // the centred square of the frame being rendered (its pixels, borrowed)
    cv::Size frameSize;   // of the frame preparePerson() took last
    cv::Size maskedFrame; // of the frame `mask` was made from (empty while there is none)

    // The frame's centred square, scaled to side × side and mirrored, into `person`.
    void preparePerson(const Picture& frame, int side) {
        frameSize = cv::Size(frame.width(), frame.height());
        const cv::Mat src = wrap(frame);
        const int s = std::min(frame.width(), frame.height());
        square = src(cv::Rect((frame.width() - s) / 2, (frame.height() - s) / 2, s, s));
        scaleTo(square, scaled, cv::Size(side, side), scratch);
        cv::flip(scaled, person, 1);
    }

    // Whether `mask` was made for a frame like the last one prepared, at `side`.
    bool maskFits(int side) const {
        return maskedFrame == frameSize && mask.rows == side && mask.cols == side;
    }

    // The model's mask for `person`, scaled to side × side bytes, into `mask`. The model sees the
    // square as scaled from 520 × 520 at any side: where it is unsure (a shiny helmet) the mask
    // follows its input to the last pixel, and a bubble's look must not change with its size.
    // (Mirroring after the scaling gives the same pixels as before it.)
    void segmentPerson(int side) {
        maskedFrame = cv::Size();
        if (side == referenceSide) {
            scaleTo(person, small, cv::Size(modelSide, modelSide), scratch);
        } else {
            scaleTo(square, reference, cv::Size(referenceSide, referenceSide), scratch);
            scaleTo(reference, scaled, cv::Size(modelSide, modelSide), scratch);
            cv::flip(scaled, small, 1);
        }
        cv::cvtColor(small, rgb, cv::COLOR_BGRA2RGB);
        cv::Mat probability = run(rgb);
        cv::Mat bytes;
        probability.convertTo(bytes, CV_8U, 255.0);
        scaleTo(bytes, mask, cv::Size(side, side), scratch);
        maskedFrame = frameSize;
    }

    // Runs the model on a 256 × 256 RGB image (8-bit or float in 0..1); 256 × 256 floats.
    cv::Mat run(const cv::Mat& image) {
        const double scale = image.depth() == CV_8U ? 1.0 / 255 : 1.0;
        cv::dnn::blobFromImage(image, blob, scale, cv::Size(), cv::Scalar(), false, false, CV_32F);
        net.setInput(blob);
        cv::Mat out = net.forward(output);
        return cv::Mat(modelSide, modelSide, CV_32F, out.ptr<float>()).clone();
    }

    const cv::Mat& backdropFor(CameraBackground background, const Picture& picture, int side) {
        if (background == CameraBackground::blur) {
            // The same blur at any side: a sixtieth of it, 8.67 at 520. Blurring at a smaller size
            // (a pixel for about half a sigma: a quarter at 520, a half at 180) costs a fraction
            // and looks the same: the blur removes the detail the smaller image lacks.
            const double sigma = side / 60.0;
            const int factor = std::max(1, int(std::lround(sigma / 2)));
            if (factor == 1) {
                cv::GaussianBlur(person, blurred, cv::Size(), sigma, 0, cv::BORDER_REPLICATE);
                return blurred;
            }
            const int small = std::max(1, side / factor);
            scaleTo(person, blurSmall, cv::Size(small, small), scratch);
            cv::GaussianBlur(blurSmall, blurSmall, cv::Size(), sigma * small / side, 0, cv::BORDER_REPLICATE);
            cv::resize(blurSmall, blurred, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
            return blurred;
        }
        const bool usePicture = background == CameraBackground::image && !picture.isNull();
        if (backdropKind == int(background) && backdropSide == side &&
            backdropPicture == (usePicture ? picture.bits() : nullptr))
            return backdrop;
        if (usePicture)
            backdrop = filled(picture, side);
        else if (auto colours = background.gradient())
            backdrop = gradient((*colours)[0], (*colours)[1], side);
        else
            backdrop = solid(darkFill, side);
        backdropKind = int(background);
        backdropSide = side;
        backdropPicture = usePicture ? picture.bits() : nullptr;
        return backdrop;
    }
};

OpenCvEffect::OpenCvEffect()
    : d(std::make_unique<Private>()) {}

OpenCvEffect::~OpenCvEffect() = default;

EffectEngine* OpenCvEffect::create(QString* error) {
    // One core for the effect: the camera runs beside a recording whose encoder needs the rest.
    cv::setNumThreads(1);
    auto effect = std::make_unique<OpenCvEffect>();
    try {
        effect->d->net = cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(selfieSegmentationModel),
                                                  selfieSegmentationModelSize);
        effect->d->net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        effect->d->net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
        if (!effect->d->net.empty())
            effect->d->output = effect->d->net.getLayerNames().back();
    } catch (const cv::Exception& e) {
        *error = QStringLiteral("The person-segmentation model could not be loaded: %1")
                     .arg(QString::fromUtf8(e.what()));
        return nullptr;
    }
    if (effect->d->net.empty()) {
        *error = QStringLiteral("The person-segmentation model could not be loaded.");
        return nullptr;
    }
    return effect.release();
}

bool OpenCvEffect::hasModel() const {
    return !d->net.empty();
}

std::optional<Picture> OpenCvEffect::render(const Picture& frame, CameraBackground background,
                                            const Picture& picture, int side, Mask mask) {
    // No effect is the plain square, which CameraEffect makes itself.
    if (frame.isNull() || side < 1 || side > 4096 || background == CameraBackground::none || !hasModel())
        return std::nullopt;
    try {
        const double start = threadMilliseconds();
        d->preparePerson(frame, side);
        const double prepared = threadMilliseconds();
        const bool reused = mask == Mask::reuse && d->maskFits(side);
        if (!reused)
            d->segmentPerson(side);
        const double segmented = threadMilliseconds();
        const cv::Mat& backdrop = d->backdropFor(background, picture, side);

        Picture out = Picture::allocate(side, side);
        for (int y = 0; y < side; ++y)
            blendRow(d->person.ptr<quint32>(y), backdrop.ptr<quint32>(y), d->mask.ptr<uchar>(y),
                     reinterpret_cast<quint32*>(out.mutableBits() + y * out.stride()), side);
        d->timing = {segmented - prepared, (prepared - start) + (threadMilliseconds() - segmented), reused};
        return out;
    } catch (const cv::Exception& e) {
        qCWarning(lcCamera) << "A camera frame was dropped:" << e.what();
        return std::nullopt;
    }
}

std::optional<std::vector<uchar>> OpenCvEffect::personMask(const Picture& frame, int side) {
    if (frame.isNull() || side < 1 || side > 4096 || !hasModel())
        return std::nullopt;
    try {
        d->preparePerson(frame, side);
        d->segmentPerson(side);
        return std::vector<uchar>(d->mask.datastart, d->mask.dataend);
    } catch (const cv::Exception& e) {
        qCWarning(lcCamera) << "The person mask failed:" << e.what();
        return std::nullopt;
    }
}

std::optional<std::vector<float>> OpenCvEffect::segment(const std::vector<float>& rgb) {
    if (rgb.size() != size_t(modelSide * modelSide * 3) || !hasModel())
        return std::nullopt;
    try {
        const cv::Mat image(modelSide, modelSide, CV_32FC3, const_cast<float*>(rgb.data()));
        const cv::Mat probability = d->run(image);
        return std::vector<float>(probability.ptr<float>(), probability.ptr<float>() + modelSide * modelSide);
    } catch (const cv::Exception& e) {
        qCWarning(lcCamera) << "The model failed:" << e.what();
        return std::nullopt;
    }
}

EffectEngine::Timing OpenCvEffect::lastTiming() const {
    return d->timing;
}

} // namespace

} // namespace tamsel

extern "C" __attribute__((visibility("default"))) tamsel::EffectEngine*
tamsel_make_effect_engine_1(QString* error) {
    return tamsel::OpenCvEffect::create(error);
}
