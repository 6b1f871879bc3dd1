#pragma once

// The camera bubble: the user's camera in a small round (or rounded, or portrait) floating panel
// that stays above other windows, can be dragged anywhere and is recorded with the screen. It can
// put a blur, a gradient or the user's picture behind the person (kit/camera).

#include "camera/camera_background.h"
#include "camera/effect_frames.h"
#include "media/error.h"

#include <QCameraDevice>
#include <QCoroTask>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPainterPath>
#include <QPointF>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QRegion>
#include <QString>
#include <QVideoFrame>
#include <QtQml/qqmlregistration.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>

namespace tamsel {

class FloatingPanel;

// The bubble's size: its width in points. Stored in the settings as its raw value.
class CircleSize {
public:
    enum Value { small, medium, large };
    constexpr CircleSize(Value v)
        : m_value(v) {}
    // None for anything but "small", "medium" and "large".
    static std::optional<CircleSize> fromRawValue(const QString& raw);
    static std::array<CircleSize, 3> allCases() { return {small, medium, large}; }
    QString rawValue() const;
    // 120, 180 or 260.
    int width() const;
    // small → medium → large → small.
    CircleSize next() const;
    constexpr operator Value() const { return m_value; }

private:
    Value m_value;
};

// The bubble's shape. Stored in the settings as its raw value.
class BubbleShape {
public:
    enum Value { circle, rounded, portrait };
    constexpr BubbleShape(Value v)
        : m_value(v) {}
    // None for anything but "circle", "rounded" and "portrait".
    static std::optional<BubbleShape> fromRawValue(const QString& raw);
    static std::array<BubbleShape, 3> allCases() { return {circle, rounded, portrait}; }
    QString rawValue() const;
    // The height for `width`: width × 4 ÷ 3 for portrait, else the width.
    int height(int width) const;
    // The corner radius for `width`: width × 0.5 (a full circle), × 0.14 or × 0.1.
    double cornerRadius(int width) const;
    // circle → rounded → portrait → circle.
    BubbleShape next() const;
    constexpr operator Value() const { return m_value; }

private:
    Value m_value;
};

// Where the bubble's camera frames come from: the camera itself, or in tests a stand-in (there is
// no camera on the machines that run them). Owned by the bubble from show() to hide().
class CameraFrameSource {
public:
    virtual ~CameraFrameSource() = default;
    // Opens the camera and starts its frames (they may begin a little later). Fails with the error
    // the bubble's show() reports. GUI thread.
    virtual Result<void> start() = 0;
    // Switches to the camera `id` while running. False, with the current camera still running,
    // when that camera is gone or cannot be opened. A camera that fails once switched to (busy,
    // broken) is given up for the one before, which runs again, and onSwitchFailed says why.
    // GUI thread.
    virtual bool use(const QString& id) = 0;
    // Set by the bubble before start(): called with each usable frame, on any thread. It only
    // hands the frame over.
    std::function<void(const QVideoFrame&)> onFrame;
    // Set by the bubble before start(): the camera failed after start() (busy, unplugged, broken),
    // with the error's description and whether it had been running; no frames come after it.
    // GUI thread.
    std::function<void(const QString& description, bool wasRunning)> onFailure;
    // Set by the bubble before start(): a camera switched to failed, and the one before runs again.
    // GUI thread.
    std::function<void(const QString& description)> onSwitchFailed;
};

// The bubble's content: the latest picture, filling the bubble (aspect fill), clipped to its shape,
// on the dark backdrop (10, 11, 13), with a ring 4 points wide in (217, 43, 20) over the edge. A
// double click calls onDoubleClick; a press and drag moves the bubble's window. GUI thread.
class BubbleView : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
public:
    explicit BubbleView(QQuickItem* parent = nullptr);

    // Lays the view out for a bubble `width` wide in `shape` (the corner radius follows).
    void fit(int width, BubbleShape shape);
    // Empties the picture: the dark backdrop shows until the next one. `on` says whether an effect
    // now makes the pictures (the look is the same either way).
    void showEffect(bool on);
    void setPicture(const QImage& picture);
    QImage picture() const { return m_picture; }
    bool effectOn() const { return m_effectOn; }
    double cornerRadius() const { return m_radius; }

    std::function<void()> onDoubleClick;

    void paint(QPainter* painter) override;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    QImage m_picture;
    double m_radius = 0;
    // The shapes painted, for the bounds and radius they were made for.
    QRectF m_shapeBounds;
    double m_shapeRadius = -1;
    QPainterPath m_shape;
    QPainterPath m_ring;
    QRegion m_inside; // the shape in whole pixels, as the window's mask

    bool m_effectOn = false;
    std::optional<QPointF> m_grab; // where the pointer holds the window, while dragging
};

// The camera bubble. Owned by the application controller for the program's whole life; GUI thread.
// Reads its settings ("camera", "circleSize", "circleShape", "cameraBackground") when made.
class CameraBubble : public QObject {
    Q_OBJECT
public:
    using SourceFactory =
        std::function<std::unique_ptr<CameraFrameSource>(const std::optional<QString>& cameraID)>;

