#pragma once

// The recording tools: the control bar that floats near the bottom of the recorded screen while a
// recording runs (elapsed time, pause, restart, discard, stop, speaker notes, the camera bubble's
// size and shape and, for display recordings, the pen with its colours, widths, fading and
// "Clear", and the cursor spotlight), the drawing overlay, and the pen's hot key Alt+Shift+D.

#include "panels/floating_panel.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

class QScreen;

namespace tamsel {

class DrawingOverlay;
class Hotkey;

// What the control bar shows. Setters emit their signal only when the value changes. GUI thread.
class ToolsModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the recording tools")
    Q_PROPERTY(int elapsed READ elapsed WRITE setElapsed NOTIFY elapsedChanged)
    Q_PROPERTY(bool paused READ paused WRITE setPaused NOTIFY pausedChanged)
    Q_PROPERTY(bool canDraw READ canDraw WRITE setCanDraw NOTIFY canDrawChanged)
    Q_PROPERTY(bool hasCamera READ hasCamera WRITE setHasCamera NOTIFY hasCameraChanged)
    Q_PROPERTY(bool pen READ pen WRITE setPen NOTIFY penChanged)
    Q_PROPERTY(bool spot READ spot WRITE setSpot NOTIFY spotChanged)
    Q_PROPERTY(int color READ color WRITE setColor NOTIFY colorChanged)
    Q_PROPERTY(bool thick READ thick WRITE setThick NOTIFY thickChanged)
    Q_PROPERTY(bool fade READ fade WRITE setFade NOTIFY fadeChanged)
    Q_PROPERTY(bool canSpot READ canSpot WRITE setCanSpot NOTIFY canSpotChanged)
    Q_PROPERTY(bool notesRecorded READ notesRecorded WRITE setNotesRecorded NOTIFY notesRecordedChanged)
    Q_PROPERTY(QString recordKeys READ recordKeys WRITE setRecordKeys NOTIFY recordKeysChanged)
    Q_PROPERTY(QString penKeys READ penKeys WRITE setPenKeys NOTIFY penKeysChanged)
public:
    using QObject::QObject;

    int elapsed() const { return m_elapsed; } // recorded whole seconds
    void setElapsed(int value);
    bool paused() const { return m_paused; }
    void setPaused(bool value);
    bool canDraw() const { return m_canDraw; } // drawing tools offered (display recordings)
    void setCanDraw(bool value);
    bool hasCamera() const { return m_hasCamera; } // camera bubble commands offered
    void setHasCamera(bool value);
    bool pen() const { return m_pen; } // the overlay takes the pointer
    void setPen(bool value);
    bool spot() const { return m_spot; }
    void setSpot(bool value);
    int color() const { return m_color; } // index into penColors, 0 to 4
    void setColor(int value);
    bool thick() const { return m_thick; } // 8-point lines instead of 3
    void setThick(bool value);
    bool fade() const { return m_fade; } // new lines fade after they end
    void setFade(bool value);
    // The spotlight is offered: drawing is, and the pointer can be followed (X11 only).
    bool canSpot() const { return m_canSpot; }
    void setCanSpot(bool value);
    // The speaker notes show in the recording: a display recording through the desktop portal,
    // which cannot leave our windows out.
    bool notesRecorded() const { return m_notesRecorded; }
    void setNotesRecorded(bool value);
    // The keys that stop the recording and switch the pen from any app, for the tips; empty: none.
    QString recordKeys() const { return m_recordKeys; }
    void setRecordKeys(const QString& value);
    QString penKeys() const { return m_penKeys; }
    void setPenKeys(const QString& value);

signals:
    void elapsedChanged();
    void pausedChanged();
    void canDrawChanged();
    void hasCameraChanged();
    void penChanged();
    void spotChanged();
    void colorChanged();
    void thickChanged();
    void fadeChanged();
    void canSpotChanged();
    void notesRecordedChanged();
    void recordKeysChanged();
    void penKeysChanged();

private:
    int m_elapsed = 0;
    bool m_paused = false;
    bool m_canDraw = true;
    bool m_hasCamera = false;
    bool m_pen = false;
    bool m_spot = false;
    int m_color = 0;
    bool m_thick = false;
    bool m_fade = true;
    bool m_canSpot = true;
    bool m_notesRecorded = false;
    QString m_recordKeys = QStringLiteral("Ctrl+Alt+Shift+R");
    QString m_penKeys = QStringLiteral("Alt+Shift+D");
};

// The bar's commands; each does nothing until it is set.
struct ToolActions {
    std::function<void()> pen = [] {};
    std::function<void()> spot = [] {};
    std::function<void(int)> color = [](int) {};
    std::function<void(bool)> thick = [](bool) {};
    std::function<void()> fade = [] {};
    std::function<void()> clear = [] {};
    std::function<void()> size = [] {};
    std::function<void()> shape = [] {};
    std::function<void()> notes = [] {};
    std::function<void()> pause = [] {};
    std::function<void()> restart = [] {};
    std::function<void()> discard = [] {};
    std::function<void()> stop = [] {};
};

// The bar, its model, the drawing overlay and the pen's hot key. One per application, owned by the
// controller. Everything here runs on the GUI thread.
class RecordingTools : public QObject {
    Q_OBJECT
public:
    explicit RecordingTools(QObject* parent = nullptr);
    ~RecordingTools() override;

    ToolsModel& model() { return m_model; }
    // The controller sets size, shape, notes, pause, restart, discard and stop once at launch;
    // begin() replaces the drawing ones. A bar copies the actions when it is made: changes reach
    // the next bar.
    ToolActions actions;

    // Shows the bar on `on` (the primary screen when null) 24 points above the bottom of its
    // available area and, when `canDraw` (a display recording), the drawing overlay and the pen
    // hot key Alt+Shift+D. Starts from a clean state (end() first); the pen and the spotlight
    // start off. Answers the overlay's X window id when `canDraw` (the capture must keep that
    // window), else none.
    std::optional<quint32> begin(QScreen* on, bool canDraw, bool hasCamera);
    // Takes the bar and the overlay off the screen and gives Alt+Shift+D back. Nothing when
    // nothing is shown.
    void end();
    // Turns the pen on or off: the overlay takes every press on the screen only while it is on, and
    // the bar shows its drawing row; the bar grows or shrinks about its centre, keeping its bottom
    // edge. The controller turns it off before it shows a modal window.
    void setPen(bool on);

    // While begun: the bar's panel, and the overlay (display recordings only). Null otherwise.
    FloatingPanel* bar() const { return m_panel; }
    DrawingOverlay* overlay() const { return m_overlay.get(); }
    // True while the pen hot key is held by us.
    bool penKeyRegistered() const;

private:
    void installDrawingActions();
    void fitBar();

    ToolsModel m_model;
    std::unique_ptr<DrawingOverlay> m_overlay;
    QPointer<FloatingPanel> m_panel;
    QList<QPointer<FloatingPanel>> m_leaving; // bars taken down, deleted soon
    std::unique_ptr<Hotkey> m_penKey;
};

} // namespace tamsel
