#pragma once

// Random identifiers and secrets of the reference service, and the hashes it keeps in their place.
// Every random value comes from QRandomGenerator::system() (the operating system's secure source).

#include <QByteArray>
#include <QString>

namespace tamsel::server {

// A new recording id: 24 characters of [A-Za-z0-9]. Unguessable: the share link's only key.
QString newRecordingId();

// True for 20 or more characters of [A-Za-z0-9] (and at most 64): the only ids that ever reach a
// file name or a query.
bool isRecordingId(QStringView text);

// A new bearer token: `prefix` followed by 40 lower-case hexadecimal digits.
QString newToken(const QString& prefix);

// `bytes` random bytes as 2 * bytes lower-case hexadecimal digits (session cookies, CSRF seeds).
QString newSecretHex(int bytes);

// True when `text` is exactly `length` lower-case hexadecimal digits.
bool isLowerHex(QStringView text, qsizetype length);

// SHA-256 of the UTF-8 text as 64 lower-case hexadecimal digits: what the database keeps of a
// token or a session cookie.
QString sha256Hex(const QString& text);
QString sha256Hex(const QByteArray& bytes);

// HMAC-SHA-256 of `message` under `key`, as lower-case hexadecimal digits.
QString hmacHex(const QByteArray& key, const QByteArray& message);

// Compares two strings in time that depends only on their lengths.
bool constantTimeEquals(const QString& a, const QString& b);

} // namespace tamsel::server
