#pragma once

#include <QMetaType>
#include <QString>

#include <optional>
#include <tl/expected.hpp>
#include <variant>

namespace tamsel {

// A refusal by the service: an answer outside 200-299, or a refusal the client raises itself
// (401, 403 or 0) where it decides against an upload. Compared field by field.
struct APIError {
    int status = 0;
    std::optional<QString> code;
    QString message;

    // Text for the user.
    QString errorDescription() const { return message; }
    // Worth trying again later: rate limited (429) or a server-side failure (500 and above).
    bool isRetryable() const { return status == 429 || status >= 500; }

    friend bool operator==(const APIError&, const APIError&) = default;
};

// A failure of the system rather than of the service: transport, file system, JSON reading,
// media or a desktop service. `code` is the domain's own number (QNetworkReply::NetworkError,
// errno, an FFmpeg error) where there is one.
struct SystemError {
    enum class Domain { Network, File, Json, Media, Platform };
    Domain domain = Domain::Platform;
    int code = 0;
    QString description;

    friend bool operator==(const SystemError&, const SystemError&) = default;
};

// Every failure the kit hands to its callers: a service refusal or a system error.
struct Error {
    std::variant<APIError, SystemError> value;

    Error(APIError e)
        : value(std::move(e)) {}
    Error(SystemError e)
        : value(std::move(e)) {}

    static Error network(int code, QString description) {
        return SystemError{SystemError::Domain::Network, code, std::move(description)};
    }
    static Error file(QString description, int code = 0) {
        return SystemError{SystemError::Domain::File, code, std::move(description)};
    }
    static Error json(QString description) {
        return SystemError{SystemError::Domain::Json, 0, std::move(description)};
    }
    static Error media(QString description, int code = 0) {
        return SystemError{SystemError::Domain::Media, code, std::move(description)};
    }

    // The service's refusal, or null for a system error.
    const APIError* api() const { return std::get_if<APIError>(&value); }
    const SystemError* system() const { return std::get_if<SystemError>(&value); }
    bool isNetwork() const {
        auto s = system();
        return s && s->domain == SystemError::Domain::Network;
    }
    // The one sentence shown to the user.
    QString description() const {
        if (auto a = api())
            return a->errorDescription();
        return system()->description;
    }

    friend bool operator==(const Error&, const Error&) = default;
};

template <typename T> using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(Error e) {
    return tl::unexpected<Error>(std::move(e));
}

} // namespace tamsel
