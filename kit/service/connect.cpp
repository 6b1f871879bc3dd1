#include "service/connect.h"

#include <QHash>
#include <QRandomGenerator>
#include <QStringDecoder>

namespace tamsel::Connect {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A parameter value: "+" stands for a space, then percent escapes give bytes that must form
// UTF-8 text. None for a "%" without two hex digits after it, or bytes that are not UTF-8: the
// value cannot be told, so the caller drops the parameter instead of guessing.
std::optional<QString> decodeValue(QStringView encoded) {
    // '%', '+' and hex digits are ASCII, and no byte of a multi-byte UTF-8 sequence is, so
    // working on the UTF-8 bytes is the same as working on the characters.
    const QByteArray in = encoded.toUtf8();
    QByteArray bytes;
    bytes.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%') {
            if (i + 2 >= in.size())
                return std::nullopt;
            const int high = hexValue(in[i + 1]);
            const int low = hexValue(in[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            bytes += char(high * 16 + low);
            i += 2;
        } else {
            bytes += c;
        }
    }
    // Keep a leading byte-order mark: the value is stored unchanged after decoding.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// The fragment's name=value pairs. Names are taken as written; the last occurrence of a name
// decides, and one whose value does not decode removes the name.
QHash<QString, QString> parameters(QStringView encodedFragment) {
    QHash<QString, QString> result;
    for (const QStringView piece : encodedFragment.split(u'&', Qt::SkipEmptyParts)) {
        const qsizetype equals = piece.indexOf(u'=');
        if (equals < 0)
            continue;
        const QString name = piece.left(equals).toString();
        if (auto value = decodeValue(piece.mid(equals + 1)))
            result.insert(name, *value);
        else
            result.remove(name);
    }
    return result;
}

std::optional<Account> accountFrom(const QString& scheme, const QString& host,
                                   std::optional<QStringView> encodedFragment, const QList<QUrl>& servers,
                                   const QString& state) {
    if (scheme != Connect::scheme() || host != u"connect" || !encodedFragment)
        return std::nullopt;
    const auto params = parameters(*encodedFragment);

    const auto callbackState = params.constFind(QStringLiteral("state"));
    if (callbackState == params.cend() || *callbackState != state)
        return std::nullopt;
    const auto token = params.constFind(QStringLiteral("token"));
    if (token == params.cend() || !Account::isToken(*token))
        return std::nullopt;
    const auto serverText = params.constFind(QStringLiteral("server"));
    if (serverText == params.cend())
        return std::nullopt;
    const QUrl server(*serverText, QUrl::StrictMode);
    if (!server.isValid())
        return std::nullopt;

    for (const QUrl& allowed : servers) {
        if (!sameOrigin(allowed, server))
            continue;
        std::optional<QString> workspace;
        if (const auto w = params.constFind(QStringLiteral("workspace")); w != params.cend())
            workspace = *w;
        // The account keeps the program's own origin, never the callback's text.
        return Account{allowed, *token, workspace};
    }
    return std::nullopt;
}

bool allowedInFragment(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return QByteArrayView("-._~!$&'()*+,;=:@/?%").contains(c);
}

// The fragment as a URL would hold it: characters a fragment cannot hold are percent-encoded as
// UTF-8, and every "%" is left alone, valid escape or not.
QString encodedFragment(QStringView raw) {
    static const char digits[] = "0123456789ABCDEF";
    QString out;
    for (const char c : raw.toUtf8()) {
        if (allowedInFragment(c)) {
            out += QLatin1Char(c);
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out += u'%';
            out += QLatin1Char(digits[byte >> 4]);
            out += QLatin1Char(digits[byte & 0xf]);
        }
    }
    return out;
}

} // namespace

QString scheme() {
    return QStringLiteral("tamsel");
}

QString newState() {
    static const char digits[] = "0123456789abcdef";
    QString state;
    state.reserve(32);
    auto* random = QRandomGenerator::system();
    for (int i = 0; i < 16; ++i) {
        const auto byte = random->bounded(256u);
        state += QLatin1Char(digits[byte >> 4]);
        state += QLatin1Char(digits[byte & 0xf]);
    }
    return state;
}

QUrl url(const QUrl& server, const QString& state) {
    QUrl page;
    page.setScheme(server.scheme());
    page.setHost(server.host(QUrl::FullyEncoded), QUrl::StrictMode);
    page.setPort(server.port());
    page.setPath(QStringLiteral("/connect-app"));
    page.setQuery(QStringLiteral("state=") + QString::fromLatin1(QUrl::toPercentEncoding(state)),
                  QUrl::StrictMode);
    return page;
}

std::optional<Account> account(const QUrl& callback, const QList<QUrl>& servers, const QString& state) {
    if (!callback.isValid())
        return std::nullopt;
    std::optional<QString> fragment;
    if (callback.hasFragment())
        fragment = callback.fragment(QUrl::FullyEncoded);
    return accountFrom(callback.scheme(), callback.host(), fragment, servers, state);
}

std::optional<Account> account(const QString& callback, const QList<QUrl>& servers, const QString& state) {
    const qsizetype hash = callback.indexOf(u'#');
    // Scheme and host come from the part before the fragment, so that nothing in the fragment can
    // change how they are read.
    const QUrl head(hash < 0 ? callback : callback.left(hash));
    if (!head.isValid())
        return std::nullopt;
    std::optional<QString> fragment;
    if (hash >= 0)
        fragment = encodedFragment(QStringView(callback).mid(hash + 1));
    return accountFrom(head.scheme(), head.host(), fragment, servers, state);
}

bool sameOrigin(const QUrl& a, const QUrl& b) {
    // QUrl gives an empty scheme and host when they are absent, and port -1 for no port.
    return a.scheme() == b.scheme() && a.host(QUrl::FullyEncoded) == b.host(QUrl::FullyEncoded) &&
           a.port() == b.port();
}

} // namespace tamsel::Connect
