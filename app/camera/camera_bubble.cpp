#include "camera/camera_bubble.h"

#include "look/views.h"
#include "panels/first_click_host.h"
#include "panels/floating_panel.h"
#include "panels/screen_picker.h"

#include "camera/camera_frame.h"
#include "camera/effect_frames.h"

#include <QBitmap>
#include <QBuffer>
#include <QCamera>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>
#include <QLoggingCategory>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPromise>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSaveFile>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>
#include <QVideoSink>
#include <qcorofuture.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

namespace tamsel {

Q_LOGGING_CATEGORY(lcBubble, "tamsel.bubble", QtWarningMsg)

// ---- CircleSize and BubbleShape ----

std::optional<CircleSize> CircleSize::fromRawValue(const QString& raw) {
    for (CircleSize s : allCases())
        if (raw == s.rawValue())
            return s;
    return std::nullopt;
}

QString CircleSize::rawValue() const {
    switch (m_value) {
    case small:
        return QStringLiteral("small");
    case medium:
        return QStringLiteral("medium");
    case large:
        break;
    }
    return QStringLiteral("large");
}

int CircleSize::width() const {
    return m_value == small ? 120 : m_value == medium ? 180 : 260;
}

CircleSize CircleSize::next() const {
    return m_value == small ? medium : m_value == medium ? large : small;
}

std::optional<BubbleShape> BubbleShape::fromRawValue(const QString& raw) {
    for (BubbleShape s : allCases())
        if (raw == s.rawValue())
            return s;
    return std::nullopt;
}

QString BubbleShape::rawValue() const {
    switch (m_value) {
    case circle:
        return QStringLiteral("circle");
    case rounded:
        return QStringLiteral("rounded");
    case portrait:
        break;
    }
    return QStringLiteral("portrait");
}

int BubbleShape::height(int width) const {
    return m_value == portrait ? width * 4 / 3 : width;
}

double BubbleShape::cornerRadius(int width) const {
    return width * (m_value == circle ? 0.5 : m_value == rounded ? 0.14 : 0.1);
}

BubbleShape BubbleShape::next() const {
    return m_value == circle ? rounded : m_value == rounded ? portrait : circle;
}

namespace {

const QColor ringColour(217, 43, 20);
const QColor backdropColour(10, 11, 13);
constexpr double ringWidth = 4;
constexpr int margin = 32; // from the screen's lower-left corner

Error bubbleError(int code, const QString& description) {
    return SystemError{SystemError::Domain::Platform, code, description};
}

QSettings settings() {
    return QSettings(QStringLiteral("Tamsel"), QStringLiteral("Tamsel"));
}

// ---- Camera frames to pictures ----

std::optional<CameraFrame::Layout> layoutOf(QVideoFrameFormat::PixelFormat format) {
    using F = QVideoFrameFormat;
    using L = CameraFrame::Layout;
    switch (format) {
    case F::Format_BGRA8888:
    case F::Format_BGRX8888:
        return L::BGRA;
    case F::Format_RGBA8888:
    case F::Format_RGBX8888:
        return L::RGBA;
    case F::Format_ARGB8888:
    case F::Format_XRGB8888:
        return L::ARGB;
    case F::Format_ABGR8888:
    case F::Format_XBGR8888:
        return L::ABGR;
    case F::Format_NV12:
        return L::NV12;
    case F::Format_NV21:
        return L::NV21;
    case F::Format_YUV420P:
        return L::I420;
    case F::Format_YV12:
        return L::YV12;
    case F::Format_YUYV:
        return L::YUYV;
    case F::Format_UYVY:
        return L::UYVY;
    default:
        return std::nullopt;
    }
}

// The frame as a picture, converted here (on the effect queue) from its mapped planes. Layouts
// cameras rarely deliver go through Qt's own conversion.
Picture pictureOf(QVideoFrame frame) {
    const auto layout = layoutOf(frame.pixelFormat());
    if (!layout) {
        auto image = std::make_shared<QImage>(frame.toImage().convertToFormat(QImage::Format_ARGB32));
        return Picture::wrap(image->constBits(), image->bytesPerLine(), image->width(), image->height(),
                             image);
    }
    if (!frame.map(QVideoFrame::ReadOnly))
        return {};
    CameraFrame planes;
    planes.layout = *layout;
    planes.width = frame.width();
    planes.height = frame.height();
    const auto format = frame.surfaceFormat();
    planes.matrix = format.colorSpace() == QVideoFrameFormat::ColorSpace_BT709 ? CameraFrame::Matrix::bt709
                    : format.colorSpace() == QVideoFrameFormat::ColorSpace_BT2020
                        ? CameraFrame::Matrix::bt2020
                        : CameraFrame::Matrix::bt601;
    planes.fullRange = format.colorRange() == QVideoFrameFormat::ColorRange_Full;
    for (int i = 0; i < std::min(frame.planeCount(), 3); ++i) {
        planes.planes[size_t(i)] = frame.bits(i);
        planes.strides[size_t(i)] = frame.bytesPerLine(i);
    }
    Picture picture = planes.toSquarePicture(); // the rest of a wide frame is never shown
    frame.unmap();
    return picture;
}

QImage imageOf(const Picture& picture) {
    return QImage(
        picture.bits(), picture.width(), picture.height(), picture.stride(), QImage::Format_RGB32,
        [](void* holder) { delete static_cast<Picture*>(holder); }, new Picture(picture));
}

// The user's picture for the image background, decoded no larger than the effect needs (the
// orientation the file records applied). Null when it is missing or unreadable.
Picture loadPicture(const QString& path) {
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    const int enough = 2 * EffectFrames::side;
    if (size.isValid() && std::min(size.width(), size.height()) > enough) {
        const double scale = double(enough) / std::min(size.width(), size.height());
        reader.setScaledSize(QSize(std::max(1, int(std::lround(size.width() * scale))),
                                   std::max(1, int(std::lround(size.height() * scale)))));
    }
    const QImage image = reader.read();
    if (image.isNull()) {
        if (QFileInfo::exists(path))
            qCWarning(lcBubble) << "The background picture cannot be read:" << reader.errorString();
        return {};
    }
    auto held = std::make_shared<QImage>(image.convertToFormat(QImage::Format_ARGB32));
    return Picture::wrap(held->constBits(), held->bytesPerLine(), held->width(), held->height(), held);
}

// ---- The camera through Qt Multimedia ----

// Frames pass only while the camera runs without error: the GStreamer backend may push frames of
// a test pattern otherwise. The gate lets the source's destructor wait out a frame in flight.
struct FrameGate {
    std::mutex lock;
    std::function<void(const QVideoFrame&)> onFrame; // guarded by lock; null once closed
    std::atomic<bool> live = false;
};

class QtCameraSource : public CameraFrameSource {
public:
    explicit QtCameraSource(std::optional<QString> id)
        : m_id(std::move(id))
        , m_gate(std::make_shared<FrameGate>()) {
        QObject::connect(
            &m_sink, &QVideoSink::videoFrameChanged, &m_sink,
            [gate = m_gate](const QVideoFrame& frame) {
                if (!gate->live || !frame.isValid())
                    return; // the end of a stream sends an invalid frame
                std::lock_guard lock(gate->lock);
                if (gate->onFrame)
                    gate->onFrame(frame);
            },
            Qt::DirectConnection);
        m_session.setVideoSink(&m_sink);
    }

