#pragma once

// How the subcommands write: results on stdout (flushed at once, so a caller reading a pipe sees
// a link the moment it exists), messages on stderr, --json as one indented document.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <cstdio>

namespace tamsel::cli {

inline void out(const QString& line) {
    std::fputs(qPrintable(line + u'\n'), stdout);
    std::fflush(stdout);
}

inline void err(const QString& line) {
    std::fputs(qPrintable(line + u'\n'), stderr);
    std::fflush(stderr);
}

inline void outJSON(const QJsonValue& value) {
    const QJsonDocument doc =
        value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject());
    std::fputs(doc.toJson(QJsonDocument::Indented).constData(), stdout);
    std::fflush(stdout);
}

// A failure of the command: "tamsel: message" on stderr and, with --json, the error object on
// stdout ({"result": "failed", "error": message} with the `details` added), so a script reading
// stdout learns of it too.
inline void failed(const QString& message, bool json, QJsonObject details = {}) {
    err(QStringLiteral("tamsel: ") + message);
    if (json) {
        details.insert(QStringLiteral("result"), QStringLiteral("failed"));
        details.insert(QStringLiteral("error"), message);
        outJSON(details);
    }
}

} // namespace tamsel::cli
