#pragma once

// The running tray application, reached on the session bus (its interface app.tamsel.Tamsel1,
// described in app/controller/app.tamsel.Tamsel1.xml). For the commands: Qt D-Bus only.

#include <QDBusMessage>
#include <QString>
#include <QVariantList>

namespace tamsel::cli {

namespace appBus {

inline constexpr const char* service = "app.tamsel.Tamsel";
inline constexpr const char* path = "/app/tamsel/Tamsel";
inline constexpr const char* interface = "app.tamsel.Tamsel1";

// Whether the application holds its name on the session bus now.
bool running();
// Calls `method` with `arguments` and waits for the answer (up to `timeoutMs`): a reply, or an
// error message whose errorName() tells why (org.freedesktop.DBus.Error.ServiceUnknown when the
// application does not run).
QDBusMessage call(const QString& method, const QVariantList& arguments = {}, int timeoutMs = 25000);
// The text of an error answer for a person: its message, else its name.
QString errorText(const QDBusMessage& reply);

} // namespace appBus

// `tamsel toggle`: what the record hot key does, in the running application.
int toggle(bool json);

} // namespace tamsel::cli
