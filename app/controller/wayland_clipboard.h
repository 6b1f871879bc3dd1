#pragma once

// The Wayland desktop's clipboard, for an application whose windows run on XWayland: set through
// the compositor's data-control protocol (wlroots compositors, KWin), so that native applications
// paste the link whichever window has the focus. XWayland's own clipboard bridge passes a selection
// on only while an X11 window has the focus (wlroots), which our panels never take. Where the
// compositor offers no data-control (GNOME's mutter, which bridges the X11 clipboard always),
// connect() finds nothing and the X11 clipboard alone serves.

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

class QSocketNotifier;
struct wl_display;
struct wl_registry;
struct wl_seat;
struct zwlr_data_control_manager_v1;
struct zwlr_data_control_device_v1;
struct zwlr_data_control_source_v1;

namespace tamsel {

class WaylandClipboard : public QObject {
    Q_OBJECT
public:
    // A connection to the session's Wayland display (WAYLAND_DISPLAY) when it offers data-control;
    // null otherwise. GUI thread.
    static std::unique_ptr<WaylandClipboard> connect();
    ~WaylandClipboard() override;

    // Puts `text` on the clipboard; the compositor asks us for it whenever someone pastes, until
    // another client sets the clipboard.
    void setText(const QString& text);
    // Empties the clipboard when it still holds what setText() put there.
    void clearIf(const QString& text);
    // What we put on the clipboard and still own; empty when another client replaced it.
    QString text() const { return QString::fromUtf8(m_text); }

    // The protocol's callbacks (C linkage, through the listeners).
    void send(zwlr_data_control_source_v1* source, int fd);
    void cancelled(zwlr_data_control_source_v1* source);
    void finished();

private:
    WaylandClipboard() = default;
    void dispatch();
    void flush();

    wl_display* m_display = nullptr;
    wl_registry* m_registry = nullptr;
    wl_seat* m_seat = nullptr;
    zwlr_data_control_manager_v1* m_manager = nullptr;
    zwlr_data_control_device_v1* m_device = nullptr;
    zwlr_data_control_source_v1* m_source = nullptr;
    QSocketNotifier* m_notifier = nullptr;
    QByteArray m_text;
};

} // namespace tamsel
