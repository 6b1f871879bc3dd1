#pragma once

// A screen-cast producer of our own on the PipeWire of this process's environment (the Wayland
// test world's once it was entered): a video output node sending B G R X pictures in MemFd
// buffers and, when the consumer asks for it, the cursor as metadata (SPA_META_Cursor), the way
// GNOME's and KDE's portals cast in their metadata cursor mode. The portal of the test world
// (wlroots) offers no such mode; this stands in for those desktops. Every buffer is sent when the
// test says, so a test decides what each carries.

#include <QPoint>
#include <QSize>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace tamsel::test {

class PipeWireProducer {
public:
    // A cursor image: `size` pixels of one premultiplied colour `argb` (0xAARRGGBB), written in
    // the SPA video format `format` (SPA_VIDEO_FORMAT_BGRA, RGBA, ...). An empty size sends an
    // invisible image.
    struct Image {
        QSize size;
        uint32_t argb = 0xff000000;
        uint32_t format = 0;
    };
    // The cursor's metadata of one buffer. id 0: no cursor on the screen. Without an image the
    // buffer carries none (the consumer keeps the last).
    struct Cursor {
        uint32_t id = 1;
        QPoint position;
        QPoint hotspot;
        std::optional<Image> image;
    };
    // What a buffer carries besides the cursor.
    enum class Picture { solid, none, corrupted };

    PipeWireProducer();
    // Disconnects.
    ~PipeWireProducer();
    PipeWireProducer(const PipeWireProducer&) = delete;
    PipeWireProducer& operator=(const PipeWireProducer&) = delete;

    // Connects and offers pictures of `size` (also the only size); waits up to 10 s until the
    // node has its id. False with failure() saying why.
    bool start(QSize size);
    QString failure() const { return m_failure; }
    // The node's id on the PipeWire server.
    uint32_t node() const;
    // Waits up to `ms` until a consumer is linked and buffers were made.
    bool waitForConsumer(int ms);
    // Whether the consumer agreed on cursor metadata, and the room it has. After waitForConsumer().
    int cursorRoom() const;

    // Sends one buffer: a picture all of `rgb` (0xRRGGBB), none (a buffer that only moves the
    // cursor) or one marked corrupted, and the cursor. False when no buffer is free or the
    // cursor's image does not fit. Any thread.
    bool send(Picture picture, uint32_t rgb, const Cursor& cursor);

    // A new connection to the PipeWire server (its socket), for a consumer: the caller owns it;
    // -1 when it cannot connect.
    static int connectToServer();

    struct State;

private:
    std::unique_ptr<State> m_state;
    QString m_failure;
};

} // namespace tamsel::test
