// tamsel-test-browser URL: the user's web browser in the end-to-end tests, set as the desktop's
// handler of http and https links. It opens URL in headless Chromium, saves a screenshot of the
// page, and when the page is the service's sign-in form, fills in the workspace name and presses
// "Continue to Tamsel" as a person would. The service's answer sends the browser to the program's
// own scheme (tamsel://connect#...): like a desktop browser, it hands that link to the desktop
// with xdg-open, which starts the program's desktop entry.
//
// Chromium is driven over its DevTools protocol (a WebSocket): the Fetch domain pauses the form's
// answer so that its Location header can be read before Chromium gives up on the unknown scheme.
//
// Environment: TAMSEL_TEST_SCREENSHOTS (a folder for the pictures: browser-<first path segment>.png),
// TAMSEL_TEST_WORKSPACE (the workspace name to type, default "Tests"). Exit status 0 when the link was handed
// on.

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <cstdio>
#include <functional>

namespace {

class Browser : public QObject {
public:
    explicit Browser(QUrl url)
        : m_url(std::move(url)) {}

    void start() {
        QTimer::singleShot(90'000, this, [this] { finish(3, "gave up after 90 s"); });
        m_chromium.setProcessChannelMode(QProcess::SeparateChannels);
        connect(&m_chromium, &QProcess::readyReadStandardError, this, [this] {
            m_log += m_chromium.readAllStandardError();
            static const QRegularExpression listening("DevTools listening on (ws://\\S+)");
            if (const auto match = listening.match(QString::fromUtf8(m_log)); match.hasMatch() && !m_asked) {
                m_asked = true;
                findPage(QUrl(match.captured(1)));
            }
        });
        m_chromium.start("chromium", {"--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                      "--user-data-dir=" + m_profile.path(), "--remote-debugging-port=0",
                                      "--window-size=1000,760", "about:blank"});
    }

private:
    // The page target's WebSocket, from the browser's /json/list.
    void findPage(const QUrl& browserSocket) {
        QUrl list = browserSocket;
        list.setScheme("http");
        list.setPath("/json/list");
        QNetworkReply* reply = m_network.get(QNetworkRequest(list));
        connect(reply, &QNetworkReply::finished, this, [this, reply] {
            reply->deleteLater();
            for (const QJsonValue& target : QJsonDocument::fromJson(reply->readAll()).array())
                if (target["type"].toString() == "page") {
                    connect(&m_socket, &QWebSocket::connected, this, [this] { begin(); });
                    connect(&m_socket, &QWebSocket::textMessageReceived, this, &Browser::received);
                    m_socket.open(QUrl(target["webSocketDebuggerUrl"].toString()));
                    return;
                }
            finish(2, "Chromium has no page");
        });
    }

    void send(const QString& method, const QJsonObject& params = {},
              std::function<void(const QJsonObject&)> then = {}) {
        const int id = ++m_nextId;
        if (then)
            m_waiting.insert(id, std::move(then));
        m_socket.sendTextMessage(
            QString::fromUtf8(QJsonDocument(QJsonObject{{"id", id}, {"method", method}, {"params", params}})
                                  .toJson(QJsonDocument::Compact)));
    }

    void begin() {
        send("Page.enable");
        send("Fetch.enable",
             {{"patterns", QJsonArray{QJsonObject{{"urlPattern", "*"}, {"requestStage", "Response"}}}}});
        send("Page.navigate", {{"url", m_url.toString(QUrl::FullyEncoded)}});
    }

    void received(const QString& text) {
        const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
        if (message.contains("id")) {
            if (auto then = m_waiting.take(message["id"].toInt()))
                then(message["result"].toObject());
            return;
        }
        const QString method = message["method"].toString();
        const QJsonObject params = message["params"].toObject();
        if (method == "Fetch.requestPaused")
            paused(params);
        else if (method == "Page.loadEventFired")
            loaded();
    }

    // Every answer passes here; an answer that sends the browser to our scheme ends the visit.
    void paused(const QJsonObject& params) {
        const int status = params["responseStatusCode"].toInt();
        QString location;
        for (const QJsonValue& header : params["responseHeaders"].toArray())
            if (header["name"].toString().compare("location", Qt::CaseInsensitive) == 0)
                location = header["value"].toString();
        if (status >= 300 && status < 400 && location.startsWith("tamsel:")) {
            send("Fetch.failRequest", {{"requestId", params["requestId"]}, {"errorReason", "Aborted"}});
            handOn(location);
            return;
        }
        send("Fetch.continueRequest", {{"requestId", params["requestId"]}});
    }

    // The page is on screen: take its picture, then fill in the sign-in form when it is one.
    void loaded() {
        if (m_submitted)
            return;
        send("Page.captureScreenshot", {{"format", "png"}}, [this](const QJsonObject& result) {
            const QString dir = qEnvironmentVariable("TAMSEL_TEST_SCREENSHOTS");
            if (!dir.isEmpty()) {
                const QString name = m_url.path().section('/', 1, 1);
                QFile file(dir + "/browser-" + (name.isEmpty() ? QStringLiteral("page") : name) + ".png");
                if (file.open(QIODevice::WriteOnly))
                    file.write(QByteArray::fromBase64(result["data"].toString().toLatin1()));
            }
            const QString workspace = qEnvironmentVariable("TAMSEL_TEST_WORKSPACE", "Tests");
            const QString script =
                QStringLiteral("(() => { const field = document.getElementById('workspace');"
                               " const button = document.querySelector('form button[type=submit]');"
                               " if (!field || !button) return false;"
                               " field.focus(); field.value = %1; button.click(); return true; })()")
                    .arg(
                        QString::fromUtf8(QJsonDocument(QJsonArray{workspace}).toJson(QJsonDocument::Compact))
                            .mid(1)
                            .chopped(1));
            m_submitted = true;
            send("Runtime.evaluate", {{"expression", script}, {"returnByValue", true}},
                 [this](const QJsonObject& result) {
                     if (!result["result"].toObject()["value"].toBool())
                         finish(0, ""); // not a sign-in page: shown and done
                 });
        });
    }

    // A browser hands links of other programs to the desktop.
    void handOn(const QString& link) {
        const int status = QProcess::execute("xdg-open", {link});
        finish(status == 0 ? 0 : 4, status == 0 ? "" : "xdg-open failed");
    }

    void finish(int status, const char* why) {
        if (m_done)
            return;
        m_done = true;
        if (*why)
            std::fprintf(stderr, "tamsel-test-browser: %s\n", why);
        m_socket.close();
        m_chromium.terminate();
        if (!m_chromium.waitForFinished(5000))
            m_chromium.kill();
        QCoreApplication::exit(status);
    }

    QUrl m_url;
    QTemporaryDir m_profile;
    QProcess m_chromium;
    QByteArray m_log;
    bool m_asked = false;
    bool m_submitted = false;
    bool m_done = false;
    QNetworkAccessManager m_network;
    QWebSocket m_socket;
    int m_nextId = 0;
    QHash<int, std::function<void(const QJsonObject&)>> m_waiting;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fputs("usage: tamsel-test-browser URL\n", stderr);
        return 1;
    }
    Browser browser(QUrl(QString::fromLocal8Bit(argv[1])));
    browser.start();
    return app.exec();
}
