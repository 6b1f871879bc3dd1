#pragma once

// A display recording's pictures as the recorder gets them: the capture of the whole first
// monitor with our own windows hidden except the ones named, converted back to RGB for checks.

#include "camera/camera_frame.h"
#include "capture/capture_stream.h"
#include "capture/screen_capture.h"
#include "controller/own_client.h"
#include "media/serial_executor.h"

#include <QCoroTask>
#include <QImage>
#include <QList>
#include <QTest>

#include <functional>
#include <mutex>

namespace tamsel::test {

inline QImage rgbOf(const VideoFrame& frame) {
    CameraFrame nv12;
    nv12.layout = CameraFrame::Layout::NV12;
    nv12.width = frame.width();
    nv12.height = frame.height();
    nv12.planes = {frame.y(), frame.uv(), nullptr};
    nv12.strides = {frame.yStride(), frame.uvStride(), 0};
    const Picture picture = nv12.toPicture();
    return QImage(picture.bits(), picture.width(), picture.height(), picture.stride(), QImage::Format_RGB32)
        .copy();
}

// Records the first monitor (1280 x 720) with `named` kept visible until `enough` answers true for
// the frames so far (checked on the GUI thread while its events run), or 20 s pass. The frames
// recorded, oldest first; empty when the capture could not start.
inline QList<QImage> recordFrames(const QList<quint32>& named,
                                  const std::function<bool(const QList<QImage>&)>& enough) {
    auto sources = ScreenCapture::sources(ownClient());
    if (!sources || sources->displays.isEmpty())
        return {};
    auto filter =
        QCoro::waitFor(ScreenCapture::filter(CaptureSource(sources->displays.first()), named, ownClient()));
    if (!filter)
        return {};
    SerialExecutor queue(QStringLiteral("test-writer"));
    std::mutex lock;
    QList<VideoFrame> got;
    CaptureStream stream(queue, [&](const VideoFrame& frame, MediaTime) {
        std::lock_guard l(lock);
        got.append(frame);
    });
    if (!stream.start(*filter, QSize(1280, 720)))
        return {};
    QList<QImage> frames;
    (void)QTest::qWaitFor(
        [&] {
            QList<VideoFrame> fresh;
            {
                std::lock_guard l(lock);
                fresh.swap(got);
            }
            for (const VideoFrame& f : fresh)
                frames.append(rgbOf(f));
            return !frames.isEmpty() && enough(frames);
        },
        20000);
    stream.stop();
    for (const VideoFrame& f : got)
        frames.append(rgbOf(f));
    return frames;
}

} // namespace tamsel::test
