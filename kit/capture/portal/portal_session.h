#pragma once

// The desktop portal's ScreenCast interface (org.freedesktop.portal.ScreenCast on the session
// bus): what it offers and one cast session, from CreateSession to the PipeWire remote. Private
// to kit/capture.

#include "media/error.h"

#include <QCoroTask>
#include <QRect>
#include <QString>

#include <memory>

class QDBusConnection;

namespace tamsel::portal {

// The bits of the portal's AvailableSourceTypes and AvailableCursorModes.
enum SourceType : uint { monitorSource = 1, windowSource = 2 };
enum CursorMode : uint { hiddenCursor = 1, embeddedCursor = 2, metadataCursor = 4 };

// What the portal offers.
struct Offer {
    uint version = 0;
    uint sourceTypes = 0; // SourceType bits
    uint cursorModes = 0; // CursorMode bits; 0 when the portal predates cursor modes
};

// Reads the ScreenCast portal's properties on the session bus. Blocks for a round trip or two
// (at most a few seconds); any thread. Fails with an error naming what is missing: no session
// bus, no portal, or a portal without a screen-capture backend for this desktop.
Result<Offer> offer();

// The cursor mode to ask for among `offered` (CursorMode bits): metadata, else embedded, else
// hidden; 0 when none is offered.
uint bestCursorMode(uint offered);

// One cast: the portal session and the PipeWire stream it opened. The session lives on a private
// D-Bus connection of its own, so destroying this object ends it even when the portal does not
// answer `Close`. Made and destroyed on one thread.
class Session {
public:
    struct Request {
        uint sourceTypes = monitorSource; // what the user may choose from (SourceType bits)
        QString restoreToken;             // a token of an earlier cast: no dialog when still valid
        QString parentWindow;             // the window the dialog belongs to ("x11:…"), or empty
    };

    // Runs CreateSession, SelectSources (persisting the choice), Start and OpenPipeWireRemote,
    // waiting for each `Response`. Suspends without blocking; the caller's thread. Fails with the
    // portal's answer ("cancelled" in its dialog, refused), when the portal is missing or leaves
    // the bus, or when a step gets no answer in time; the session is closed then.
    static QCoro::Task<Result<std::unique_ptr<Session>>> start(Request request);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The PipeWire remote of the cast: a file descriptor the session owns.
    int pipeWireFd() const { return m_fd; }
    // The PipeWire node of the (first) stream.
    quint32 node() const { return m_node; }
    // Where the stream's content sits and its size in pixels, as the portal said (an empty size
    // when it did not say).
    QRect frame() const { return m_frame; }
    // What was chosen: monitorSource or windowSource (monitorSource when the portal did not say).
    uint sourceType() const { return m_sourceType; }
    // The cursor mode asked for (CursorMode), 0 when none.
    uint cursorMode() const { return m_cursorMode; }
    // The portal's token for asking no more next time; empty when it gave none.
    QString restoreToken() const { return m_restoreToken; }

private:
    Session() = default;

    QString m_connection; // name of the private bus connection
    QString m_handle;     // the session's object path
    int m_fd = -1;
    quint32 m_node = 0;
    QRect m_frame;
    uint m_sourceType = monitorSource;
    uint m_cursorMode = 0;
    QString m_restoreToken;
};

} // namespace tamsel::portal
