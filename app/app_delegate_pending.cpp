// The controller's pending uploads: recordings left in the store are retried at launch, every
// minute and on request, one job per recording, with the last failure of each kept for the menu
// and the window.

#include "app_delegate.h"

#include "engine/recorder.h"
#include "storage/recovery.h"

#include <QDesktopServices>
#include <QDir>
#include <QPointer>
#include <QUrl>

namespace tamsel {

namespace {

// Retried only while signed in to the recording's own server: same host and port.
bool sameServer(const QUrl& a, const QUrl& b) {
    // Two URLs that name no port match, since port() gives -1 for both; scheme and path play no
    // part.
    return a.host(QUrl::FullyEncoded) == b.host(QUrl::FullyEncoded) && a.port() == b.port();
}

} // namespace

void AppDelegate::retryPending() {
    if (!m_account || m_starting)
        return;
    const QString running = m_recorder ? m_recorder->folder() : QString();
    for (const RecordingStore::Pending& pending : m_store.pending()) {
        if (pending.folder == running || m_uploading.contains(pending.folder) ||
            m_refused.contains(pending.folder))
            continue;
        if (!sameServer(pending.recording.server, m_account->server))
            continue;
        // Marked before the job starts: a QCoro task runs at once up to its first suspension, so a
        // job that ended straight away would otherwise be marked after its own removal and never
        // be retried.
        m_uploading.insert(pending.folder);
        retryJob(pending.folder, *m_account, m_store);
    }
    sync();
}

// Takes its arguments by value because the coroutine outlives the loop in retryPending() that
// supplies them.
QCoro::Task<void> AppDelegate::retryJob(QString folder, Account account, RecordingStore store) {
    QPointer<AppDelegate> self(this);
    const auto uploaded = co_await Recovery::upload(folder, account, store, 1.0);
    // The controller may have been destroyed during the upload; no member may be touched then.
    if (!self)
        co_return;
    // Two levels: the outer one says whether the upload failed, the inner bool whether to announce
    // it. An inner false still clears the old failure.
    if (uploaded) {
        if (*uploaded)
            announce(QStringLiteral("Uploaded"));
        m_failures.remove(folder);
    } else {
        note(uploaded.error(), folder);
    }
    // Unmarked before sync() and the signal, so both find the folder no longer uploading.
    m_uploading.remove(folder);
    sync();
    emit uploadEnded(folder, uploaded.has_value());
}

void AppDelegate::note(const Error& error, const QString& folder) {
    m_failures[folder] = error.description();
    // Only an API error that isn't retryable blocks the folder; other failures leave it open to
    // the next retryPending().
    if (const APIError* refusal = error.api(); refusal && !refusal->isRetryable())
        m_refused.insert(folder);
}

void AppDelegate::tryAgainNow() {
    m_refused.clear();
    retryPending();
    // Needed although retryPending() syncs too: it returns early when signed out or starting.
    sync();
}

void AppDelegate::showRecordings() {
    QDir().mkpath(m_store.root());
    QDesktopServices::openUrl(QUrl::fromLocalFile(m_store.root()));
}

// Refused recordings count as well: with four pending, one being recorded and one uploading, the
// answer is 2.
int AppDelegate::waitingCount() const {
    const QString running = m_recorder ? m_recorder->folder() : QString();
    int count = 0;
    for (const RecordingStore::Pending& pending : m_store.pending())
        if (pending.folder != running && !m_uploading.contains(pending.folder))
            ++count;
    return count;
}

std::optional<QString> AppDelegate::waitingFailure() const {
    const QString running = m_recorder ? m_recorder->folder() : QString();
    for (const RecordingStore::Pending& pending : m_store.pending())
        if (pending.folder != running && !m_uploading.contains(pending.folder))
            if (const auto failure = m_failures.constFind(pending.folder); failure != m_failures.cend())
                return *failure;
    return std::nullopt;
}

} // namespace tamsel
