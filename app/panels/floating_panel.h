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
    // ordinary windows. X11 has no levels: every panel is a managed window in the window manager's
    // "above" layer (_NET_WM_STATE_ABOVE), and the order among them is kept by raising our
    // visible windows in the order of their levels whenever one of them comes forward.
    enum Level : int {
        DrawingOverlayLevel = 25,
        CameraBubbleLevel = 26,
        ControlBarLevel = 27,
        SpeakerNotesLevel = 27,
        ToolTipLevel = 28, // the control bar's tips, above the bar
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

    // Lets every pointer event through to the windows below (the drawing overlay without the pen):
    // an empty input shape, on the window and on the window manager's frame around it. (On
    // XWayland every panel that takes no keys is unmanaged, override-redirect: the compositor puts
    // it where we ask and above every managed window.)
    void setTransparentForInput(bool transparent);
    bool transparentForInput() const;

    // Shows the panel (de-iconified) and brings it to the front without activating the
    // application, then raises our other visible windows of a higher level, so that the levels
    // stay in order (among equal levels the one brought forward last is on top). GUI thread.
    void orderFrontRegardless();
    // The same for a window of ours that is no panel (the speaker notes): from now on it keeps its
    // place among the panels at `level`. The window must be shown. GUI thread.
    static void orderFront(QWindow* window, int level);
    // Raises our visible windows of `level` and above again, in the order of their levels.
    static void restack(int level);

    // Puts the X window `window` on every desktop and out of the task bar and pager: for the
    // window manager to read when it maps the window, and again on a shown one (a window manager
    // forgets the desktop of a window it unmapped). Nothing off X11. GUI thread.
    static void markSticky(WId window);

    // The top-level ancestor of the X window `window`: the window manager's frame around it, or
    // the window itself when nothing manages it. 0 off X11.
    static quint32 topLevelOf(WId window);

    // Takes the panel off the screen; it can be shown again.
    void orderOut();

    // Starts a drag of the panel by the desktop, for the pointer button held now: true on native
    // Wayland, where a window cannot place itself; false elsewhere, where the caller moves the
    // panel itself. GUI thread.
    Q_INVOKABLE bool beginSystemMove();

signals:
    // The panel went away by other means than orderOut(): closed by the window manager (its close
    // button, Alt+F4) or a key, hidden, or iconified.
    void dismissed();

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void applyFlags();
    void passInputThroughFrame();

    int m_level;
    bool m_takesKeys = false;
    bool m_transparent = false;
    bool m_orderingOut = false;
    bool m_restackWhenShown = false;
};

} // namespace tamsel