    ~QtCameraSource() override {
        {
            std::lock_guard lock(m_gate->lock);
            m_gate->onFrame = nullptr;
            m_gate->live = false;
        }
        if (m_camera)
            m_camera->stop();
        m_session.setCamera(nullptr);
    }

    Result<void> start() override {
        const QList<QCameraDevice> devices = QMediaDevices::videoInputs();
        if (devices.isEmpty())
            return fail(bubbleError(1, QStringLiteral("This computer has no camera connected.")));
        QCameraDevice device = QMediaDevices::defaultVideoInput();
        if (m_id) {
            for (const QCameraDevice& d : devices)
                if (QString::fromUtf8(d.id()) == *m_id)
                    device = d;
        }
        if (device.isNull())
            device = devices.first();
        {
            std::lock_guard lock(m_gate->lock);
            m_gate->onFrame = onFrame;
        }
        return open(device);
    }

    bool use(const QString& id) override {
        for (const QCameraDevice& d : QMediaDevices::videoInputs())
            if (QString::fromUtf8(d.id()) == id) {
                const QCameraDevice before = m_device;
                if (!open(d))
                    return false;
                m_before = before; // until the new one runs
                return true;
            }
        return false;
    }

private:
    // The current camera failed: a switch to it is undone, anything else reported.
    void failed(const QString& text) {
        if (m_before && !m_active) {
            const QCameraDevice before = *std::exchange(m_before, std::nullopt);
            if (onSwitchFailed)
                onSwitchFailed(text);
            if (!open(before) && onFailure)
                onFailure(text, true);
            return;
        }
        if (onFailure)
            onFailure(text, m_active);
    }