    explicit CameraBubble(QObject* parent = nullptr);
    ~CameraBubble() override;

    // The cameras of this computer, in the system's order.
    static QList<QCameraDevice> cameras();
    // The file of the user's background picture: app.tamsel.Tamsel/camera-background in the
    // user's data folder ($XDG_DATA_HOME, default ~/.local/share).
    static QString picturePath();

    // Shows the bubble with the chosen camera (or the system's default when that one is gone) 32
    // points in from the main screen's lower-left corner, and starts the camera. Already shown:
    // brings it to the front. Fails with "This computer has no camera connected." when there is no
    // camera, or with the camera's own error, and then keeps nothing.
    Result<void> show();
    // Takes the bubble off the screen and stops the camera (a moment later, not waiting for it).
    void hide();
    bool isShown() const;
    // Applies the current size and shape to the shown bubble, keeping its centre.
    void resize();
    // Moves the shown bubble 32 points in from the lower-left corner of the display `display` (its
    // RandR output id), unless its centre is on that display already, or there is no such display.
    void move(quint32 display);
    // Chooses the camera `id` (saved) and switches the running camera to it; a camera that is gone
    // or cannot be opened leaves the current one running, and one that fails once switched to is
    // given up for the one before (the choice goes back to it, and switchFailed says why).
    void use(const QString& id);

    CircleSize size() const { return m_size; }
    void setSize(CircleSize size) { m_size = size; }
    BubbleShape shape() const { return m_shape; }
    void setShape(BubbleShape shape) { m_shape = shape; }
    std::optional<QString> cameraID() const { return m_cameraID; }
    // Saved at once; absent means the system's default camera.
    void setCameraID(const std::optional<QString>& id);
    CameraBackground background() const { return m_background; }
    // Saved and applied at once: a picture from the effect it replaces never shows.
    void setBackground(CameraBackground background);

    // Why a chosen picture was refused: the alert's title and its sentence.
    struct PictureFailure {
        QString title;
        QString message;
    };
    // The picture formats offered for the background that this computer reads, as the refusal
    // names them ("JPEG, PNG, WebP, TIFF, GIF or BMP"), and as the file chooser's filter.
    static QString pictureFormats();
    static QString pictureFilter();
    // Keeps the picture file at `path` as the background picture (its bytes, unchanged, written
    // atomically to picturePath()) and switches the background to image. The file is read and
    // checked off the GUI thread. A file that cannot be read or is no image fails with "That
    // picture can't be used" / "Choose a " + pictureFormats() + " image."; a picture that
    // cannot be saved with "Couldn't save the picture" and the error's description. Either way
    // the background stays as it was.
    QCoro::Task<tl::expected<void, PictureFailure>> usePicture(QString path);

    // Called on a double click on the bubble.
    std::function<void()> onDoubleClick;

    // The bubble's window and content while shown, else null.
    FloatingPanel* panel() const;
    BubbleView* view() const;

    // Replaces how the bubble gets its frames (tests: synthetic frames or a media file). The
    // default opens the camera with Qt Multimedia.
    void setSourceFactory(SourceFactory factory);
    // Replaces how the effect and its model are made (tests: a model that fails to load).
    void setEffectFactory(EffectFrames::MakeEffect factory);

signals:
    // The view got a new picture. For tests and the benchmark.
    void pictureShown();
    // The background effect cannot run (its model did not load): said once per showing, with the
    // reason; the bubble shows the plain picture instead.
    void effectFailed(const QString& description);
    // The camera failed after show() (busy, unplugged, broken): the bubble is empty until hidden.
    // `wasRunning` tells a camera that stopped from one that never started.
    void cameraFailed(const QString& description, bool wasRunning);
    // A camera switched to with use() failed; the one before runs again.
    void switchFailed(const QString& description);

private:
    struct Router;
    void applyBackground();
    void layOut(int width, int height);
    // The side of the pictures the effect makes: the bubble's size on the screen.
    int pictureSide() const;

    CircleSize m_size = CircleSize::medium;
    BubbleShape m_shape = BubbleShape::circle;
    std::optional<QString> m_cameraID;
    std::optional<QString> m_cameraBefore; // the choice before the last use(), for a failed switch
    CameraBackground m_background = CameraBackground::none;
    SourceFactory m_sourceFactory;

    QPointer<FloatingPanel> m_panel;
    QPointer<BubbleView> m_view;
    std::unique_ptr<CameraFrameSource> m_source;
    EffectFrames::MakeEffect m_makeEffect;
    std::shared_ptr<Router> m_router; // the effect processor, shared with the frame thread
    EffectFrames* m_frames = nullptr; // the router's processor while shown
    quint64 m_generation = 0;         // of the current showing; pictures of older ones are dropped
    quint64 m_look = 0;               // the processor's latest look; pictures of older ones are dropped
};

} // namespace tamsel
