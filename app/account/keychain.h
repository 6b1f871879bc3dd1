#pragma once

// The signed-in account in the desktop's keyring (the Secret Service, through QtKeychain): one item
// of the service "app.tamsel.Tamsel" under the key "account", holding the account's JSON. The
// token lives nowhere else: no plain-text fallback is ever used.

#include "media/error.h"
#include "service/account.h"

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <optional>

namespace tamsel {

class Keychain {
public:
    // Every job gets `limit` to finish: a locked keyring may put up an unlock prompt that nobody
    // answers, and the application must not wait for it forever. A job that runs out counts as
    // failed (it is left to end by itself).
    explicit Keychain(std::chrono::milliseconds limit = std::chrono::seconds(10));

    // The keyring's service name, "app.tamsel.Tamsel", and the item's key, "account".
    static QString service();
    static QString key();

    // The stored account; none when there is none, the keyring is missing, locked past the limit or
    // refuses, or the item does not read as an account. Reports nothing else. GUI thread.
    QCoro::Task<std::optional<Account>> load() const;

    // Replaces the stored account. Fails with a platform error whose description tells the user
    // what went wrong (no keyring, no answer within the limit, the keyring's own refusal). GUI thread.
    QCoro::Task<Result<void>> save(Account account) const;

    // Removes the item; a missing item, a missing keyring or no answer are ignored. GUI thread.
    QCoro::Task<void> clear() const;

private:
    std::chrono::milliseconds m_limit;
};

} // namespace tamsel
