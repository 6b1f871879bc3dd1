#pragma once

// The service's HTML pages: sign-in, library, watch page and short messages. Plain HTML with a little
// inline script (allowed by a per-response nonce); every outside text is escaped.

#include "database/database.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace tamsel::server::pages {

// Escapes & < > " ' for HTML text and attribute values.
QString escape(QStringView text);

// The sign-in form. `problem`, when not empty, is shown above the field. `askCode`: sign-up is by
// invitation, the form also asks for the code.
QByteArray signIn(const QString& state, const QString& csrf, const QString& workspace, const QString& problem,
                  bool askCode = false);

// A page with a title and one paragraph (errors, notices).
QByteArray message(const QString& title, const QString& text);

// Shown while the browser hands the sign-in over to the app.
QByteArray opening();

struct LibraryItem {
    RecordingRow row;
    bool hasPoster = false;
};
QByteArray library(const std::optional<QString>& workspace, const QList<LibraryItem>& items,
                   const QString& nonce);

struct WatchItem {
    RecordingRow row;
    bool hasPoster = false;
    bool hasCursor = false;
    bool hasEvents = false;
    bool hasAudio = false;
};
QByteArray watch(const WatchItem& item, const QString& nonce);

// "m:ss" (or "h:mm:ss").
QString clockText(double seconds);

} // namespace tamsel::server::pages
