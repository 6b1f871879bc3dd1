#pragma once

#include "media/error.h"
#include "service/account.h"
#include "storage/recording_store.h"
#include "storage/uploader.h"

#include <QCoroTask>

namespace tamsel {

// What became of a recording that recovery took up.
struct Recovered {
    enum class How {
        uploaded,       // the movie here was sent and the recording completed
        fromService,    // completed with the parts the service held: the movie here had lost them
        finishedBefore, // an earlier run had completed it: nothing more was sent
        thrownAway,     // nothing usable here, none on the service: discarded there, removed here
    };
    How how = How::uploaded;
    QString url;         // the share link; empty when thrown away
    double duration = 0; // the length the recording was completed with, in seconds

    friend bool operator==(const Recovered&, const Recovered&) = default;
};

// Finishes the upload of a recording left in the store by a failure, a quit, a crash or a power
// cut.
struct Recovery {
    Recovery() = delete;

    // Uploads `folder` with `account`; the folder is gone once the service has completed it, and
    // the answer says how that went. A recording whose capture was cut off has its movie and
    // audio copy cut back to their last sound fragments first. It is never thrown away while
    // the service holds parts of it: when the movie here lost what was sent (a power cut), the
    // recording is completed with those parts, for the length they cover. Fails when it was not
    // finished this time (the folder stays), and at once when another writer holds the folder.
    // On the thread of the account's shared network session; files are read on the thread pool.
    // `onProgress`, when set, follows the movie's parts as Uploader::onProgress does (a recording
    // sent anew starts from nothing).
    static QCoro::Task<Result<Recovered>> upload(QString folder, Account account, RecordingStore store,
                                                 double retryDelay = 1.0,
                                                 std::function<void(Uploader::Progress)> onProgress = {});

    // The refusal for a recording made on another service origin.
    static APIError otherOrigin(const QUrl& server);
    // The refusal for a recording made by another sign-in whose service recording is gone.
    static APIError otherSignIn();
};

} // namespace tamsel
