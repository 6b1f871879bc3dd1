#pragma once

// The subcommands of `tamsel`. Each writes its results on stdout (one JSON document with --json),
// its messages on stderr, and answers the exit status. GUI thread (the command's only thread).

#include "media/error.h"
#include "service/account.h"
#include "service/account_environment.h"
#include "storage/recording_store.h"

#include "capture/capture_source.h"

#include <QCoroTask>
#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

#include <optional>

namespace tamsel::cli {

// `tamsel pending [--json]`: the recordings waiting in the store.
int pending(const RecordingStore& store, bool json);

// `tamsel upload [--json]`: recovery once for every pending recording of the account's server.
// Exit status 0 when none failed.
QCoro::Task<int> upload(RecordingStore store, Account account, bool json);

// What `tamsel record` was asked to do.
struct RecordRequest {
    std::optional<quint32> display; // RandR output id; none: the main display
    std::optional<quint32> window;  // X window id
    bool microphone = true;
    bool systemAudio = true;
    std::optional<QString> microphoneID;
    std::optional<double> duration; // seconds; none: until SIGINT or SIGTERM
    bool json = false;

    // Reads the options after `record`; fails with a sentence naming the bad option.
    static Result<RecordRequest> parse(const QStringList& args, bool json);
};

// `tamsel record ...`: records until SIGINT, SIGTERM, --duration or a limit, printing the link at
// once, then finishes the upload. Exit status 0 when uploaded; 1 (the recording left pending) on a
// failure after the start.
QCoro::Task<int> record(RecordingStore store, Account account, RecordRequest request);

// `tamsel sources [--json]`: the displays and windows that can be recorded.
int sources(bool json);

// What `tamsel sources --json`, `pending --json` and `upload --json` write (and the MCP tools
// answer): the sources with the capture backend's name; the store's waiting recordings; the
// result of an upload of each waiting recording of the account's server, with `failed` counted.
QJsonObject sourcesJSON(const CaptureSources& all);
QJsonArray pendingJSON(const RecordingStore& store);
// `print` writes each result for a person as it comes, as `tamsel upload` without --json does.
QCoro::Task<QJsonArray> uploadAll(RecordingStore store, Account account, int* failed = nullptr,
                                  bool print = false);

// The source that `request`'s display or window names (else the main display), or none with the
// reason in `why`.
std::optional<CaptureSource> chooseSource(const CaptureSources& all, const RecordRequest& request,
                                          QString* why);

} // namespace tamsel::cli
