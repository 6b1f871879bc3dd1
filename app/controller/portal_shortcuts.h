#pragma once

// Keyboard shortcuts that work from any application on a Wayland desktop, through the desktop
// portal's GlobalShortcuts interface (org.freedesktop.portal.GlobalShortcuts): the application
// names its shortcuts with the keys it would like, the desktop binds them (it may ask the user and
// let them choose other keys) and reports each press. Only some desktops offer it (on Debian 12,
// KDE Plasma's portal backend); the X11 key grab of Hotkey sees nothing on Wayland.

#include <QDBusObjectPath>
#include <QHash>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>

namespace tamsel {

class PortalShortcuts : public QObject {
    Q_OBJECT
public:
    struct Shortcut {
        QString id;                   // "record", "pen"
        QString description;          // shown by the desktop in its shortcut settings
        QString preferred;            // the keys asked for, in the XDG shortcut form ("CTRL+ALT+SHIFT+R")
        std::function<void()> action; // runs on the GUI thread once per press
    };

    // Whether the session bus has a portal with GlobalShortcuts. Blocks for a round trip (at most
    // a second); GUI thread.
    static bool offered();

    explicit PortalShortcuts(QObject* parent = nullptr);
    ~PortalShortcuts() override;

    // Opens a shortcut session and binds `shortcuts` in it, parented to the window the portal
    // names `parentWindow` ("x11:…", or empty). Asynchronous: bound() is emitted once the desktop
    // answered; a refusal or a missing portal leaves every trigger empty and emits failed(). Once.
    void bind(const QList<Shortcut>& shortcuts, const QString& parentWindow);
    // The keys the desktop reports for shortcut `id` ("Ctrl+Alt+Shift+R"), empty before it
    // answered, when it bound none or gave no description.
    QString trigger(const QString& id) const { return m_triggers.value(id); }
    // Whether the desktop bound shortcut `id`.
    bool has(const QString& id) const { return m_bound && m_triggers.contains(id); }
    // Whether the desktop bound any of the shortcuts.
    bool isBound() const { return m_bound; }

signals:
    void bound();
    void failed(const QString& why);

private slots:
    void onResponse(uint response, const QVariantMap& results);
    void onActivated(const QDBusObjectPath& session, const QString& id, qulonglong timestamp,
                     const QVariantMap& options);

private:
    QString listen(const QString& token);
    void bindShortcuts();

    QList<Shortcut> m_shortcuts;
    QString m_parentWindow;
    QString m_session;
    QString m_request; // the object path whose Response we wait for
    enum class Step { none, creating, binding, done } m_step = Step::none;
    QHash<QString, QString> m_triggers;
    bool m_bound = false;
};

} // namespace tamsel
