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

// `text` as a sentence that another may follow: with a full stop unless it ends in one already.
inline QString sentence(QString text) {
    text = text.trimmed();
    if (!text.isEmpty() && !text.endsWith(u'.') && !text.endsWith(u'!') && !text.endsWith(u'?') &&
        !text.endsWith(u'\u2026'))
        text += u'.';
    return text;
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

// `argument` as a message may show it: as typed when it is a plain word or option (letters,
// digits and dashes, at most 40 of them), else nothing. An unknown argument may be a sign-in link
// or a pasted token, and stderr ends up in terminals' scrollback and in logs.
inline QString shownArgument(const QString& argument) {
    if (argument.isEmpty() || argument.size() > 40)
        return {};
    for (const QChar c : argument)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != u'-')
            return {};
    return u' ' + argument;
}

} // namespace tamsel::cli
