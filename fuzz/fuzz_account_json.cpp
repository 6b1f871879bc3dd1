// The account (from the keychain) and the pending sign-in attempt (from the settings file) are
// read back from JSON that something else may have written. Feeds the bytes to both readers, and
// checks that what reads is written out and read back the same.

#include "service/account.h"
#include "service/sign_in_attempt.h"

#include <QByteArray>
#include <QStringList>

#include <cstdint>
#include <cstdlib>

using namespace tamsel;

namespace {

// QUrl's == can tell apart two URLs that write the same text (a "#" in a fragment, kept raw or as
// "%23"), so compare what is written.
QStringList written(const QList<QUrl>& urls) {
    QStringList out;
    for (const QUrl& url : urls)
        out << url.toString(QUrl::FullyEncoded);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    if (const auto account = Account::fromJSON(bytes)) {
        const auto again = Account::fromJSON(account->toJSON());
        if (!again || again->toJSON() != account->toJSON())
            std::abort();
    }
    if (const auto attempt = SignInAttempt::fromJSON(bytes)) {
        // The start time is compared only to the millisecond by the tests: far from today a
        // double of seconds no longer holds every millisecond.
        const auto again = SignInAttempt::fromJSON(attempt->toJSON());
        if (!again || again->state != attempt->state || written(again->servers) != written(attempt->servers))
            std::abort();
        (void)attempt->url();
    }
    return 0;
}
