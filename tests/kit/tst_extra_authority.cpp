// TAMSEL_CA_FILE: the service client reaches a service whose certificate comes from a private
// authority once the authority's file is named, over a real TLS handshake on loopback, and still
// refuses a certificate from an authority nobody named. (Its own program: the file is read once
// per process, at the first network session.)

#include "service/api.h"

#include <QProcess>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <QCoroTask>

#include <memory>

using namespace tamsel;

namespace {

// Starts with the prefix that initTestCase puts into TAMSEL_TOKEN_PREFIX. TlsService never looks
// at it, so it plays no part in whether a row passes.
const QString token = QStringLiteral("ts_0123456789abcdef0123456789abcdef01234567");

// A service on loopback that answers every request with the start of a recording.
class TlsService : public QSslServer {
public:
    TlsService(const QString& certificate, const QString& key) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        QFile certificateFile(certificate), keyFile(key);
        certificateFile.open(QIODevice::ReadOnly);
        keyFile.open(QIODevice::ReadOnly);
        tls.setLocalCertificate(QSslCertificate(&certificateFile, QSsl::Pem));
        tls.setPrivateKey(QSslKey(&keyFile, QSsl::Rsa, QSsl::Pem));
        setSslConfiguration(tls);
        // QSslServer queues a connection once its handshake is done, so a client that refuses the
        // certificate never gets this far. newConnection can come before that, when there may be
        // no socket to take yet.
        connect(this, &QTcpServer::pendingConnectionAvailable, this, [this] {
            auto* socket = qobject_cast<QSslSocket*>(nextPendingConnection());
            // One buffer per connection, kept alive by the readyRead handler, because a request
            // may arrive in several pieces.
            auto request = std::make_shared<QByteArray>();
            connect(socket, &QSslSocket::readyRead, socket, [socket, request] {
                *request += socket->readAll();
                // The end of the headers and a closing brace together stand for a complete
                // request. This holds for a flat JSON body; a request without a brace would never
                // be answered.
                if (!request->contains("\r\n\r\n") || !request->contains("}"))
                    return;
                const QByteArray body = R"({"id":"AbCdEfGhIjKlMnOpQrStUvWx","url":"https://localhost/r/x"})";
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                              "Content-Length: " +
                              QByteArray::number(body.size()) + "\r\n\r\n" + body);
                // Closes only after the written reply has gone out, in keeping with the
                // Connection: close header.
                socket->disconnectFromHost();
            });
        });
        // Without a port given the system picks a free one, which handshake() reads back through
        // serverPort(). Listening comes last, when the certificate and the handler are in place.
        listen(QHostAddress::LocalHost);
    }
};

} // namespace

class TestExtraAuthority : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    // An authority NAME (NAME/ca.pem) and a certificate for localhost it signed (NAME/server.*).
    bool makeAuthority(const QString& name) {
        const QString folder = m_dir.filePath(name);
        QDir().mkpath(folder);
        // Runs inside the authority's folder, so the bare file names below stay apart for each
        // authority. A program that fails to start, takes over 30 s or exits with an error gives
        // false.
        const auto openssl = [&](const QStringList& arguments) {
            QProcess process;
            process.setWorkingDirectory(folder);
            process.start(QStringLiteral("openssl"), arguments);
            return process.waitForFinished(30000) && process.exitCode() == 0;
        };
        QFile extensions(folder + QStringLiteral("/server.ext"));
        extensions.open(QIODevice::WriteOnly);
        // Clients match the host in the URL against subjectAltName, so this must name the
        // localhost that handshake() connects to.
        extensions.write(
            "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n");
        // Flushes the text to disk before the last openssl command reads it.
        extensions.close();
        // Each step needs the files of the one before: the self-signed authority, then the
        // server's key and request, then the certificate signed from both. The && stops at the
        // first failure. -nodes leaves the keys without a passphrase, so TlsService can load its
        // key unattended.
        return openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + name,
                        "-keyout", "ca.key", "-out", "ca.pem", "-addext", "basicConstraints=critical,CA:TRUE",
                        "-addext", "keyUsage=critical,keyCertSign"}) &&
               openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout",
                        "server.key", "-out", "server.csr"}) &&
               openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                        "-CAcreateserial", "-days", "2", "-extfile", "server.ext", "-out", "server.pem"});
    }

private slots:
    void initTestCase() {
        if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
            QSKIP("openssl is not installed");
        QVERIFY(makeAuthority(QStringLiteral("named")));
        QVERIFY(makeAuthority(QStringLiteral("stranger")));
        qputenv("TAMSEL_TOKEN_PREFIX", "ts_");
        // Must be set before handshake() first asks for the shared session. The stranger's ca.pem
        // is made too, but is named nowhere.
        qputenv("TAMSEL_CA_FILE", m_dir.filePath(QStringLiteral("named/ca.pem")).toUtf8());
    }

    void handshake_data() {
        QTest::addColumn<QString>("authority");
        QTest::addColumn<bool>("reached");
        QTest::newRow("the named authority") << QStringLiteral("named") << true;
        QTest::newRow("an authority nobody named") << QStringLiteral("stranger") << false;
    }

    void handshake() {
        QFETCH(QString, authority);
        QFETCH(bool, reached);
        TlsService service(m_dir.filePath(authority + QStringLiteral("/server.pem")),
                           m_dir.filePath(authority + QStringLiteral("/server.key")));
        QVERIFY(service.isListening());
        const TamselAPI api(Account{QUrl(QStringLiteral("https://localhost:%1").arg(service.serverPort())),
                                    token, std::nullopt},
                            TamselAPI::sharedSession());
        auto starting = api.start(QStringLiteral("monitor"), 1280, 720);
        // Waiting runs an event loop, which the service needs as well: it lives on this same
        // thread and answers from its slots.
        const auto started = QCoro::waitFor(starting);
        if (reached) {
            QVERIFY2(started.has_value(), started ? "" : qPrintable(started.error().description()));
            // The id from the service's fixed reply, so the answer was read and parsed, not just
            // the connection made.
            QCOMPARE(started->id, QStringLiteral("AbCdEfGhIjKlMnOpQrStUvWx"));
        } else {
            QVERIFY(!started.has_value());
            // Any failure would leave no value, even a refused connection; the text ties this one
            // to the certificate.
            QVERIFY2(started.error().description().contains(u"certificate"),
                     qPrintable(started.error().description()));
        }
    }
};

QTEST_GUILESS_MAIN(TestExtraAuthority)
#include "tst_extra_authority.moc"