    Result<void> open(const QCameraDevice& device) {
        auto camera = std::make_unique<QCamera>(device);
        if (camera->error() != QCamera::NoError)
            return fail(bubbleError(int(camera->error()), camera->errorString()));
        if (!camera->isAvailable())
            return fail(bubbleError(2, QStringLiteral("The camera could not be opened.")));
        m_gate->live = false;
        auto* raw = camera.get();
        QObject::connect(raw, &QCamera::activeChanged, raw, [this, raw](bool active) {
            m_gate->live = active && raw->error() == QCamera::NoError;
            if (m_gate->live && raw == m_camera.get()) {
                m_active = true;
                m_before.reset();
            }
        });
        // Reported from the event loop: the handler may replace this very camera.
        QObject::connect(
            raw, &QCamera::errorOccurred, raw,
            [this, raw](QCamera::Error error, const QString& text) {
                m_gate->live = false;
                qCWarning(lcBubble) << "The camera failed:" << error << text;
                if (raw == m_camera.get())
                    failed(text.isEmpty() ? QStringLiteral("The camera stopped working.") : text);
            },
            Qt::QueuedConnection);
        if (m_camera) {
            m_camera->stop();
            m_camera.release()->deleteLater();
        }
        m_session.setCamera(raw);
        m_camera = std::move(camera);
        m_device = device;
        m_active = false;
        // Starting the pipeline takes a moment: not inside show().
        QMetaObject::invokeMethod(raw, &QCamera::start, Qt::QueuedConnection);
        return {};
    }

    std::optional<QString> m_id;
    QCameraDevice m_device;                // the camera now opened
    std::optional<QCameraDevice> m_before; // the one before a switch, until the new one runs
    bool m_active = false;                 // the camera now opened has run
    std::shared_ptr<FrameGate> m_gate;
    QVideoSink m_sink;
    QMediaCaptureSession m_session;
    std::unique_ptr<QCamera> m_camera;
};

// The bubble's view, made through QML so that it carries its accessible name.
BubbleView* makeView() {
    QQmlComponent component(&Views::engine());
    component.setData(
        "import QtQuick\nimport TamselApp\n"
        "BubbleView { Accessible.role: Accessible.Graphic; Accessible.name: \"Camera bubble\" }\n",
        QUrl());
    QObject* made = component.create();
    if (auto* view = qobject_cast<BubbleView*>(made))
        return view;
    qCWarning(lcBubble) << "The bubble's view could not be made:" << component.errorString();
    delete made;
    return new BubbleView;
}

QPainterPath shapePath(const QRectF& rect, double radius) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

// The window's shape as a mask, so that the corners are no part of the window at all: without a
// compositing manager a translucent corner would show black in a screen grab.
QRegion maskFor(int width, int height, double radius) {
    QBitmap bitmap(width, height);
    bitmap.fill(Qt::color0);
    QPainter painter(&bitmap);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::color1);
    painter.drawPath(shapePath(QRectF(0, 0, width, height), radius));
    painter.end();
    return QRegion(bitmap);
}

} // namespace

// ---- BubbleView ----

