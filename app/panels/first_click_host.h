#pragma once

// Puts a view into a floating panel so that a single click on one of its controls works at once,
// even while another application is active.
//
// On X11 a button press goes to the window under the pointer whether or not its application is
// active, and a panel that does not take keys (Qt::WindowDoesNotAcceptFocus) is never focused
// by the press either: the click reaches the control as it is, nothing is swallowed to activate
// the window first. The host's part is to make the view the panel's whole content.

#include <QQuickItem>
#include <QString>
#include <QVariantMap>

namespace tamsel {

class FloatingPanel;

class FirstClickHost {
public:
    // Makes the view `type` of the TamselApp module with `properties` and hosts it in `panel`,
    // filling the panel's content (and following its size). The view belongs to the panel.
    // Null (with a warning) when the view cannot be made. GUI thread.
    static QQuickItem* host(FloatingPanel* panel, const QString& type, const QVariantMap& properties = {});
    // Hosts the view `view` (made by the caller) the same way; it now belongs to the panel.
    static QQuickItem* host(FloatingPanel* panel, QQuickItem* view);
};

} // namespace tamsel
