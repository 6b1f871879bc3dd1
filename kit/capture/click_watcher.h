#pragma once

#include "media/error.h"

#include <QHash>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QSocketNotifier;

namespace tamsel {

namespace x11 {
class Connection;
}

// Left and right presses anywhere on the screen, in every application, through XInput 2 raw
// button events on the root window, read on the event loop of the thread that made the watcher
// (an X connection of its own watched by a socket notifier). Not thread-safe.
class ClickWatcher {
public:
    // Starts watching; `onClick` runs on this thread for every press and must not destroy the
    // watcher. Fails when the display cannot be reached or has no XInput 2.
    static Result<std::unique_ptr<ClickWatcher>> start(std::function<void()> onClick);
    ~ClickWatcher();
    ClickWatcher(const ClickWatcher&) = delete;
    ClickWatcher& operator=(const ClickWatcher&) = delete;

    // The name of the active window's application (_NET_ACTIVE_WINDOW's WM_CLASS class, named by
    // its desktop entry); none when there is no active window or it has no class. Blocks for a few
    // round trips.
    std::optional<QString> frontmostApplication();

private:
    ClickWatcher() = default;
    void readEvents();

    std::unique_ptr<x11::Connection> m_connection;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QHash<QString, QString> m_names; // window class -> application name
    std::function<void()> m_onClick;
    quint8 m_opcode = 0;
};

} // namespace tamsel