BubbleView::BubbleView(QQuickItem* parent)
    : QQuickPaintedItem(parent) {
    setAcceptedMouseButtons(Qt::LeftButton);
    setAntialiasing(true);
}

void BubbleView::fit(int width, BubbleShape shape) {
    m_radius = shape.cornerRadius(width);
    setSize(QSizeF(width, shape.height(width)));
    update();
}

void BubbleView::showEffect(bool on) {
    m_effectOn = on;
    m_picture = QImage();
    update();
}

void BubbleView::setPicture(const QImage& picture) {
    m_picture = picture;
    update();
}

void BubbleView::paint(QPainter* painter) {
    const QRectF bounds = boundingRect();
    if (bounds.isEmpty())
        return;
    if (m_shapeBounds != bounds || m_shapeRadius != m_radius) {
        // The shapes change only with the size: made once, not for each of 30 pictures a second.
        m_shapeBounds = bounds;
        m_shapeRadius = m_radius;
        m_shape = shapePath(bounds, m_radius);
        // The ring reaches a point past the edge, so the window's (unsmoothed) mask always cuts
        // through solid ring: no half-transparent pixel at the rim.
        const QPainterPath outer = shapePath(bounds.adjusted(-1, -1, 1, 1), m_radius + 1);
        const QPainterPath inner = shapePath(bounds.adjusted(ringWidth, ringWidth, -ringWidth, -ringWidth),
                                             std::max(0.0, m_radius - ringWidth));
        m_ring = outer.subtracted(inner);
        m_inside = maskFor(int(bounds.width()), int(bounds.height()), m_radius);
    }
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    if (m_picture.isNull()) {
        painter->fillPath(m_shape, backdropColour);
    } else {
        // Aspect fill: the picture's middle part with the view's proportions; the picture is made
        // at the size shown, so this is a plain copy but for a moment after a resize. Its edge is
        // under the solid ring: clipped to the window's mask (whole pixels) it looks the same as
        // clipped to the smooth shape, and that is the toolkit's fast path.
        const double scale =
            std::max(bounds.width() / m_picture.width(), bounds.height() / m_picture.height());
        const QSizeF shown(bounds.width() / scale, bounds.height() / scale);
        const QRectF source(
            QPointF((m_picture.width() - shown.width()) / 2, (m_picture.height() - shown.height()) / 2),
            shown);
        painter->save();
        painter->setClipRegion(m_inside);
        painter->drawImage(bounds, m_picture, source);
        painter->restore();
    }
    painter->fillPath(m_ring, ringColour);
}

void BubbleView::mousePressEvent(QMouseEvent* event) {
    // Native Wayland places windows itself: the desktop drags the bubble there.
    QWindow* w = window();
    auto* panel = qobject_cast<FloatingPanel*>(w);
    if (w && !(panel && panel->beginSystemMove()))
        m_grab = event->globalPosition() - QPointF(w->position());
    event->accept();
}

void BubbleView::mouseMoveEvent(QMouseEvent* event) {
    if (m_grab && window())
        window()->setPosition((event->globalPosition() - *m_grab).toPoint());
    event->accept();
}

void BubbleView::mouseReleaseEvent(QMouseEvent* event) {
    m_grab.reset();
    event->accept();
}

void BubbleView::mouseDoubleClickEvent(QMouseEvent* event) {
    m_grab.reset();
    event->accept();
    if (onDoubleClick)
        onDoubleClick();
}

// ---- CameraBubble ----

// The processor frames go to, shared between the GUI thread (which replaces it) and the thread
// that delivers frames.
struct CameraBubble::Router {
    std::mutex lock;
    std::shared_ptr<EffectFrames> frames; // guarded by lock

    void set(std::shared_ptr<EffectFrames> next) {
        std::shared_ptr<EffectFrames> old;
        {
            std::lock_guard guard(lock);
            old = std::exchange(frames, std::move(next));
        }
        // `old` ends here, outside the lock: that waits for the frame it may be rendering.
    }

