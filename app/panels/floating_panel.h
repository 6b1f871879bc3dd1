#pragma once

// A borderless window that floats over other applications while the user prepares or makes a
// recording: the screen picker's overlays, the countdown, the control bar, the drawing overlay,
// the camera bubble. Frameless, always on top, on every desktop, kept out of the task bar.

#include <QQuickWindow>

#include <functional>

namespace tamsel {

class FloatingPanel : public QQuickWindow {
    Q_OBJECT
public:
    // Where a panel stands among our others (higher above lower); every panel stands above
    // ordinary windows. X11 has no levels: the order is kept by raising our panels in this order.
    enum Level : int {
        DrawingOverlayLevel = 25,
        CameraBubbleLevel = 26,
        ControlBarLevel = 27,
        SpeakerNotesLevel = 27,
        PickerLevel = 1000,
    };

    // A hidden panel of `level` that never takes keys, with a clear background. GUI thread.
    explicit FloatingPanel(int level, QWindow* parent = nullptr);
    ~FloatingPanel() override;

    int level() const { return m_level; }

    // Whether the panel may become the active window and so receive key presses. False: the
    // window manager never gives it the focus, and keys go to whichever window has it.
    bool takesKeys() const { return m_takesKeys; }
    void setTakesKeys(bool takes);

    // Called once per Escape press (the cancel shortcut here) while the panel has the focus;
    // Escape then goes no further. Without a handler Escape goes to the panel's content.
    std::function<void()> onEscape;

    // Lets every pointer event through to the windows below (the drawing overlay without the pen).
    // A window manager's frame would still catch them, so a panel that is ever transparent is left
    // unmanaged (override-redirect) from then on: call it before the panel first shows.
    void setTransparentForInput(bool transparent);
    bool transparentForInput() const;

    // Shows the panel and brings it to the front without activating the application, then raises
    // our other visible panels so that the levels stay in order (among equal levels the one
    // brought forward last is on top). GUI thread.
    void orderFrontRegardless();

    // Puts the X window `window` on every desktop and out of the task bar and pager, for the window
    // manager to read when it first maps the window: call it before that. Nothing off X11. GUI thread.
    static void markSticky(WId window);

    // Takes the panel off the screen; it can be shown again.
    void orderOut();

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void applyFlags();

    int m_level;
    bool m_takesKeys = false;
    bool m_transparent = false;
    bool m_unmanaged = false;
};

} // namespace tamsel
