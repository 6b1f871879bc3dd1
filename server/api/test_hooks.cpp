/*
 * Queues scripted answers and keeps a bounded log of requests. addFaults() turns JSON into Fault
 * entries through readFault() and appends them to m_faults; takeFault() later searches that queue
 * in order with Fault::matches() and counts the hit down. The log is separate state: record()
 * appends to m_requests and requests() renders it as JSON, oldest first. Nothing here locks, so
 * the calls must come from one thread.
 */
#include "api/test_hooks.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace tamsel::server {

namespace {

constexpr size_t maxLoggedRequests = 10000;

// '*' matches any run of characters (also '/'); iterative, with one backtrack point.
bool globMatch(QStringView pattern, QStringView text) {
    // `star` is the last '*' seen and `resume` the text position where its run currently ends. On
    // a mismatch the run grows by one character and matching restarts behind the star. "/a*c" on
    // "/abcc": the star first takes "b", the first "c" matches but leaves text over, so the run
    // grows to "bc" and the last "c" completes the match.
    qsizetype p = 0, t = 0, star = -1, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == u'*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star >= 0) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // The text is used up, so only stars may remain, each matching an empty run: "/a*" matches
    // "/a".
    while (p < pattern.size() && pattern[p] == u'*')
        ++p;
    return p == pattern.size();
}

// Returning the unexpected value lets the same helper serve both Result<Fault> and Result<int>.
tl::unexpected<Error> bad(const QString& sentence) {
    return fail(Error::json(sentence));
}

Result<Fault> readFault(const QJsonValue& value) {
    if (!value.isObject())
        return bad(QStringLiteral("Each fault must be a JSON object."));
    const QJsonObject o = value.toObject();
    Fault f;
    if (o.contains(u"method")) {
        if (!o.value(u"method").isString())
            return bad(QStringLiteral("\"method\" must be a string."));
        // matches() compares methods exactly, so "get" has to be stored as "GET".
        f.method = o.value(u"method").toString().toUpper();
        for (const QChar c : std::as_const(f.method)) {
            if (c.unicode() < 0x21 || c.unicode() > 0x7e)
                return bad(QStringLiteral("\"method\" must be a method name."));
        }
        // An empty method is what matches() takes as any method.
        if (f.method == u"*")
            f.method.clear();
    }
    if (!o.value(u"path").isString() || !o.value(u"path").toString().startsWith(u'/'))
        return bad(QStringLiteral("\"path\" must be a path pattern starting with /."));
    f.pathPattern = o.value(u"path").toString();
    const QJsonValue status = o.value(u"status");
    // toInt() yields 0 for a number that is not a whole int, so 503.5 compares as 503.5 != 0 and
    // is refused. A missing status is no double and is refused too.
    if (!status.isDouble() || status.toDouble() != double(status.toInt()) ||
        (status.toInt() != 0 && (status.toInt() < 100 || status.toInt() > 599)))
        return bad(QStringLiteral("\"status\" must be 0 (drop the connection) or from 100 to 599."));
    f.status = status.toInt();
    const QJsonValue body = o.value(u"body");
    if (body.isString()) {
        f.body = body.toString().toUtf8();
        // Parsed only to pick the content type; the bytes go out as given. The string {"a":1} is
        // labelled JSON, the string busy plain text.
        QJsonParseError error{};
        QJsonDocument::fromJson(f.body, &error);
        f.contentType =
            error.error == QJsonParseError::NoError ? "application/json" : "text/plain; charset=utf-8";
    } else if (body.isObject()) {
        f.body = QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact);
        f.contentType = "application/json";
    } else if (body.isArray()) {
        f.body = QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact);
        f.contentType = "application/json";
    } else if (!body.isUndefined() && !body.isNull()) {
        return bad(QStringLiteral("\"body\" must be a string or JSON."));
    }
    // Read after the body, so that an explicit type replaces the one derived from it.
    if (o.contains(u"contentType")) {
        if (!o.value(u"contentType").isString())
            return bad(QStringLiteral("\"contentType\" must be a string."));
        const QString type = o.value(u"contentType").toString();
        // It becomes a header of the answer: printable ASCII only, so it cannot add headers or lines.
        for (const QChar c : type) {
            if (c.unicode() < 0x20 || c.unicode() > 0x7e)
                return bad(QStringLiteral("\"contentType\" must be printable ASCII on one line."));
        }
        f.contentType = type.toLatin1();
    }
    if (o.contains(u"times")) {
        const QJsonValue times = o.value(u"times");
        // Zero must be refused here: takeFault() counts down before it tests, so a fault with 0
        // would still answer once.
        if (!times.isDouble() || times.toDouble() != double(times.toInt()) || times.toInt() < 1)
            return bad(QStringLiteral("\"times\" must be a whole number of at least 1."));
        f.times = times.toInt();
    }
    return f;
}

} // namespace

bool Fault::matches(const QString& m, const QString& path) const {
    return (method.isEmpty() || method == m) && globMatch(pathPattern, path);
}

QJsonObject LoggedRequest::toJson() const {
    return QJsonObject{
        {QStringLiteral("method"), method},
        {QStringLiteral("path"), path},
        {QStringLiteral("query"), query},
        {QStringLiteral("headers"), QJsonArray::fromStringList(headerNames)},
        {QStringLiteral("authorized"), authorized},
        {QStringLiteral("bodyLength"), double(bodyLength)},
        {QStringLiteral("bodySha256"), bodySha256},
        {QStringLiteral("status"), status},
        {QStringLiteral("fault"), fault},
    };
}

Result<int> TestHooks::addFaults(const QJsonValue& value) {
    // Faults gather here first, so an error in the third of three leaves the queue as it was.
    QList<Fault> added;
    const QJsonArray list = value.isArray() ? value.toArray() : QJsonArray{value};
    if (list.isEmpty())
        return bad(QStringLiteral("No fault given."));
    for (const auto& item : list) {
        auto fault = readFault(item);
        if (!fault)
            return fail(fault.error());
        added.append(*fault);
    }
    m_faults.append(added);
    return int(added.size());
}

std::optional<Fault> TestHooks::takeFault(const QString& method, const QString& path) {
    for (qsizetype i = 0; i < m_faults.size(); ++i) {
        if (!m_faults[i].matches(method, path))
            continue;
        // Copied before the countdown, as removeAt() destroys the entry. With times 2 the first
        // match leaves 1 and the second removes it; until then it hides later faults that match
        // the same request.
        Fault fault = m_faults[i];
        if (--m_faults[i].times <= 0)
            m_faults.removeAt(i);
        return fault;
    }
    return std::nullopt;
}

void TestHooks::record(LoggedRequest request) {
    m_requests.push_back(std::move(request));
    // The oldest entries go first, which bounds the memory a long test run takes.
    while (m_requests.size() > maxLoggedRequests)
        m_requests.pop_front();
}

QJsonArray TestHooks::requests() const {
    QJsonArray list;
    for (const auto& r : m_requests)
        list.append(r.toJson());
    return list;
}

} // namespace tamsel::server
