#include "look/views.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>

// Made by qt_add_qml_module: registers the module's C++ types (the module has no plugin).
void qml_register_types_TamselApp();

namespace tamsel::Views {

namespace {
Q_LOGGING_CATEGORY(lcViews, "tamsel.views", QtFatalMsg) // off unless a logging rule turns it on
} // namespace

QQmlEngine& engine() {
    static QPointer<QQmlEngine> shared;
    if (!shared) {
        qml_register_types_TamselApp();
        shared = new QQmlEngine(QCoreApplication::instance());
        shared->addImportPath(QStringLiteral("qrc:/qt/qml"));
    }
    return *shared;
}

QQuickItem* make(const QString& type, const QVariantMap& properties) {
    // One small component per type, kept for the engine's life: panels come and go often.
    static QHash<QString, QPointer<QQmlComponent>> components;
    QQmlEngine& views = engine();
    QPointer<QQmlComponent>& component = components[type];
    if (!component) {
        component = new QQmlComponent(&views, &views);
        component->setData(QStringLiteral("import TamselApp\n%1 {}\n").arg(type).toUtf8(),
                           QUrl(QStringLiteral("qrc:/qt/qml/TamselApp/%1Host.qml").arg(type)));
    }
    QObject* made = component->createWithInitialProperties(properties);
    auto* item = qobject_cast<QQuickItem*>(made);
    if (!item) {
        qCWarning(lcViews) << "cannot make the view" << type << component->errors();
        delete made;
        return nullptr;
    }
    return item;
}

} // namespace tamsel::Views