    void deliver(const QVideoFrame& frame) {
        if (!frame.isValid())
            return;
        std::shared_ptr<EffectFrames> current;
        {
            std::lock_guard guard(lock);
            current = frames;
        }
        if (current)
            current->deliver([frame] { return pictureOf(frame); });
    }
};

CameraBubble::CameraBubble(QObject* parent)
    : QObject(parent)
    , m_sourceFactory([](const std::optional<QString>& id) { return std::make_unique<QtCameraSource>(id); })
    , m_makeEffect(&CameraEffect::create) {
    const QSettings s = settings();
    if (s.contains(QStringLiteral("camera")))
        m_cameraID = s.value(QStringLiteral("camera")).toString();
    m_size = CircleSize::fromRawValue(s.value(QStringLiteral("circleSize")).toString())
                 .value_or(CircleSize::medium);
    m_shape = BubbleShape::fromRawValue(s.value(QStringLiteral("circleShape")).toString())
                  .value_or(BubbleShape::circle);
    m_background = CameraBackground::fromRawValue(s.value(QStringLiteral("cameraBackground")).toString())
                       .value_or(CameraBackground::none);
}

CameraBubble::~CameraBubble() {
    // The camera stops here, not from the event loop: near the program's end the loop may never
    // run again, and a stop left in its queue would run as the application object goes, while the
    // camera's thread waits to post it a frame.
    std::unique_ptr<CameraFrameSource> source = std::move(m_source);
    hide();
    source.reset();
}

QList<QCameraDevice> CameraBubble::cameras() {
    return QMediaDevices::videoInputs();
}

QString CameraBubble::picturePath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/app.tamsel.Tamsel/camera-background");
}

Result<void> CameraBubble::show() {
    if (m_panel) {
        m_panel->orderFrontRegardless();
        return {};
    }
    std::unique_ptr<CameraFrameSource> source = m_sourceFactory(m_cameraID);
    auto router = std::make_shared<Router>();
    source->onFrame = [router](const QVideoFrame& frame) { router->deliver(frame); };
    QPointer<CameraBubble> watched(this);
    source->onFailure = [watched](const QString& description, bool wasRunning) {
        if (watched)
            emit watched->cameraFailed(description, wasRunning);
    };
    source->onSwitchFailed = [watched](const QString& description) {
        if (!watched)
            return;
        watched->setCameraID(watched->m_cameraBefore);
        emit watched->switchFailed(description);
    };
    if (auto started = source->start(); !started)
        return fail(started.error());

    const int width = m_size.width();
    const int height = m_shape.height(width);
    auto* panel = new FloatingPanel(FloatingPanel::CameraBubbleLevel);
    panel->setTitle(QStringLiteral("Camera bubble"));
    BubbleView* view = makeView();
    FirstClickHost::host(panel, view);
    // On a screen of another pixel ratio the pictures are made for its pixels.
    QObject::connect(panel, &QWindow::screenChanged, this, [this] {
        if (m_frames)
            m_frames->setSide(pictureSide());
    });
    QPointer<CameraBubble> self(this);
    view->onDoubleClick = [self] {
        if (self && self->onDoubleClick)
            self->onDoubleClick();
    };
    m_panel = panel;
    m_view = view;
    m_source = std::move(source);
    m_router = std::move(router);
    layOut(width, height);

    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area =
        screen ? screen->availableGeometry() : QRect(0, 0, width + 2 * margin, height + 2 * margin);
    panel->setPosition(area.left() + margin, area.bottom() + 1 - margin - height);
    panel->orderFrontRegardless();
    applyBackground();
    return {};
}

void CameraBubble::hide() {
    m_frames = nullptr;
    if (m_router)
        m_router->set(nullptr);
    m_router.reset();
    ++m_generation;
    if (m_panel) {
        m_panel->orderOut();
        m_panel->deleteLater();
    }
    m_panel = nullptr;
    m_view = nullptr;
    if (m_source) {
        // Stopping the camera's pipeline takes a moment: after hide() has returned.
        QTimer::singleShot(
            0, qApp,
            [source = std::shared_ptr<CameraFrameSource>(std::move(m_source))]() mutable { source.reset(); });
    }
}

