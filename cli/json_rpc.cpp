/*
 * Turns one line of input into a Message whose kind tells the server how to treat it, and checks
 * tool arguments against a schema. read() goes from the outside in: JSON syntax, object shape,
 * version, method, id, then params, and the first fault decides the error code. checkArguments()
 * likewise stops at its first fault and returns a sentence for it. Neither keeps state between
 * calls.
 */
#include "json_rpc.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

namespace tamsel::cli::jsonRpc {

namespace {

QString typeName(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Bool:
        return QStringLiteral("a boolean");
    case QJsonValue::Double:
        return QStringLiteral("a number");
    case QJsonValue::String:
        return QStringLiteral("a string");
    case QJsonValue::Array:
        return QStringLiteral("an array");
    case QJsonValue::Object:
        return QStringLiteral("an object");
    case QJsonValue::Undefined:
        break;
    }
    return QStringLiteral("nothing");
}

// "a string", "an integer"... for a JSON Schema type.
QString typeWord(const QString& type) {
    if (type == u"integer" || type == u"object")
        return QStringLiteral("an ") + type;
    return QStringLiteral("a ") + type;
}

// Whether `value` is of the JSON Schema type `type` (the types our input schemas use).
bool hasType(const QJsonValue& value, const QString& type) {
    if (type == u"string")
        return value.isString();
    if (type == u"boolean")
        return value.isBool();
    if (type == u"number")
        return value.isDouble() && std::isfinite(value.toDouble());
    if (type == u"integer")
        return isInteger(value);
    if (type == u"object")
        return value.isObject();
    // A property whose type is missing or not listed above accepts no value.
    return false;
}

} // namespace

bool isInteger(const QJsonValue& value) {
    const double n = value.toDouble();
    return value.isDouble() && std::isfinite(n) && n == std::floor(n) && std::fabs(n) < 9007199254740992.0;
}

Message read(const QByteArray& line) {
    Message m;
    if (line.trimmed().isEmpty())
        return m;
    // Fills `m` and returns a copy, so each use must be returned at once. `method` is still empty
    // in the faults raised before it is read.
    const auto fault = [&m](const QJsonValue& id, int code, const QString& error) {
        m.kind = Message::fault;
        m.id = id;
        m.code = code;
        m.error = error;
        return m;
    };
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError)
        return fault(QJsonValue::Null, parseError,
                     QStringLiteral("Parse error: %1.").arg(error.errorString()));
    if (!document.isObject())
        return fault(QJsonValue::Null, invalidRequest,
                     document.isArray() ? QStringLiteral("Invalid request: batches are not supported.")
                                        : QStringLiteral("Invalid request: a message is a JSON object."));
    const QJsonObject message = document.object();
    const QJsonValue id = message.value("id");
    const bool hasId = message.contains("id");
    const bool idValid = id.isString() || isInteger(id);
    // An unusable id is not echoed: a message with the id 1.5 is answered with the id null.
    const QJsonValue answerTo = idValid ? id : QJsonValue(QJsonValue::Null);
    if (message.value("jsonrpc").toString() != u"2.0")
        return fault(answerTo, invalidRequest,
                     QStringLiteral("Invalid request: \"jsonrpc\" must be \"2.0\"."));
    // "method" is looked for first, so an object with both "method" and "result" is not taken for
    // a response. A response is accepted without judging its id, and `m.id` stays null.
    if (!message.contains("method")) {
        if (message.contains("result") || message.contains("error")) {
            m.kind = Message::response;
            return m;
        }
        return fault(answerTo, invalidRequest, QStringLiteral("Invalid request: \"method\" is missing."));
    }
    // An absent id is fine and makes a notification, but an id given as null is refused, since it
    // is neither a string nor an integer.
    if (!message.value("method").isString() || (hasId && !idValid))
        return fault(answerTo, invalidRequest,
                     QStringLiteral(
                         "Invalid request: \"method\" must be a string and \"id\" a string or an integer."));
    // Set before the params are judged, so a notification with unusable params still carries its
    // method, with `params` left empty.
    m.method = message.value("method").toString();
    if (message.contains("params") && !message.value("params").isObject()) {
        if (!hasId) { // a notification is never answered, not even with an error
            m.kind = Message::notification;
            return m;
        }
        return fault(id, invalidParams, QStringLiteral("Invalid params: \"params\" must be an object."));
    }
    // Absent params become an empty object here, the same as "params": {}.
    m.params = message.value("params").toObject();
    m.kind = hasId ? Message::request : Message::notification;
    m.id = hasId ? id : QJsonValue(QJsonValue::Null);
    return m;
}

// Given arguments are checked before missing ones. If the schema types "duration" as number and
// the arguments hold "duration": "5", hasType() fails and the result is: The argument "duration"
// must be a number, not a string.
QString checkArguments(const QJsonObject& arguments, const QJsonObject& schema) {
    const QJsonObject properties = schema["properties"].toObject();
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        if (!properties.contains(it.key()))
            return QStringLiteral("Unknown argument \"%1\".").arg(it.key());
        const QJsonObject property = properties[it.key()].toObject();
        const QString type = property["type"].toString();
        if (!hasType(it.value(), type))
            return QStringLiteral("The argument \"%1\" must be %2, not %3.")
                .arg(it.key(), typeWord(type), typeName(it.value()));
        // The type check above comes first, so a string cannot be read as 0 here. The limit is
        // inclusive: a value equal to the minimum passes.
        if (property.contains("minimum") && it.value().toDouble() < property["minimum"].toDouble())
            return QStringLiteral("The argument \"%1\" must be at least %2.")
                .arg(it.key())
                .arg(property["minimum"].toDouble());
        if (property.contains("minLength") && it.value().toString().size() < property["minLength"].toInt())
            return QStringLiteral("The argument \"%1\" must not be empty.").arg(it.key());
    }
    // Presence is enough here, because an argument given as null has already failed the type
    // check.
    for (const QJsonValue& required : schema["required"].toArray())
        if (!arguments.contains(required.toString()))
            return QStringLiteral("The argument \"%1\" is missing.").arg(required.toString());
    return {};
}

} // namespace tamsel::cli::jsonRpc
