#pragma once

// The reference service, tamsel-server, run as a real process on loopback for integration tests,
// with its test hooks (scripted faults, the request log) and a throwaway data folder.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

namespace tamsel::test {

struct HttpAnswer {
    int status = 0; // 0: no HTTP answer
    QByteArray body;
    QJsonObject json() const;
};

// A blocking HTTP request for tests, over a private network session.
HttpAnswer httpRequest(const QByteArray& method, const QUrl& url, const QByteArray& body = {},
                       const QList<QPair<QByteArray, QByteArray>>& headers = {});

class ServiceProcess {
public:
    ServiceProcess();
    ~ServiceProcess();

    // The executable, from TAMSEL_SERVER_BIN; empty when the service was not built.
    static QString executable();

    // Starts the service on `port` (0: a free one) with the test hooks and `extra` options.
    // The data folder is the same for every start, so a restart keeps everything.
    bool start(quint16 port = 0, const QStringList& extra = {});
    // Stops it at once (SIGKILL), as a crash or a pulled cable would.
    void kill();
    bool running() const;

    QUrl origin() const { return m_origin; }
    quint16 port() const { return quint16(m_origin.port()); }
    QString dataDir() const { return m_data.path(); }

    // A new local account's token (the `token` command).
    QString newToken(const QString& workspace = QStringLiteral("Tests"));

    // Queues scripted answers: {"method","path","status","body","times"} or an array of them.
    bool fault(const QJsonValue& faults);
    // The request log, oldest first; clearRequests() empties it.
    QJsonArray requests();
    void clearRequests();
    // Requests of the log as "METHOD path?query" lines, for readable comparisons.
    QStringList requestLines();

    // The recording's metadata as its owner sees it.
    HttpAnswer recording(const QString& id, const QString& token);
    // The assembled movie of a finished recording.
    HttpAnswer movie(const QString& id);

private:
    QTemporaryDir m_data;
    std::unique_ptr<QProcess> m_process;
    QUrl m_origin;
};

} // namespace tamsel::test