bool CameraBubble::isShown() const {
    return m_panel != nullptr;
}

void CameraBubble::layOut(int width, int height) {
    if (!m_panel || !m_view)
        return;
    m_panel->resize(width, height);
    m_panel->setMask(maskFor(width, height, m_shape.cornerRadius(width)));
    m_view->fit(width, m_shape);
    if (m_frames)
        m_frames->setSide(pictureSide());
}

int CameraBubble::pictureSide() const {
    // Aspect fill shows the square as wide as the bubble's longer side, in the screen's pixels.
    const int width = m_size.width();
    const double longer = std::max(width, m_shape.height(width));
    const double ratio = m_panel ? m_panel->devicePixelRatio() : 1.0;
    return int(std::ceil(longer * ratio));
}

void CameraBubble::resize() {
    if (!m_panel)
        return;
    const int width = m_size.width();
    const int height = m_shape.height(width);
    const QPointF centre = QRectF(m_panel->geometry()).center();
    m_panel->setPosition(QPointF(centre.x() - width / 2.0, centre.y() - height / 2.0).toPoint());
    layOut(width, height);
}

void CameraBubble::move(quint32 display) {
    if (!m_panel)
        return;
    const QList<QScreen*> screens = QGuiApplication::screens();
    const auto found = std::find_if(screens.begin(), screens.end(), [display](const QScreen* s) {
        return ScreenPicker::displayID(s) == display;
    });
    if (found == screens.end())
        return;
    const QRect frame = m_panel->geometry();
    if ((*found)->geometry().contains(frame.center()))
        return;
    const QRect area = (*found)->availableGeometry();
    m_panel->setPosition(area.left() + margin, area.bottom() + 1 - margin - frame.height());
}

void CameraBubble::use(const QString& id) {
    m_cameraBefore = m_cameraID;
    setCameraID(id);
    if (m_source && m_source->use(id) && m_view)
        m_view->showEffect(m_background != CameraBackground::none);
}

void CameraBubble::setCameraID(const std::optional<QString>& id) {
    m_cameraID = id;
    QSettings s = settings();
    if (id)
        s.setValue(QStringLiteral("camera"), *id);
    else
        s.remove(QStringLiteral("camera"));
}

void CameraBubble::setBackground(CameraBackground background) {
    m_background = background;
    settings().setValue(QStringLiteral("cameraBackground"), background.rawValue());
    applyBackground();
}

void CameraBubble::applyBackground() {
    if (!m_router || !m_view)
        return;
    // Pictures of the look this replaces never reach the view from here on.
    m_view->showEffect(m_background != CameraBackground::none);
    EffectFrames::PictureSource picture;
    if (m_background == CameraBackground::image)
        picture = [path = picturePath()] { return loadPicture(path); };
    if (m_frames) {
        m_look = m_frames->setLook(m_background, std::move(picture));
        return;
    }
    // The processor lives while the bubble shows: one effect thread, its model loaded once.
    auto frames = std::make_shared<EffectFrames>(m_background, std::move(picture), m_makeEffect);
    frames->setSide(pictureSide());
    m_look = 1;
    QPointer<CameraBubble> self(this);
    const quint64 generation = m_generation;
    frames->onImage = [self, generation](Picture image, quint64 look) {
        QMetaObject::invokeMethod(
            qApp,
            [self, generation, look, image = std::move(image)] {
                if (!self || self->m_generation != generation || self->m_look != look || !self->m_view)
                    return; // a late picture of a look or a showing that was replaced
                self->m_view->setPicture(imageOf(image));
                emit self->pictureShown();
            },
            Qt::QueuedConnection);
    };
    frames->onEffectFailed = [self, generation](const QString& why) {
        QMetaObject::invokeMethod(
            qApp,
            [self, generation, why] {
                if (self && self->m_generation == generation)
                    emit self->effectFailed(why);
            },
            Qt::QueuedConnection);
    };
    m_frames = frames.get();
    m_router->set(std::move(frames));
}

