#pragma once

#include <QtGlobal>

#include <optional>

namespace tamsel {

// Keeps the display awake while it lives: org.freedesktop.ScreenSaver.Inhibit on the session bus
// with the reason "Recording the screen", released with UnInhibit when it goes. Without a session
// bus or the service it does nothing, silently. Waits at most a second for an answer. GUI thread.
class ScreenSaverInhibit {
public:
    ScreenSaverInhibit();
    ~ScreenSaverInhibit();
    ScreenSaverInhibit(const ScreenSaverInhibit&) = delete;
    ScreenSaverInhibit& operator=(const ScreenSaverInhibit&) = delete;

    // Whether the service granted the inhibit.
    bool active() const { return m_cookie.has_value(); }

private:
    std::optional<quint32> m_cookie;
};

} // namespace tamsel
