// The controller's pending uploads: recordings left in the store are retried at launch, every
// minute and on request, one job per recording, with the last failure of each kept for the menu
// and the window.

#include "controller/app_delegate.h"

#include "home/main_window.h"

#include "engine/recorder.h"
#include "storage/recovery.h"

#include <QAction>
#include <QDesktopServices>
#include <QDir>
#include <QPointer>
#include <QTimer>
#include <QUrl>

namespace tamsel {

namespace {

// Retried only while signed in to the recording's own server: same host and port.
bool sameServer(const QUrl& a, const QUrl& b) {
    // The host is compared in its encoded form, so an international name matches however it was
    // typed. QUrl gives -1 for a port that is not written in the address. Scheme and path are not
    // compared.
    return a.host(QUrl::FullyEncoded) == b.host(QUrl::FullyEncoded) && a.port() == b.port();
}

} // namespace

// Starts a job for each recording that is not being recorded, uploading or refused, and that
// belongs to the signed-in server. Repeated calls are harmless because m_uploading holds a folder
// for as long as its job runs.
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
        // Marked before the job starts: the coroutine may run some way, or even end, inside this
        // call, and it removes the mark itself. Inserted afterwards, the mark of a finished job
        // would stay and block later retries.
        m_uploading.insert(pending.folder);
        retryJob(pending.folder, *m_account, m_store);
    }
    sync();
}

// The parameters are taken by value because the coroutine outlives the loop in retryPending() that
// supplies them.
QCoro::Task<void> AppDelegate::retryJob(QString folder, Account account, RecordingStore store) {
    QPointer<AppDelegate> self(this);
    const std::optional<SavedRecording> record = store.load(folder);
    const QString id = record ? record->id : QString();
    auto uploading = Recovery::upload(folder, account, store, 1.0, progressOf(folder));
    const auto uploaded = co_await uploading;
    // The controller can be destroyed during the wait; from here on members are used, so the weak
    // pointer is tested first.
    if (!self)
        co_return;
    if (uploaded) {
        // A recording that was thrown away also counts as a success: its old failure is cleared,
        // but nothing is announced and no link is emitted.
        if (uploaded->how != Recovered::How::thrownAway) {
            announce(QStringLiteral("Uploaded"));
            emit this->uploaded(id, uploaded->url);
        }
        m_failures.remove(folder);
    } else {
        note(uploaded.error(), folder);
    }
    // Both entries go before sync() and uploadEnded, so whoever reacts to them no longer counts
    // this folder as uploading.
    m_uploading.remove(folder);
    m_progress.remove(folder);
    sync();
    emit uploadEnded(folder, uploaded.has_value());
}

std::function<void(Uploader::Progress)> AppDelegate::progressOf(const QString& folder) {
    QPointer<AppDelegate> self(this);
    return [self, folder](Uploader::Progress progress) {
        if (self)
            self->noteProgress(folder, progress);
    };
}

void AppDelegate::noteProgress(const QString& folder, const Uploader::Progress& progress) {
    // A late report from a finished job would otherwise put back the m_progress entry that
    // retryJob() removed.
    if (!m_uploading.contains(folder))
        return;
    m_progress[folder] = progress;
    // Bytes go out in many small steps: the window and menu take the latest a few times a second.
    if (!m_progressTimer) {
        m_progressTimer = std::make_unique<QTimer>();
        m_progressTimer->setSingleShot(true);
        m_progressTimer->setInterval(progressIntervalMs);
        QObject::connect(m_progressTimer.get(), &QTimer::timeout, this, &AppDelegate::pushProgress);
    }
    // A running timer is not restarted: steady reports would keep pushing the deadline back and
    // nothing would be shown until they paused.
    if (!m_progressTimer->isActive())
        m_progressTimer->start();
}

void AppDelegate::pushProgress() {
    mainWindow().model().setTransfer(transfer());
    if (m_uploadingItem)
        m_uploadingItem->setText(truncated(uploadingLine(), 70, 69));
}

// Adds up the running uploads whose part count is known: 2 of 5 parts and 1 of 3 give 3 of 8.
// Empty when there are none, which leaves uploadingLine() with the bare count.
std::optional<Transfer> AppDelegate::transfer() const {
    std::optional<Transfer> sum;
    for (auto it = m_progress.cbegin(); it != m_progress.cend(); ++it) {
        const Uploader::Progress& p = it.value();
        if (!m_uploading.contains(it.key()) || p.partsTotal <= 0)
            continue;
        if (!sum)
            sum.emplace();
        sum->partsSent += p.partsSent;
        sum->partsTotal += p.partsTotal;
        // Capped for each upload, so one that reports 105 of 100 bytes adds 100 and cannot hide
        // what another still has to send.
        sum->bytesSent += std::min(p.bytesSent, p.bytesTotal);
        sum->bytesTotal += p.bytesTotal;
        sum->partsSending += p.sending ? 1 : 0;
    }
    return sum;
}

QString AppDelegate::uploadingLine() const {
    QString line = QStringLiteral("Uploading %1…").arg(m_uploading.size());
    if (const std::optional<Transfer> going = transfer())
        line += QStringLiteral(" · ") + going->text();
    return line;
}

// Keeps the text of the latest failure. Only a server refusal that is not retryable also bars the
// folder from retryPending(), until tryAgainNow() lifts it; other errors are tried again.
void AppDelegate::note(const Error& error, const QString& folder) {
    m_failures[folder] = error.description();
    if (const APIError* refusal = error.api(); refusal && !refusal->isRetryable())
        m_refused.insert(folder);
}

void AppDelegate::tryAgainNow() {
    m_refused.clear();
    retryPending();
    // retryPending() returns before its own sync() when signed out or starting, yet the refusals
    // have been cleared by then.
    sync();
}

void AppDelegate::showRecordings() {
    QDir().mkpath(m_store.root());
    QDesktopServices::openUrl(QUrl::fromLocalFile(m_store.root()));
}

// Refused recordings and those of another server count as waiting too; only the running one and
// those uploading are left out.
int AppDelegate::waitingCount() const {
    const QString running = m_recorder ? m_recorder->folder() : QString();
    int count = 0;
    for (const RecordingStore::Pending& pending : m_store.pending())
        if (pending.folder != running && !m_uploading.contains(pending.folder))
            ++count;
    return count;
}

QString AppDelegate::damagedText() const {
    const QStringList damaged = m_store.damaged();
    if (damaged.isEmpty())
        return {};
    if (damaged.size() == 1)
        return QStringLiteral(
                   "A recording can't be uploaded: its record is damaged. Its movie is kept in %1.")
            .arg(QDir::toNativeSeparators(damaged.first()));
    return QStringLiteral(
               "%1 recordings can't be uploaded: their records are damaged. Their movies are kept in %2.")
        .arg(damaged.size())
        .arg(QDir::toNativeSeparators(m_store.root()));
}

// Answers the first failure in the store's order. A folder being retried is skipped, so its
// earlier failure stays hidden while the new attempt runs.
std::optional<QString> AppDelegate::waitingFailure() const {
    const QString running = m_recorder ? m_recorder->folder() : QString();
    for (const RecordingStore::Pending& pending : m_store.pending())
        if (pending.folder != running && !m_uploading.contains(pending.folder))
            if (const auto failure = m_failures.constFind(pending.folder); failure != m_failures.cend())
                return *failure;
    return std::nullopt;
}

} // namespace tamsel
