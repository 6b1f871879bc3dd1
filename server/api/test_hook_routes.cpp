// /_test/*: the test hooks' scripted faults and request log, for loopback peers only.

#include "service.h"

#include "http/exchange.h"
#include "pages/pages.h"
#include "request.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

namespace tamsel::server {

namespace {

// The host and port of a Host header ("localhost:8787", "[::1]:8787", "127.0.0.1"); the host is
// empty when the header is malformed.
std::pair<QString, QString> splitHostHeader(const QByteArray& header) {
    const QString value = QString::fromLatin1(header.trimmed());
    if (value.startsWith(u'[')) {
        const auto close = value.indexOf(u']');
        if (close < 0 || (close + 1 < value.size() && value[close + 1] != u':'))
            return {};
        return {value.mid(1, close - 1), value.mid(close + 2)};
    }
    const auto colon = value.indexOf(u':');
    if (colon >= 0 && value.indexOf(u':', colon + 1) >= 0)
        return {};
    return {colon < 0 ? value : value.left(colon), colon < 0 ? QString() : value.mid(colon + 1)};
}

} // namespace

void Service::routeTestHooks(Request& r, const std::shared_ptr<Exchange>& ex, const QString& path) {
    // Absent unless asked for, and never reachable from another machine.
    if (!m_options.testHooks || !isLoopbackHost(r.head.peer.toString())) {
        ex->html(404,
                 pages::message(QStringLiteral("Nothing here"),
                                QStringLiteral("There is no page at this address.")),
                 {{"Content-Security-Policy", pageSecurity}});
        return;
    }
    // A web page the tester visits must not reach them either: by name (DNS rebinding gives a
    // foreign Host), by a cross-site request (Origin, Sec-Fetch-Site), or by a form post (which
    // cannot send JSON without the browser asking first).
    const auto [hostName, hostPort] = splitHostHeader(r.header("host"));
    const QByteArray origin = r.header("origin");
    const QByteArray site = r.header("sec-fetch-site");
    if (hostName.isEmpty() || !isLoopbackHost(hostName) ||
        (!origin.isEmpty() && QUrl(QString::fromLatin1(origin)) != m_origin) ||
        (!site.isEmpty() && site != "same-origin" && site != "none")) {
        ex->error(403, QStringLiteral("forbidden"),
                  QStringLiteral("The test hooks answer only requests made on this machine to it."));
        return;
    }
    if (r.method == u"POST" && mediaType(r.header("content-type")) != u"application/json") {
        ex->error(415, QStringLiteral("bad_content_type"),
                  QStringLiteral("Send the faults as application/json."));
        return;
    }
    if (path == u"/_test/faults") {
        if (r.method == u"POST") {
            QJsonParseError error{};
            const auto doc = QJsonDocument::fromJson(r.body, &error);
            if (error.error != QJsonParseError::NoError) {
                ex->error(400, QStringLiteral("bad_json"), QStringLiteral("The body must be JSON."));
                return;
            }
            auto added =
                m_hooks.addFaults(doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object()));
            if (!added) {
                ex->error(400, QStringLiteral("bad_request"), added.error().description());
                return;
            }
            ex->json(200, {{QStringLiteral("queued"), *added}});
        } else if (r.method == u"DELETE") {
            m_hooks.clearFaults();
            ex->json(200, {{QStringLiteral("cleared"), true}});
        } else {
            ex->send(405, "text/plain; charset=utf-8", "Method not allowed.\n", {{"Allow", "POST, DELETE"}});
        }
    } else if (path == u"/_test/requests") {
        if (r.isGet()) {
            ex->json(200, {{QStringLiteral("requests"), m_hooks.requests()}});
        } else if (r.method == u"DELETE") {
            m_hooks.clearRequests();
            ex->json(200, {{QStringLiteral("cleared"), true}});
        } else {
            ex->send(405, "text/plain; charset=utf-8", "Method not allowed.\n",
                     {{"Allow", "GET, HEAD, DELETE"}});
        }
    } else {
        ex->error(404, QStringLiteral("not_found"), QStringLiteral("Not found."));
    }
}

} // namespace tamsel::server
