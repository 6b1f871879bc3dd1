#pragma once

// The subcommands of `tamsel`. Each writes its results on stdout (one JSON document with --json),
// its messages on stderr, and answers the exit status. GUI thread (the command's only thread).

#include "service/account.h"
#include "service/error.h"
#include "storage/recording_store.h"

#include <QCoroTask>
#include <QStringList>

namespace tamsel::cli {

// The signed-in account: TAMSEL_SERVER (the origin of one of the regions) with TAMSEL_TOKEN.
// Fails with a sentence for the user that never repeats the token.
Result<Account> accountFromEnvironment();

// `tamsel pending [--json]`: the recordings waiting in the store.
int pending(const RecordingStore& store, bool json);

// `tamsel upload [--json]`: recovery once for every pending recording of the account's server.
// Exit status 0 when none failed.
QCoro::Task<int> upload(RecordingStore store, Account account, bool json);

} // namespace tamsel::cli
