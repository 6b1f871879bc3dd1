// Callback URLs come from outside: any web page can open a tamsel:// URL. Feeds the bytes to the
// callback reader as a whole URL and as a fragment, through both the QUrl and the text form, and
// checks that an accepted callback always names one of the program's own origins and a token.

#include "service/connect.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <cstdlib>

using namespace tamsel;

namespace {

const QList<QUrl>& servers() {
    static const QList<QUrl> list{QUrl(QStringLiteral("https://global.example")),
                                  QUrl(QStringLiteral("https://eu.example"))};
    return list;
}

const QString state = QStringLiteral("0123456789abcdef0123456789abcdef");

void check(const std::optional<Account>& account) {
    if (account && (!servers().contains(account->server) || !Account::isToken(account->token)))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString withFragment = QStringLiteral("tamsel://connect#") + text;
    check(Connect::account(QUrl(text), servers(), state));
    check(Connect::account(text, servers(), state));
    check(Connect::account(QUrl(withFragment), servers(), state));
    check(Connect::account(QUrl(withFragment, QUrl::StrictMode), servers(), state));
    check(Connect::account(withFragment, servers(), state));
    return 0;
}
