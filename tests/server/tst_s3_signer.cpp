// The S3 request signer (AWS Signature Version 4) against two independent signers for the same
// requests: botocore's, boto3's own (tests/server/s3_sign_reference.py), and curl's --aws-sigv4,
// whose request is caught on a loopback socket.

#include "server_fixture.h"
#include "store/s3/signer.h"

#include <QJsonArray>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUrlQuery>

using namespace tamsel;
using namespace tamsel::server;

namespace {

// Compares the signatures made by the s3 functions with those of outside signers, as any slip in
// the canonical form changes the whole signature. For botocore, cases() lists requests,
// botocoreSignatures hands them to a Python script as JSON and ours() signs the same ones here,
// matched by position. For curl the path is reversed: its request is caught first, and its time
// and signed fields become the input to the signer. Each test is skipped when its reference signer
// cannot be run.
struct Case {
    const char* name;
    QByteArray method;
    QString url;
    s3::Fields fields;
    QByteArray body;
    // This member and those after it have defaults, so the table in cases() gives just the first
    // five and alters the others afterwards.
    s3::Credentials credentials{QStringLiteral("AKIDEXAMPLE7TAMSEL00"),
                                QStringLiteral("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"),
                                {}};
    QString region = QStringLiteral("us-east-1");
    // Seconds a presigned URL stays valid. Zero means the request is signed through its header
    // fields instead.
    int presign = 0;
};

// The time is part of what is signed, so both signers get this fixed one.
const QDateTime when = QDateTime(QDate(2027, 1, 4), QTime(12, 34, 56), Qt::UTC);

QList<Case> cases() {
    const QString base = QStringLiteral("http://127.0.0.1:7480/tamsel-bucket");
    QList<Case> list{
        {"an object with a body",
         "PUT",
         base + "/recordings/abc/poster.jpg",
         {{"Content-Type", "image/jpeg"}, {"Content-Length", "11"}},
         "hello world"},
        {"a part of an upload",
         "PUT",
         base + "/recordings/abc/upload.mp4?partNumber=3&uploadId=2~x.y-Z_0",
         {{"Content-Length", "5"}},
         "12345"},
        {"a new multipart upload", "POST", base + "/recordings/abc/upload.mp4?uploads", {}, {}},
        {"a ranged read", "GET", base + "/recordings/abc/movie.mp4", {{"Range", "bytes=100-199"}}, {}},
        {"a listing with an encoded prefix",
         "GET",
         base + "?list-type=2&prefix=tenant%20a%2Frecordings%2F&max-keys=1000",
         {},
         {}},
        {"a key with spaces and UTF-8", "DELETE", base + "/team%20one/%C3%BCber~1.mp4", {}, {}},
        {"a completion with XML",
         "POST",
         base + "/recordings/abc/upload.mp4?uploadId=u1",
         {{"Content-Type", "application/xml"}},
         "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"e\"</ETag></Part>"
         "</CompleteMultipartUpload>"},
        {"another region and a port", "HEAD", "http://s3.example.org:9000/b/k", {}, {}},
        {"a presigned read", "GET", base + "/recordings/abc/movie.mp4", {}, {}},
    };
    // These changes go by position: 6 is the completion, 7 the other region, 8 the presigned read.
    // A row inserted before them shifts the indexes.
    list[6].region = QStringLiteral("default");
    list[7].region = QStringLiteral("eu-central-1");
    // Only this case carries a session token, so signing with and without one are both covered.
    list[7].credentials.sessionToken = QStringLiteral("FQoGZXIvYXdzE+temporary/token=");
    list[8].presign = 300;
    return list;
}

// What botocore signs for the cases, in order; empty when it is not installed.
QStringList botocoreSignatures(const QList<Case>& list) {
    QJsonArray input;
    for (const auto& c : list) {
        QJsonArray fields;
        // Name and value travel as pairs in an array, which keeps their order; a JSON object would
        // not.
        for (const auto& [name, value] : c.fields)
            fields.append(QJsonArray{QString::fromLatin1(name), QString::fromLatin1(value)});
        // The bodies in the table are plain ASCII, so the text sent as JSON stands for the same
        // bytes that are hashed here.
        QJsonObject o{{"method", QString::fromLatin1(c.method)},
                      {"url", c.url},
                      {"headers", fields},
                      {"body", QString::fromLatin1(c.body)},
                      {"region", c.region},
                      {"access", c.credentials.accessKey},
                      {"secret", c.credentials.secretKey},
                      {"token", c.credentials.sessionToken},
                      {"time", when.toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"))}};
        // The key is left out for ordinary cases, so its presence tells the script which kind of
        // signature to make.
        if (c.presign)
            o.insert("presign", c.presign);
        input.append(o);
    }
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {qEnvironmentVariable("TAMSEL_SOURCE_DIR") + "/tests/server/s3_sign_reference.py"});
    python.write(QJsonDocument(input).toJson());
    // Ends the script's input, so that a read to the end of it can finish.
    python.closeWriteChannel();
    // A time-out, a crash or an error exit all give the empty list, which the caller takes as a
    // reason to skip.
    if (!python.waitForFinished(30000) || python.exitCode() != 0)
        return {};
    QStringList out;
    for (const auto& v : QJsonDocument::fromJson(python.readAllStandardOutput()).array())
        out.append(v.toString());
    return out;
}

// Returns the signature alone for a presigned case and the whole Authorization value otherwise,
// which is also the form the reference list must have. The empty string at the end, for a result
// without that field, matches no real signature.
QString ours(const Case& c) {
    if (c.presign) {
        const QUrl url = s3::presigned(c.method, QUrl(c.url), c.credentials, c.region, when, c.presign);
        return QUrlQuery(url).queryItemValue(QStringLiteral("X-Amz-Signature"));
    }
    for (const auto& [name, value] : s3::signedFields(c.method, QUrl(c.url), c.fields,
                                                      s3::payloadHash(c.body), c.credentials, c.region, when))
        if (name == "Authorization")
            return QString::fromLatin1(value);
    return {};
}

} // namespace

class TestS3Signer : public QObject {
    Q_OBJECT

private slots:
    void sameAsBotocore();
    void sameAsCurl();
};

void TestS3Signer::sameAsBotocore() {
    const auto list = cases();
    const QStringList reference = botocoreSignatures(list);
    if (reference.isEmpty())
        QSKIP("botocore is not installed (python3-boto3)");
    // The two lists are matched by index alone, so their lengths must agree before the loop.
    QCOMPARE(reference.size(), list.size());
    for (qsizetype i = 0; i < list.size(); ++i) {
        // A wrong signature is only a different hash and gives no hint of the cause, so the text
        // that was hashed is logged before the check below ends the test.
        if (ours(list[i]) != reference[i])
            qWarning("canonical request of %s:\n%s", list[i].name,
                     s3::canonicalRequest(list[i].method, QUrl(list[i].url), list[i].fields,
                                          s3::payloadHash(list[i].body))
                         .constData());
        QVERIFY2(ours(list[i]) == reference[i], list[i].name);
    }
}

void TestS3Signer::sameAsCurl() {
    // curl signs with the time it runs at: its request is caught, and the same request signed here
    // with curl's time and fields must carry the same Authorization.
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost));
    // arg() replaces the lowest-numbered marker, %1, and so leaves the %20 of the encoded space as
    // it is. The port is known only after listen().
    const QString url =
        QStringLiteral(
            "http://127.0.0.1:%1/tamsel-bucket/recordings/a%20b/side.json?partNumber=2&uploadId=x~y")
            .arg(listener.serverPort());
    const QByteArray body = R"({"events":[]})";
    QProcess curl;
    // The region "default" has to be the same as the one given to s3::authorization at the end.
    curl.start(QStringLiteral("curl"),
               {"-s", "-X", "PUT", "--max-time", "10", "--aws-sigv4", "aws:amz:default:s3", "--user",
                "AKIDCURL:c0mpar3/With+Curl", "-H", "Content-Type: application/json", "--data-binary",
                QString::fromLatin1(body), url});
    if (!curl.waitForStarted(5000))
        QSKIP("curl is not installed");
    QVERIFY(listener.waitForNewConnection(10000));
    QTcpSocket* socket = listener.nextPendingConnection();
    QByteArray request;
    // The head is enough, as the body is already known here. One read may bring only part of it,
    // hence the loop.
    while (!request.contains("\r\n\r\n") && socket->waitForReadyRead(5000))
        request += socket->readAll();
    // curl waits for an answer, so it gets a minimal one and can exit before its own time limit.
    socket->write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    socket->waitForBytesWritten(2000);
    socket->close();
    curl.waitForFinished(10000);

    QHash<QByteArray, QByteArray> fields;
    // mid(1) drops the request line, and trimmed() removes the carriage return that splitting at
    // the line feed leaves behind. Names are put in lower case to match those in SignedHeaders.
    for (const auto& line : request.left(request.indexOf("\r\n\r\n")).split('\n').mid(1)) {
        // Only the first colon separates name from value, so the one before the port in Host stays
        // in the value.
        const auto colon = line.indexOf(':');
        fields.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    const QByteArray authorization = fields.value("authorization");
    QVERIFY2(authorization.startsWith("AWS4-HMAC-SHA256 "), request.constData());
    // 14 is the length of "SignedHeaders=". From "SignedHeaders=host;x-amz-date, ..." this yields
    // host and x-amz-date.
    const auto signedStart = authorization.indexOf("SignedHeaders=") + 14;
    const QList<QByteArray> names =
        authorization.mid(signedStart, authorization.indexOf(',', signedStart) - signedStart).split(';');
    s3::Fields signedByCurl;
    for (const auto& name : names) {
        // The host is left out because the signer takes it from the URL.
        if (name != "host")
            signedByCurl.append({name, fields.value(name)});
    }
    QDateTime curlTime = QDateTime::fromString(QString::fromLatin1(fields.value("x-amz-date")),
                                               QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    // The Z in the format is quoted text, so the parsed time counts as local. This relabels it as
    // UTC without shifting the hours.
    curlTime.setTimeSpec(Qt::UTC);
    QVERIFY(curlTime.isValid());
    // curl 7.88 hashes the body into its signature without sending the hash as a field.
    const QByteArray mine =
        s3::authorization("PUT", QUrl(url), signedByCurl, s3::payloadHash(body),
                          {QStringLiteral("AKIDCURL"), QStringLiteral("c0mpar3/With+Curl"), {}},
                          QStringLiteral("default"), curlTime);
    // Comparing the whole value covers the key and region it names and the list of signed fields
    // as well as the signature.
    QCOMPARE(mine, authorization);
}

QTEST_GUILESS_MAIN(TestS3Signer)
#include "tst_s3_signer.moc"
