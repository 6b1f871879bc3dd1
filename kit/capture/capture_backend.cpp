/*
 * Picks the capture backend from the environment: an explicit x11 or portal choice wins, and any
 * other value falls through to detecting a Wayland session, with x11 as the last resort.
 */
#include "capture/capture_backend.h"

#include <QByteArray>
#include <QtGlobal>

namespace tamsel {

CaptureBackend captureBackend() {
    const QByteArray chosen = qgetenv("TAMSEL_CAPTURE_BACKEND").trimmed().toLower();
    if (chosen == "x11")
        return CaptureBackend::x11;
    if (chosen == "portal")
        return CaptureBackend::portal;
    // Either sign of Wayland is enough, so WAYLAND_DISPLAY counts even when XDG_SESSION_TYPE is
    // unset.
    if (qgetenv("XDG_SESSION_TYPE").trimmed().toLower() == "wayland" ||
        !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return CaptureBackend::portal;
    return CaptureBackend::x11;
}

QString captureBackendName(CaptureBackend backend) {
    return backend == CaptureBackend::portal ? QStringLiteral("portal") : QStringLiteral("x11");
}

} // namespace tamsel
