#pragma once

#include <QList>
#include <QRect>
#include <QString>

#include <memory>
#include <variant>

namespace tamsel {

namespace portal {
class PipeWireStream;
}

// The X client whose windows are this application's own: the resource-id base and mask of the
// GUI's X connection (every id that client creates carries the base under the mask). A mask of 0
// means no client is ours. A plain value.
struct OwnClient {
    quint32 resourceBase = 0;
    quint32 resourceMask = 0;

    // True when the X id `xid` was made by this client.
    bool owns(quint32 xid) const { return resourceMask != 0 && (xid & ~resourceMask) == resourceBase; }
};

// A monitor that can be recorded: its RandR output id, its name ("HDMI-1") and where it sits on
// the root window, in pixels (one point is one pixel on X11).
struct CaptureDisplay {
    quint32 displayID = 0;
    QString name;
    QRect frame;
    bool primary = false;

    friend bool operator==(const CaptureDisplay&, const CaptureDisplay&) = default;
};

// A managed top-level window that can be recorded: its X window id, its frame on the root window
// when listed, the owning application (WM_CLASS class, else the process name), its title and
// process id (0 when unknown).
struct CaptureWindow {
    quint32 windowID = 0;
    QRect frame;
    QString application;
    QString title;
    qint64 pid = 0;

    friend bool operator==(const CaptureWindow&, const CaptureWindow&) = default;
};

// What is recorded: a whole display or a single window. A plain value.
class CaptureSource {
public:
    // An empty display (id 0), for containers.
    CaptureSource() = default;
    CaptureSource(CaptureDisplay display)
        : m_value(std::move(display)) {}
    CaptureSource(CaptureWindow window)
        : m_value(std::move(window)) {}

    bool isDisplay() const { return std::holds_alternative<CaptureDisplay>(m_value); }
    // The payload of the matching case, or null.
    const CaptureDisplay* display() const { return std::get_if<CaptureDisplay>(&m_value); }
    const CaptureWindow* window() const { return std::get_if<CaptureWindow>(&m_value); }
    // The display's RandR output id or the window's X id.
    quint32 id() const { return isDisplay() ? display()->displayID : window()->windowID; }
    // The source's kind as the service knows it: "monitor" or "window".
    QString surface() const { return isDisplay() ? QStringLiteral("monitor") : QStringLiteral("window"); }
    // The frame recorded in the source when it was listed.
    QRect frame() const { return isDisplay() ? display()->frame : window()->frame; }

    friend bool operator==(const CaptureSource&, const CaptureSource&) = default;

private:
    std::variant<CaptureDisplay, CaptureWindow> m_value;
};

// Everything that can be recorded, in the X server's order.
struct CaptureSources {
    QList<CaptureDisplay> displays;
    QList<CaptureWindow> windows;
};

// What a capture stream records, as built by ScreenCapture::filter: the source, the client whose
// windows a display recording hides, and those of its windows that stay visible. A plain value.
struct CaptureFilter {
    CaptureSource source;
    OwnClient own;
    // Our windows that stay visible in a display recording, the ones that existed when the filter
    // was built, in the order asked for. Empty for a window source.
    QList<quint32> excepted;
    // The desktop portal's cast of the source (its PipeWire stream, open and holding the portal's
    // session), on the portal backend; null on X11. One capture stream runs it, once.
    std::shared_ptr<portal::PipeWireStream> cast = {};
};

} // namespace tamsel
