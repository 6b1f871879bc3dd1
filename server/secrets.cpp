/*
 * Makes random ids and tokens, checks the form of ids and hex strings, and computes hashes as
 * lowercase hex. All randomness comes from the system generator, and the functions keep no state
 * of their own between calls.
 */
#include "secrets.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

namespace tamsel::server {

QString newRecordingId() {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString id;
    id.reserve(24);
    auto* random = QRandomGenerator::system();
    // 26 + 26 + 10 characters give indexes 0 to 61, which leaves out the array's closing zero.
    for (int i = 0; i < 24; ++i)
        id.append(QLatin1Char(alphabet[random->bounded(62)])); // bounded() is uniform
    return id;
}

// Allowing only ASCII letters and digits keeps "/" and "." out of paths built from an id.
bool isRecordingId(QStringView text) {
    if (text.size() < 20 || text.size() > 64)
        return false;
    for (const QChar c : text) {
        const bool ok = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9');
        if (!ok)
            return false;
    }
    return true;
}

// Each byte becomes two digits, so 6 bytes give 12 characters.
QString newSecretHex(int bytes) {
    QByteArray raw(bytes, Qt::Uninitialized);
    auto* random = QRandomGenerator::system();
    for (auto& b : raw)
        b = char(random->bounded(256));
    return QString::fromLatin1(raw.toHex());
}

QString newToken(const QString& prefix) {
    return prefix + newSecretHex(20);
}

bool isLowerHex(QStringView text, qsizetype length) {
    if (text.size() != length)
        return false;
    for (const QChar c : text) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

QString sha256Hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QString sha256Hex(const QString& text) {
    return sha256Hex(text.toUtf8());
}

QString hmacHex(const QByteArray& key, const QByteArray& message) {
    // Qt takes the message before the key, the reverse of this function's order.
    return QString::fromLatin1(
        QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha256).toHex());
}

bool constantTimeEquals(const QString& a, const QString& b) {
    if (a.size() != b.size())
        return false;
    char16_t diff = 0;
    // Differences are gathered without an early exit, so the time does not show where the first
    // one lies; only unequal lengths return at once.
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= a[i].unicode() ^ b[i].unicode();
    return diff == 0;
}

} // namespace tamsel::server
