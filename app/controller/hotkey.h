#pragma once

// A keyboard shortcut that works from any application: an X11 key grab on the root window.

#include <QAbstractNativeEventFilter>
#include <QKeyCombination>

#include <functional>
#include <vector>

namespace tamsel {

class Hotkey : public QAbstractNativeEventFilter {
public:
    // Grabs `shortcut` (Ctrl, Alt, Shift and Meta with one key, e.g. Ctrl+Alt+Shift+R) for as
    // long as the object lives, with every combination of NumLock and CapsLock so that neither
    // lock gets in the way. `action` runs on the GUI thread once per press. When another X client
    // already owns the shortcut, or the key is not on the keyboard, it silently does nothing.
    // Needs a QGuiApplication on X11; GUI thread.
    Hotkey(QKeyCombination shortcut, std::function<void()> action);
    // Releases the grab: the shortcut reaches other programs again.
    ~Hotkey() override;
    Hotkey(const Hotkey&) = delete;
    Hotkey& operator=(const Hotkey&) = delete;

    // True when the server granted the grab.
    bool registered() const { return !m_grabbed.empty(); }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    std::function<void()> m_action;
    quint8 m_keycode = 0;
    quint16 m_modifiers = 0;
    quint16 m_locks = 0;            // the NumLock and CapsLock bits, ignored when matching
    std::vector<quint16> m_grabbed; // the modifier sets granted
    bool m_down = false;            // pressed and not yet released: later presses are repeats
};

} // namespace tamsel
