#pragma once

#include "media/error.h"
#include "service/account.h"
#include "storage/recording_store.h"
#include "storage/uploader.h"

#include <QCoroTask>

#include <optional>

namespace tamsel {

// Finishes the upload of a recording left in the store by a failure, a quit or a crash.
struct Recovery {
    Recovery() = delete;

    // Uploads `folder` with `account`: answers the share link once the service has completed it
    // and the folder is gone; none when the movie was unusable and the recording was thrown away;
    // fails when it was not finished this time (the folder stays). A crashed recording's movie is
    // first cut back to its last whole fragment and measured. On the thread of the account's
    // shared network session; the movie is read on the thread pool. `onProgress`, when set, follows
    // the movie's parts as Uploader::onProgress does (a recording sent anew starts from nothing).
    static QCoro::Task<Result<std::optional<QString>>>
    upload(QString folder, Account account, RecordingStore store, double retryDelay = 1.0,
           std::function<void(Uploader::Progress)> onProgress = {});

    // The refusal for a recording made on another service origin.
    static APIError otherOrigin(const QUrl& server);
    // The refusal for a recording made by another sign-in whose service recording is gone.
    static APIError otherSignIn();
};

} // namespace tamsel
