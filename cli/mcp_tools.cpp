// The tools of `tamsel mcp`. A recording goes through the running application when there is one
// (its D-Bus interface, so the person sees it in the tray and can stop it), else it is made in
// this process as `tamsel record` makes one. What the client started is stopped and uploaded when
// the client goes; what a person started is never touched then.

#include "app_bus.h"
#include "commands.h"
#include "mcp.h"

#include "capture/screen_capture.h"
#include "engine/recorder.h"
#include "service/account_environment.h"
#include "service/api.h"
#include "storage/uploader.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QJsonDocument>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>

#include <QCoroDBus>
#include <QCoroTimer>

#include <QCoreApplication>
#include <QProcess>

#include <chrono>

namespace tamsel::cli {

namespace {

using ToolResult = McpServer::ToolResult;

// The failure half of a ToolResult. The sentence reaches the agent as the text of a result marked
// isError, so it should tell the agent what to do next rather than name an internal state.
tl::unexpected<QString> toolError(const QString& sentence) {
    return tl::unexpected(sentence);
}

// One property of a schema, to be placed under its argument's or result's name in the lists of
// tools().
QJsonObject field(const char* type, const char* description) {
    return QJsonObject{{"type", type}, {"description", description}};
}

// An input schema. It declares every argument not listed in properties as not allowed, so a new
// argument has to be added here before a tool can read it.
QJsonObject schema(const QJsonObject& properties, const QJsonArray& required = {}) {
    QJsonObject s{{"type", "object"}, {"properties", properties}, {"additionalProperties", false}};
    // A tool without mandatory arguments gets no "required" key at all, rather than an empty
    // array.
    if (!required.isEmpty())
        s.insert("required", required);
    return s;
}

// An output schema: an object with these properties, and perhaps more.
QJsonObject results(const QJsonObject& properties, const QJsonArray& required) {
    return QJsonObject{{"type", "object"}, {"properties", properties}, {"required", required}};
}

// The type becomes a pair such as ["object", "null"], so a null stays valid against the output
// schema. getRecording needs this: a side document it cannot get is answered as null, though the
// key itself is required.
QJsonObject nullable(const char* type, const char* description) {
    return QJsonObject{{"type", QJsonArray{type, "null"}}, {"description", description}};
}

// Addresses one method of the application's interface; the caller appends the arguments.
QDBusMessage appCall(const QString& method) {
    QDBusMessage message = QDBusMessage::createMethodCall(QString::fromLatin1(appBus::service),
                                                          QString::fromLatin1(appBus::path),
                                                          QString::fromLatin1(appBus::interface), method);
    // Without this the session bus could launch the application just because it was asked
    // something. With it, a call to an application that has quit comes back as an error reply.
    message.setAutoStartService(false);
    return message;
}

// Waits for the application's answer to `message` without holding the event loop.
QCoro::Task<QDBusMessage> ask(QDBusMessage message, int timeoutMs = 25000) {
    // A timeout also ends in an error message instead of a reply, so callers check type() and need
    // no separate case for it. The default is 25 seconds; startRecording asks for longer.
    QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(message, timeoutMs);
    const QDBusMessage reply = co_await pending;
    co_return reply;
}

// The application's properties, or none when it does not answer.
QCoro::Task<std::optional<QVariantMap>> appProperties() {
    QDBusMessage message = QDBusMessage::createMethodCall(
        QString::fromLatin1(appBus::service), QString::fromLatin1(appBus::path),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"));
    // GetAll takes the name of the interface whose properties are wanted as its one argument.
    message << QString::fromLatin1(appBus::interface);
    message.setAutoStartService(false);
    auto asking = ask(message);
    const QDBusMessage reply = co_await asking;
    // An application that quit after appBus::running() said yes ends here as well, so callers must
    // handle an empty result even right after that check.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        co_return std::nullopt;
    // The map arrives still packed as a QDBusArgument and has to be streamed out; the values
    // inside it are then ordinary variants, read by property name.
    const QDBusArgument argument = reply.arguments().first().value<QDBusArgument>();
    QVariantMap map;
    argument >> map;
    co_return map;
}

// Shared by the tools that need an account, for when accountFromEnvironment() gives none.
QString signInFirst() {
    return QStringLiteral(
        "Not signed in: set TAMSEL_SERVER and TAMSEL_TOKEN in the MCP server's environment.");
}

// The link of the recording `id` from its record in the store, or empty.
QString storedLink(const RecordingStore& store, const QString& id) {
    // Searches just what pending() lists, so a recording that is not, or no longer, in that list
    // has an empty link here even if the service knows it.
    for (const auto& pending : store.pending())
        if (pending.recording.id == id)
            return pending.recording.url;
    return {};
}

} // namespace

// The table that tools/list prints and tools/call searches. Each entry gives name, title,
// description, input schema, output schema and the function to run. The keys a method answers must
// match its output schema here, so change both together. The list is built once and not altered
// afterwards, which keeps the Tool pointer that request() hands to callTool valid.
const QList<McpServer::Tool>& McpServer::tools() {
    static const QList<Tool> list{
        {"list_sources", "List sources",
         "The displays and windows that can be recorded: ids, names, where they are on the screen.",
         schema({}),
         results({{"backend", field("string", "x11 or portal")},
                  {"displays", QJsonObject{{"type", "array"}, {"items", QJsonObject{{"type", "object"}}}}},
                  {"windows", QJsonObject{{"type", "array"}, {"items", QJsonObject{{"type", "object"}}}}}},
                 {"backend", "displays", "windows"}),
         [](McpServer* s, QJsonObject a) { return s->listSources(a); }},
        {"start_recording", "Start recording",
         "Starts recording a display (the main one unless another is named) or a window, and uploads it "
         "while it records. Answers the recording's id and share link once it runs. Goes through the "
         "Tamsel application when it runs.",
         schema({{"display", field("string", "A display's id or name from list_sources")},
                 {"window", field("integer", "A window's id from list_sources")},
                 {"microphone",
                  field("boolean", "Record the microphone (default: on, or the application's switch)")},
                 {"systemAudio",
                  field("boolean", "Record the computer's sound (default: on, or the application's switch)")},
                 {"countdown", field("boolean", "Show the 3-2-1 countdown first (the application only)")},
                 {"camera", field("boolean", "Switch the camera bubble on or off (the application only)")}}),
         results({{"id", field("string", "The recording's id on the service")},
                  {"link", field("string", "The share link")},
                  {"mode", field("string", "application or standalone")}},
                 {"id", "link", "mode"}),
         [](McpServer* s, QJsonObject a) { return s->startRecording(a); }},
        {"stop_recording", "Stop recording",
         "Stops the recording and answers its id, share link and length; the upload finishes in the "
         "background (recording_status counts it, get_recording with wait tells when it is done).",
         schema({}),
         results({{"id", field("string", "The recording's id")},
                  {"link", field("string", "The share link")},
                  {"duration", field("number", "Seconds recorded, pauses left out")}},
                 {"id", "link", "duration"}),
         [](McpServer* s, QJsonObject a) { return s->stopRecording(a); }},
        {"recording_status", "Recording status",
         "What is being recorded now and what is uploading: state (idle, starting, countdown, recording, "
         "paused), elapsed seconds, the running recording's id and link, uploads under way, recordings "
         "waiting in the local store.",
         schema({}),
         results({{"mode", field("string", "application, standalone or none")},
                  {"state", field("string", "idle, starting, countdown, recording or paused")},
                  {"elapsed", field("number", "Seconds recorded so far")},
                  {"id", field("string", "The running recording's id, empty when none")},
                  {"link", field("string", "The running recording's link, empty when none")},
                  {"lastLink", field("string", "The link of the last recording stopped")},
                  {"uploading", field("integer", "Uploads under way")},
                  {"pending", field("integer", "Recordings waiting in the local store")}},
                 {"mode", "state", "elapsed", "id", "link", "lastLink", "uploading", "pending"}),
         [](McpServer* s, QJsonObject a) { return s->recordingStatus(a); }},
        {"list_pending", "List pending uploads",
         "The recordings in the local store whose upload has not finished.", schema({}),
         results({{"recordings", QJsonObject{{"type", "array"}, {"items", QJsonObject{{"type", "object"}}}}}},
                 {"recordings"}),
         [](McpServer* s, QJsonObject a) { return s->listPending(a); }},
        {"upload_pending", "Upload pending recordings",
         "Finishes the upload of every recording waiting in the local store for the signed-in server.",
         schema({}),
         results({{"results", QJsonObject{{"type", "array"}, {"items", QJsonObject{{"type", "object"}}}}},
                  {"failed", field("integer", "How many could not be uploaded")}},
                 {"results", "failed"}),
         [](McpServer* s, QJsonObject a) { return s->uploadPending(a); }},
        {"get_recording", "Get a recording",
         "The service's record of a recording (state, length, size, links) with its pointer document "
         "(cursor positions over time) and its events document (the clicks), for reading what happened "
         "on screen. With wait, first waits (up to 2 minutes) until the service has finished it.",
         schema({{"id",
                  QJsonObject{{"type", "string"}, {"minLength", 1}, {"description", "The recording's id"}}},
                 {"wait", field("boolean", "Wait until the recording is finished on the service")}},
                {"id"}),
         results(
             {{"recording", QJsonObject{{"type", "object"}, {"description", "The service's metadata"}}},
              {"cursor", nullable("object", "The cursor document: points and clicks [t, x, y] as fractions")},
              {"events", nullable("array", "The events document: one click object each")}},
             {"recording", "cursor", "events"}),
         [](McpServer* s, QJsonObject a) { return s->getRecording(a); }},
    };
    return list;
}

// ---- Sources and the store ----

QCoro::Task<ToolResult> McpServer::listSources(QJsonObject) {
    // Nothing is awaited here; the function is a coroutine so that it fits the same run signature
    // as the other tools.
    const auto all = ScreenCapture::sources(OwnClient{});
    if (!all)
        co_return toolError(all.error().description());
    co_return sourcesJSON(*all);
}

QCoro::Task<ToolResult> McpServer::listPending(QJsonObject) {
    co_return QJsonObject{{"recordings", pendingJSON(m_store)}};
}

QCoro::Task<ToolResult> McpServer::uploadPending(QJsonObject) {
    const auto account = accountFromEnvironment();
    if (!account)
        co_return toolError(signInFirst());
    // uploadAll writes its count through this pointer while it runs. The variable lives in the
    // coroutine's frame, so the task has to be awaited here before the frame ends. Recordings that
    // fail are counted in the answer and do not turn the whole call into an error.
    int failed = 0;
    auto uploading = uploadAll(m_store, *account, &failed);
    const QJsonArray results = co_await uploading;
    co_return QJsonObject{{"results", results}, {"failed", failed}};
}

// ---- Recording ----

QCoro::Task<ToolResult> McpServer::startRecording(QJsonObject arguments) {
    // The server can be destroyed while this coroutine is suspended. After each await that is
    // followed by a use of a member, self is tested first; keep that order when adding another
    // await.
    QPointer<McpServer> self(this);
    if (arguments.contains("display") && arguments.contains("window"))
        co_return toolError(QStringLiteral("Choose a display or a window, not both."));
    // m_startingAlone covers the gap in which Recorder::start is still awaited and m_recorder is
    // not set yet. Other requests are served in that gap, so a second start could otherwise slip
    // in.
    if (m_recorder || m_startingAlone)
        co_return toolError(QStringLiteral("Busy: a recording runs already; stop it first."));

    // The application's way. It needs no account from this process's environment, since the
    // application does the recording and the upload itself.
    if (appBus::running()) {
        QVariantMap options;
        if (arguments.contains("display"))
            options["display"] = arguments["display"].toString();
        // The id is sent as an unsigned 64-bit number, which fixes the D-Bus type inside the
        // variant.
        if (arguments.contains("window"))
            options["window"] = QVariant::fromValue(qulonglong(arguments["window"].toInteger()));
        // A switch the client left out is left out of the options too, so the application's own
        // setting holds. With {"microphone": false}, for example, the options carry microphone
        // alone and say nothing of systemAudio.
        for (const char* flag : {"microphone", "systemAudio", "countdown", "camera"})
            if (arguments.contains(QLatin1String(flag)))
                options[QLatin1String(flag)] = arguments[QLatin1String(flag)].toBool();
        QDBusMessage message = appCall(QStringLiteral("RecordScreen"));
        message << options;
        // The countdown and the service's answer come first.
        m_startingApp = true;
        // Two minutes instead of the default 25 seconds, because the reply comes after the
        // countdown and the service's answer.
        auto asking = ask(message, 120000);
        const QDBusMessage reply = co_await asking;
        if (!self)
            co_return toolError(QStringLiteral("The server has stopped."));
        // Cleared before the reply is judged, so that a failed start does not leave ending()
        // waiting for it.
        m_startingApp = false;
        if (reply.type() != QDBusMessage::ReplyMessage)
            co_return toolError(appBus::errorText(reply));
        // value(0) of an empty argument list is an invalid variant, which gives an empty id rather
        // than an out-of-range access.
        const QString id = reply.arguments().value(0).toString();
        // Remembered for ending(), which compares it with what the application is recording at
        // that moment.
        m_appRecording = id;
        if (m_ending) { // the client went while the recording started
            auto stopping = ask(appCall(QStringLiteral("Stop")));
            co_await stopping;
        }
        co_return QJsonObject{{"id", id}, {"link", storedLink(m_store, id)}, {"mode", "application"}};
    }

    // Just a true value is refused. An explicit false asks for what happens here anyway and
    // passes.
    if (arguments.value("countdown").toBool() || arguments.value("camera").toBool())
        co_return toolError(
            QStringLiteral("The countdown and the camera bubble need the Tamsel application running."));
    const auto account = accountFromEnvironment();
    if (!account)
        co_return toolError(signInFirst());
    const auto all = ScreenCapture::sources(OwnClient{});
    if (!all)
        co_return toolError(all.error().description());
    RecordRequest request;
    if (arguments.contains("window"))
        request.window = quint32(arguments["window"].toInteger());
    if (arguments.contains("display")) {
        const QString display = arguments["display"].toString();
        bool isNumber = false;
        // Base 0 lets the prefix choose the base: "63" and "0x3f" both give display 63. A text
        // such as "HDMI-1" does not parse, gives 0 and leaves isNumber false, which sends it to
        // the search by name below.
        request.display = display.toUInt(&isNumber, 0);
        // Names count just when the text was no number, so a display whose name is all digits has
        // to be given by its id. If two displays share a name, the later one in the list wins; if
        // none matches, the request keeps 0.
        for (const CaptureDisplay& d : all->displays)
            if (!isNumber && d.name == display)
                request.display = d.displayID;
    }
    // Both sounds are on unless the client says otherwise, as the tool's description promises.
    request.microphone = arguments.value("microphone").toBool(true);
    request.systemAudio = arguments.value("systemAudio").toBool(true);
    QString why;
    // chooseSource explains a refusal through why, which becomes the tool's answer.
    const auto source = chooseSource(*all, request, &why);
    if (!source)
        co_return toolError(why);

    Recorder::Options options;
    options.microphone = request.microphone;
    options.systemAudio = request.systemAudio;
    // Set before the start is awaited: from here start_recording answers Busy and recording_status
    // answers "starting".
    m_startingAlone = true;
    auto starting = Recorder::start(*source, options, *account, m_store);
    auto started = co_await starting;
    if (!self)
        co_return toolError(QStringLiteral("The server has stopped."));
    // Cleared for success and failure alike, else one failed start would make every later one
    // Busy. On success nothing is awaited between this line and the setting of m_recorder, so
    // ending() cannot catch a moment when neither is set.
    m_startingAlone = false;
    if (!started) {
        QString why = QStringLiteral("The recording could not start: %1").arg(started.error().description());
        // The hint depends on the opening words of the recorder's error text. If that wording
        // changes, the error is still reported but the hint is lost.
        if ((options.microphone || options.systemAudio) &&
            started.error().description().startsWith(QLatin1String("Could not reach the sound server")))
            why += QStringLiteral(" To record without sound: microphone and systemAudio false.");
        co_return toolError(why);
    }
    m_recorder = *started;
    for (const QString& notice : m_recorder->notices())
        std::fprintf(stderr, "tamsel mcp: %s\n", qPrintable(notice));
    // A limit reached or a capture that ended: stopped as the command stops it.
    m_recorder->onMustStop = [self] {
        // The callback holds the weak self and reaches the recorder through it. Capturing the
        // shared pointer instead would make the recorder own itself through its own callback.
        // m_recorder is tested because stopAlone needs one.
        if (self && self->m_recorder)
            self->stopAlone();
    };
    // Copied now because stopAlone below empties m_recorder, and the answer still needs both.
    const QString id = m_recorder->id(), link = m_recorder->url();
    // The client went while the start was awaited. ending() found no recorder to stop at that
    // time, so the stop falls to this coroutine.
    if (m_ending) {
        auto stopping = stopAlone();
        co_await stopping;
    }
    co_return QJsonObject{{"id", id}, {"link", link}, {"mode", "standalone"}};
}

// Stops the recording made in this process and leaves its upload running. The caller must make
// sure m_recorder is set, since it is used here without a test. stop_recording, the recorder's
// onMustStop, a start that finds the client gone and ending() all come through here.
QCoro::Task<ToolResult> McpServer::stopAlone() {
    QPointer<McpServer> self(this);
    // Taken out of the member before anything is awaited, so a second stop cannot reach the same
    // recorder. The local pointer also keeps the recorder alive until stop() is done, even if the
    // server goes meanwhile.
    const std::shared_ptr<Recorder> recorder = std::move(m_recorder);
    m_recorder.reset();
    // The recorder must not ask for a stop while it is already being stopped; the callback would
    // act on whatever m_recorder holds by then.
    recorder->onMustStop = nullptr;
    // Set before the stop can fail, so recording_status gives the link of a recording that could
    // not be finished too.
    m_lastLink = recorder->url();
    auto stopping = recorder->stop();
    const auto stopped = co_await stopping;
    if (!stopped)
        co_return toolError(
            QStringLiteral("The recording could not be finished: %1 It is kept; upload_pending sends it.")
                .arg(stopped.error().description()));
    if (self) {
        // Counted before finishUpload is called, because that function takes the count down again
        // and may finish without being suspended.
        ++m_uploadsAlone;
        // Not awaited: the client gets its answer now and the upload goes on behind it. Its
        // outcome therefore cannot be part of this result.
        finishUpload(recorder->uploader());
    }
    co_return QJsonObject{
        {"id", recorder->id()}, {"link", recorder->url()}, {"duration", recorder->elapsed()}};
}

// Sees one upload through to its end. The uploader is taken by value so that the coroutine shares
// its ownership after stopAlone has let go of the recorder. A failure is written to stderr, as no
// request is left to answer.
QCoro::Task<void> McpServer::finishUpload(std::shared_ptr<Uploader> uploader) {
    QPointer<McpServer> self(this);
    auto finishing = uploader->finish();
    const auto uploaded = co_await finishing;
    if (!uploaded)
        std::fprintf(
            stderr,
            "tamsel mcp: the upload did not finish: %s The recording is kept; upload_pending sends it.\n",
            qPrintable(uploaded.error().description()));
    // The counterpart of the increment in stopAlone, for a finished and a failed upload alike.
    // ending() waits for this count to reach 0.
    if (self)
        --m_uploadsAlone;
}

QCoro::Task<ToolResult> McpServer::stopRecording(QJsonObject) {
    // This process's own recording comes first; the application is asked when there is none. In
    // that case whatever it is recording is stopped, whoever started it, because the client asked
    // for it.
    if (m_recorder) {
        auto stopping = stopAlone();
        co_return co_await stopping;
    }
    if (!appBus::running())
        co_return toolError(QStringLiteral("No recording is running."));
    // Read before the Stop, because just the link is taken from the Stop's reply. The duration
    // answered is therefore the one at this moment.
    auto reading = appProperties();
    const std::optional<QVariantMap> before = co_await reading;
    auto asking = ask(appCall(QStringLiteral("Stop")));
    const QDBusMessage reply = co_await asking;
    if (reply.type() != QDBusMessage::ReplyMessage)
        co_return toolError(appBus::errorText(reply));
    const QString link = reply.arguments().value(0).toString();
    // When the properties could not be read, the id is the last part of the link, so a link ending
    // in "/r/abc12" gives "abc12", and the duration is 0.
    co_return QJsonObject{{"id", before ? before->value("Recording").toString() : link.section(u'/', -1)},
                          {"link", link},
                          {"duration", before ? before->value("Elapsed").toDouble() : 0.0}};
}

QCoro::Task<ToolResult> McpServer::recordingStatus(QJsonObject) {
    const qint64 pending = m_store.pending().size();
    // Answered from this process alone when it records, is starting, or no application runs. After
    // a standalone stop with the upload still going, the answer is mode "none", state "idle",
    // uploading 1 and lastLink filled in.
    if (m_recorder || m_startingAlone || !appBus::running()) {
        // False during a start, so id and link are still empty and elapsed is 0 while the state
        // reads "starting".
        const bool running = bool(m_recorder);
        co_return QJsonObject{{"mode", running || m_startingAlone ? "standalone" : "none"},
                              {"state", running           ? (m_recorder->isPaused() ? "paused" : "recording")
                                        : m_startingAlone ? "starting"
                                                          : "idle"},
                              {"elapsed", running ? m_recorder->elapsed() : 0.0},
                              {"id", running ? m_recorder->id() : QString()},
                              {"link", running ? m_recorder->url() : QString()},
                              {"lastLink", m_lastLink},
                              {"uploading", m_uploadsAlone},
                              {"pending", pending}};
    }
    auto reading = appProperties();
    const std::optional<QVariantMap> app = co_await reading;
    if (!app)
        co_return toolError(QStringLiteral("The Tamsel application does not answer."));
    // A property the application does not have reads as an empty text or 0, not as an error. The
    // names must match those of its D-Bus interface exactly.
    const QString id = app->value("Recording").toString();
    co_return QJsonObject{{"mode", "application"},
                          {"state", app->value("State").toString()},
                          {"elapsed", app->value("Elapsed").toDouble()},
                          {"id", id},
                          {"link", id.isEmpty() ? QString() : storedLink(m_store, id)},
                          {"lastLink", app->value("LastLink").toString()},
                          {"uploading", qint64(app->value("Uploading").toUInt())},
                          {"pending", qint64(app->value("PendingCount").toUInt())}};
}

// ---- What the service holds ----

QCoro::Task<ToolResult> McpServer::getRecording(QJsonObject arguments) {
    QPointer<McpServer> self(this);
    const QString id = arguments["id"].toString();
    // The id goes into a path: only the characters of the service's ids.
    static const QRegularExpression idPattern(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
    // Refused before the account is read or a request is made, in the words used for an id that
    // does not exist.
    if (!idPattern.match(id).hasMatch())
        co_return toolError(QStringLiteral("No recording has the id \"%1\".").arg(id));
    const auto account = accountFromEnvironment();
    if (!account)
        co_return toolError(signInFirst());
    const TamselAPI api(*account, TamselAPI::sharedSession());
    const bool wait = arguments.value("wait").toBool(false);
    QJsonObject recording;
    // One request a round, with a second's pause between rounds. With wait, attempts 0 to 120 make
    // at most 121 requests and 120 pauses: two minutes plus the time the requests take. A request
    // that fails ends the call at once, even in the middle of the wait.
    for (int attempt = 0;; ++attempt) {
        auto fetching = api.send("GET", "/api/recordings/" + id, {}, std::nullopt, std::nullopt);
        const auto body = co_await fetching;
        if (!self)
            co_return toolError(QStringLiteral("The server has stopped."));
        if (!body)
            co_return toolError(body.error().description());
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(*body, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject())
            co_return toolError(QStringLiteral("The service's answer is not a JSON object."));
        recording = document.object();
        // Running out of attempts is not an error: the last record is answered as it is, and its
        // state tells the client that the service has not finished.
        if (!wait || recording["state"].toString() == u"finished" || attempt >= 120)
            break;
        // Suspends this coroutine alone; the event loop goes on serving other requests, such as a
        // ping or a stop.
        co_await QCoro::sleepFor(std::chrono::seconds(1));
        if (!self)
            co_return toolError(QStringLiteral("The server has stopped."));
    }

    // The side documents, fetched only from the account's own server (the token goes nowhere
    // else); a document missing or unreadable is null.
    QJsonObject answer{{"recording", recording}, {"cursor", QJsonValue::Null}, {"events", QJsonValue::Null}};
    // A record without links gives an empty object here, then an empty and so invalid URL below,
    // and both documents stay null.
    const QJsonObject links = recording["links"].toObject();
    for (const char* name : {"cursor", "events"}) {
        const QUrl link(links[QLatin1String(name)].toString());
        // Scheme, host and port must all agree. port() is -1 when the URL names none, so a link
        // that spells out the default port does not match a server address without one. A relative
        // link has no scheme and is passed over too.
        if (!link.isValid() || link.scheme() != account->server.scheme() ||
            link.host() != account->server.host() || link.port() != account->server.port())
            continue;
        // Just the path is handed on, to be asked of the account's server; a query in the link is
        // dropped.
        auto fetching = api.send("GET", link.path(), {}, std::nullopt, std::nullopt);
        const auto body = co_await fetching;
        if (!self)
            co_return toolError(QStringLiteral("The server has stopped."));
        // The record itself is already in hand, so a side document that fails costs its own entry
        // and not the whole answer.
        if (!body)
            continue;
        const QJsonDocument document = QJsonDocument::fromJson(*body);
        // Compared as text through string_view, since two char pointers would compare by address.
        // A document of the wrong kind, such as an array for cursor, stays null and so keeps to
        // the output schema.
        if (name == std::string_view("cursor") && document.isObject())
            answer["cursor"] = document.object();
        else if (name == std::string_view("events") && document.isArray())
            answer["events"] = document.array();
    }
    co_return answer;
}

// ---- The client goes ----

QCoro::Task<void> McpServer::ending() {
    // Runs once, as end() guards it with m_ending. It stops what this client started, gives the
    // uploads a short time and then emits ended().
    QPointer<McpServer> self(this);
    if (m_recorder) {
        auto stopping = stopAlone();
        co_await stopping;
    } else if (!m_appRecording.isEmpty() && appBus::running()) {
        // Only the recording this client started; one a person started since goes on.
        auto reading = appProperties();
        // If the application does not answer, nothing is stopped: without its properties there is
        // no telling whose recording is running.
        const std::optional<QVariantMap> app = co_await reading;
        if (app && app->value("Recording").toString() == m_appRecording) {
            auto asking = ask(appCall(QStringLiteral("Stop")));
            co_await asking;
        }
    }
    // A start still under way stops itself when it ends (it sees m_ending).
    while (self && (m_startingAlone || m_startingApp || m_recorder))
        co_await QCoro::sleepFor(std::chrono::milliseconds(100));
    // A client that has gone may kill this process soon (the SDK's does after 4 s): the uploads
    // get a little time here, and what is left then goes on in a `tamsel upload` of its own, which
    // starts once this process (and its claim on the folders) is gone.
    for (int i = 0; self && m_uploadsAlone > 0 && i < 15; ++i)
        co_await QCoro::sleepFor(std::chrono::milliseconds(100));
    // With the server gone there is no object left to emit ended() from.
    if (!self)
        co_return;
    if (m_uploadsAlone > 0) {
        // kill -0 sends no signal and just tests whether the process exists. For pid 4242 the
        // shell looks every 0.2 seconds until 4242 is gone, then becomes the upload command
        // through exec. The program's path is passed as $0, outside the script text, so spaces or
        // quotes in it need no escaping.
        const QString waitThenUpload =
            QStringLiteral("while kill -0 %1 2>/dev/null; do sleep 0.2; done; exec \"$0\" upload")
                .arg(QCoreApplication::applicationPid());
        // Detached, so the shell outlives this process, and it inherits the environment that the
        // account is read from.
        if (QProcess::startDetached(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), waitThenUpload,
                                                                QCoreApplication::applicationFilePath()}))
            std::fprintf(stderr, "tamsel mcp: the client has gone; the upload goes on in `tamsel upload`.\n");
    }
    // mcp() connects this to the event loop's exit with status 0, so nothing that still needs the
    // loop may come after it. It is emitted whether or not the shell could be started.
    emit ended();
}

} // namespace tamsel::cli
