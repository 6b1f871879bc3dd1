#pragma once

// The Qt Quick side of the application: one QML engine for every window and panel, with the
// TamselApp module (app/qml) and its C++ types registered.

#include <QString>
#include <QVariantMap>

class QQmlEngine;
class QQuickItem;

namespace tamsel::Views {

// The application's QML engine, made on first use as a child of the application object. GUI
// thread; needs a QGuiApplication.
QQmlEngine& engine();

// A new instance of the view `type` (a type of the TamselApp module: "ScreenChoice",
// "CountdownView", ...) with its `properties` set at creation. The caller owns it. Null, with a
// warning naming the QML errors, when it cannot be made.
QQuickItem* make(const QString& type, const QVariantMap& properties = {});

} // namespace tamsel::Views
