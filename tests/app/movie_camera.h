#pragma once

// A movie file standing in for the camera (there is no camera on the machines that run the tests
// and the benchmark): QMediaPlayer decodes it with the GStreamer backend, looping, and each frame
// goes to the bubble from the decoding thread, as a camera's frames would.

#include "camera/camera_bubble.h"

#include <QMediaPlayer>
#include <QUrl>
#include <QVideoSink>

namespace tamsel::test {

class MovieCamera : public CameraFrameSource {
public:
    explicit MovieCamera(const QString& path) {
        m_player.setSource(QUrl::fromLocalFile(path));
        m_player.setLoops(QMediaPlayer::Infinite);
        m_player.setVideoSink(&m_sink);
        QObject::connect(
            &m_sink, &QVideoSink::videoFrameChanged, &m_sink,
            [this](const QVideoFrame& frame) {
                if (frame.isValid() && onFrame)
                    onFrame(frame);
            },
            Qt::DirectConnection);
    }
    ~MovieCamera() override {
        QObject::disconnect(&m_sink, nullptr, nullptr, nullptr);
        m_player.stop();
    }
    Result<void> start() override {
        m_player.play();
        return {};
    }
    bool use(const QString&) override { return false; }

private:
    QMediaPlayer m_player;
    QVideoSink m_sink;
};

} // namespace tamsel::test
