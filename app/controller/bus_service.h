#pragma once

// The running application on the session bus: the object /app/tamsel/Tamsel of the interface
// app.tamsel.Tamsel1 (app.tamsel.Tamsel1.xml, whose adaptor the build generates), under the bus
// name app.tamsel.Tamsel. Every call goes to the controller; the properties are the controller's
// state, announced with org.freedesktop.DBus.Properties.PropertiesChanged when they change.
// GUI thread.

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

namespace tamsel {

class AppDelegate;

class BusService : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_PROPERTY(QString State READ state)
    Q_PROPERTY(QString Recording READ recording)
    Q_PROPERTY(uint Uploading READ uploading)
    Q_PROPERTY(double Elapsed READ elapsed)
    Q_PROPERTY(QString LastLink READ lastLink)
    Q_PROPERTY(uint PendingCount READ pendingCount)
public:
    static constexpr const char* serviceName = "app.tamsel.Tamsel";
    static constexpr const char* objectPath = "/app/tamsel/Tamsel";
    static constexpr const char* interfaceName = "app.tamsel.Tamsel1";

    explicit BusService(AppDelegate* controller);
    ~BusService() override;

    // Registers the object and takes the bus name on `bus`; false (with the reason in `why`) when
    // either fails, for instance because another program holds the name.
    bool registerOn(QDBusConnection bus, QString* why = nullptr);

    QString state() const;
    QString recording() const;
    uint uploading() const;
    double elapsed() const;
    QString lastLink() const;
    uint pendingCount() const;

public slots:
    QString RecordScreen(const QVariantMap& options);
    QString Stop();
    void Pause();
    void Resume();
    void Restart();
    void Discard();
    void Toggle();

signals:
    void LinkReady(const QString& id, const QString& link);
    void Uploaded(const QString& id, const QString& link);

private:
    // The properties as announced (Elapsed in whole seconds).
    QVariantMap properties() const;
    // Compares the properties with those last announced and announces the ones that changed.
    void announceChanges();

    QPointer<AppDelegate> m_controller;
    QDBusConnection m_bus;
    QVariantMap m_announced;
};

} // namespace tamsel