namespace {

// What the worker found in a chosen file: its bytes when they are a picture that can be shown.
struct CheckedPicture {
    bool usable = false;
    QByteArray bytes;
};

// Reads the file and checks that its bytes decode (decoding a big photograph takes half a second:
// never on the GUI thread). Any thread.
CheckedPicture checkPicture(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return {};
    QBuffer buffer(&bytes);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (size.isValid() && size.width() > 64 && size.height() > 64)
        reader.setScaledSize(size.scaled(64, 64, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
    if (reader.read().isNull())
        return {};
    return {true, bytes};
}

} // namespace

namespace {

struct PictureFormat {
    const char* format; // as QImageReader names it
    const char* label;
    const char* patterns;
};

// The formats offered for the background picture, those of them this computer reads (WebP and
// TIFF need Qt's image-format plugins); JPEG and PNG always.
QList<PictureFormat> readableFormats() {
    static constexpr PictureFormat offered[] = {
        {"jpeg", "JPEG", "*.jpg *.jpeg"}, {"png", "PNG", "*.png"}, {"webp", "WebP", "*.webp"},
        {"tiff", "TIFF", "*.tif *.tiff"}, {"gif", "GIF", "*.gif"}, {"bmp", "BMP", "*.bmp"}};
    const QList<QByteArray> supported = QImageReader::supportedImageFormats();
    QList<PictureFormat> readable;
    for (const PictureFormat& f : offered)
        if (supported.contains(QByteArray(f.format)))
            readable.append(f);
    return readable;
}

} // namespace

QString CameraBubble::pictureFormats() {
    QStringList labels;
    for (const PictureFormat& f : readableFormats())
        labels.append(QString::fromLatin1(f.label));
    if (labels.size() < 2)
        return labels.join(QString());
    const QString last = labels.takeLast();
    return labels.join(QStringLiteral(", ")) + QStringLiteral(" or ") + last;
}

QString CameraBubble::pictureFilter() {
    QStringList patterns;
    for (const PictureFormat& f : readableFormats())
        patterns.append(QString::fromLatin1(f.patterns));
    return QStringLiteral("Images (%1)").arg(patterns.join(u' '));
}

QCoro::Task<tl::expected<void, CameraBubble::PictureFailure>> CameraBubble::usePicture(QString path) {
    const PictureFailure unusable{QStringLiteral("That picture can't be used"),
                                  QStringLiteral("Choose a %1 image.").arg(pictureFormats())};
    QPromise<CheckedPicture> promise;
    QFuture<CheckedPicture> checking = promise.future();
    std::thread([promise = std::move(promise), path]() mutable {
        promise.start();
        promise.addResult(checkPicture(path));
        promise.finish();
    }).detach();
    QPointer<CameraBubble> self(this);
    const CheckedPicture checked = co_await checking;
    if (!self)
        co_return tl::unexpected(unusable);
    if (!checked.usable)
        co_return tl::unexpected(unusable);

    const QString target = picturePath();
    if (!QDir().mkpath(QFileInfo(target).absolutePath()))
        co_return tl::unexpected(PictureFailure{
            QStringLiteral("Couldn't save the picture"),
            QStringLiteral("The folder %1 cannot be made.").arg(QFileInfo(target).absolutePath())});
    QSaveFile save(target);
    if (!save.open(QIODevice::WriteOnly) || save.write(checked.bytes) != checked.bytes.size() ||
        !save.commit())
        co_return tl::unexpected(
            PictureFailure{QStringLiteral("Couldn't save the picture"), save.errorString()});
    setBackground(CameraBackground::image); // applies it again even when it already was image
    co_return tl::expected<void, PictureFailure>{};
}

FloatingPanel* CameraBubble::panel() const {
    return m_panel;
}

BubbleView* CameraBubble::view() const {
    return m_view;
}

void CameraBubble::setSourceFactory(SourceFactory factory) {
    m_sourceFactory = std::move(factory);
}

void CameraBubble::setEffectFactory(EffectFrames::MakeEffect factory) {
    m_makeEffect = std::move(factory);
}

} // namespace tamsel
