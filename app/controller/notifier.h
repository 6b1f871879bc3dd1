#pragma once

// Short messages as desktop notifications, through the notification service of the session bus
// (org.freedesktop.Notifications). Without such a service the messages simply go nowhere.

#include <QObject>
#include <QString>

namespace tamsel {

class Notifier : public QObject {
    Q_OBJECT
public:
    explicit Notifier(QObject* parent = nullptr);

    // Shows `text` for about `milliseconds`, in place of the previous message of this notifier
    // when that one is still shown. Returns at once; never fails. GUI thread.
    void notify(const QString& text, int milliseconds = 4000);

private:
    quint32 m_last = 0; // the service's id of the previous message, 0 before the first
};

} // namespace tamsel
