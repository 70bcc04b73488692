#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/app.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

// The IPC dispatcher: every call of the front end names a command; the dispatcher
// finds the handler registered under exactly that name and runs it on the main
// thread or on the worker pool, and the handler answers once, with a JSON value or a
// plain message string.
namespace pelko::ipc {

enum class Mode { Main, Async };

// A raw byte body with its request headers, the other kind of payload.
struct Bytes {
    std::string body;
    std::map<std::string, std::string> headers;
};
using Payload = std::variant<nlohmann::json, Bytes>;

// An answer's value keeps the order in which a record's fields were written.
using Value = nlohmann::ordered_json;

// What settles the caller's pending call.
struct Answer {
    bool ok = true;
    Value value;  // the result, or the message string on failure
    static Answer success(Value value) { return {true, std::move(value)}; }
    static Answer failure(std::string message) { return {false, Value(std::move(message))}; }
};
using Responder = std::function<void(Answer)>;

// The failure text of anything thrown while a request was served outside its handler (the
// transport's parsing, routing, the writing of its answer): "internal error: {what}", or a fixed
// text for a throw that is no std::exception. Call it only inside a catch block.
std::string internal_error(std::exception_ptr thrown);

// The responder every transport hands the dispatcher: it passes on the first answer only, and
// when that answer cannot be delivered (it cannot be written out, memory runs short) it answers
// the failure to deliver it instead, so the caller still hears under its id. It never throws; a
// null responder stays null.
Responder answer_once(Responder respond);

struct Invocation {
    std::string command;
    Payload payload = nlohmann::json::object();
    Responder respond;
    // The label of the window that holds the calling web view; none for the socket.
    std::optional<std::string> window;
};

// One call as the transports carry it: {"id":…, "cmd":"…", "args":{…}} or, for a byte
// body, {"id":…, "cmd":"…", "bytes":"<base64>", "headers":{…}}.
struct Request {
    nlohmann::json id;
    std::string command;
    Payload payload;
};
// Why a message is not a call, with its id when it had one.
struct RequestFailure {
    nlohmann::json id;
    std::string message;
};
std::variant<Request, RequestFailure> parse_request(std::string_view line);
// The same for an object already parsed; a null `args` counts as absent.
std::variant<Request, RequestFailure> request_from_json(const nlohmann::json& request);
// The id of a request object (null when it has none), as it is echoed in the answer.
// A number that is not an integer of at most 64 bits is refused: it was read as a
// double, so it could only come back as another number.
std::variant<nlohmann::json, RequestFailure> request_id(const nlohmann::json& request);

// The texts of a failed argument, word for word.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
std::string not_found(std::string_view command);

// What a handler sees of its call: typed arguments read by one reader, managed state,
// the application handle, the whole request and the calling window. Every accessor
// throws Error with the documented text, so handlers read their parameters in order
// and the first failure is the one reported.
class Call {
public:
    Call(App& app, Invocation& invocation) : app_(app), invocation_(invocation) {}

    const std::string& command() const { return invocation_.command; }

    // A required argument; `key` is the lower-camelCase name the front end sends.
    template <class T>
    T arg(std::string_view key) const {
        const nlohmann::json& member = require(key);
        try {
            return json::read<T>(member);
        } catch (const json::ReadError& e) {
            throw Error(invalid_args(key, command(), e.message()));
        }
    }
    // An optional argument: a missing key and a JSON null are both absent. Arguments
    // that are neither an object nor null are refused.
    template <class T>
    std::optional<T> opt_arg(std::string_view key) const {
        const nlohmann::json* member = find_optional(key);
        if (member == nullptr || member->is_null()) return std::nullopt;
        try {
            return json::read<T>(*member);
        } catch (const json::ReadError& e) {
            throw Error(invalid_args(key, command(), e.message()));
        }
    }

    // Managed state placed by the setup hook.
    template <class T>
    std::shared_ptr<T> state(std::string_view parameter) const {
        auto value = app_.try_state<T>();
        if (!value) throw Error(state_not_managed(parameter));
        return value;
    }

    App& app() const { return app_; }
    const Payload& payload() const { return invocation_.payload; }
    const std::optional<std::string>& window() const { return invocation_.window; }
    // The calling window, where the handler needs a web-view window.
    const std::string& webview_window() const;

private:
    const nlohmann::json* find(std::string_view key) const;
    const nlohmann::json* find_optional(std::string_view key) const;
    const nlohmann::json& require(std::string_view key) const;
    std::string state_not_managed(std::string_view parameter) const;

    App& app_;
    Invocation& invocation_;
};

// A handler returns the answer's value (JSON null for commands without a result) or
// throws Error, whose outermost message becomes the answer. Records are built as
// nlohmann::ordered_json so their fields reach the caller in the documented order.
using Handler = std::function<Value(Call&)>;

class Registry {
public:
    // Registers a command. The name must be in the vocabulary with this mode: a
    // command outside the documented surface is a programming error (throws).
    void add(std::string_view name, Mode mode, Handler handler);

    struct Entry {
        std::string name;
        Mode mode;
        Handler handler;
    };
    // Exact, case-sensitive lookup: names of the same length, then whole-name compares.
    const Entry* find(std::string_view name) const;
    std::vector<const Entry*> entries() const;

private:
    std::vector<std::vector<Entry>> by_length_;
};

class Dispatcher {
public:
    Dispatcher(App& app, std::shared_ptr<const Registry> registry);

    // Must be called on the main thread. Gives false, answering nothing, when no
    // command has the name: the transport then answers "Command {} not found".
    bool dispatch(Invocation invocation);

    // dispatch(), answering an unknown name the way every transport does. The boundary of every
    // dispatched request: whatever routing it throws becomes the request's own failure answer,
    // and the request is answered once (answer_once).
    void dispatch_or_reject(Invocation invocation);

    // Runs `task` once on the main loop after the first answer this dispatcher gave, whatever it
    // said, so that work no answer needs never holds the first one up; at once when that answer
    // was given already.
    void after_first_answer(std::function<void()> task);

private:
    struct FirstAnswer;
    // Makes the invocation's answer, when it is the first, start what waits for it.
    void watch_for_first_answer(Invocation& invocation);
    bool route(Invocation invocation);

    App& app_;
    std::shared_ptr<const Registry> registry_;
    std::shared_ptr<FirstAnswer> first_answer_;
};

// A check of every call before its handler: it reads the call's arguments and refuses the call
// by throwing Error, whose message becomes the answer.
using Guard = std::function<void(const Call&)>;
// The one guard of every call, registered by the composition root at start-up before any call is
// dispatched (a lower area knows nothing of the rows the arguments name).
void set_guard(Guard guard);

// Refuses a call with an argument that holds a NUL character anywhere in its texts ("argument
// `{key}` holds a NUL character, which no argument may hold"; see carries_file_contents), then
// runs the guard, then the handler, and answers; anything thrown becomes a failure answer.
void run_handler(App& app, const Handler& handler, Invocation& invocation);

// The documented command surface: every name with its mode, in the order of the
// application's handler list, tagged with the owning subsystem's number.
struct VocabularyEntry {
    std::string_view name;
    Mode mode;
    int subsystem;
};
std::span<const VocabularyEntry> vocabulary();
const VocabularyEntry* find_in_vocabulary(std::string_view name);
// Whether the argument of the command is written to a file as it stands (the file's contents, or a
// document's body): a file may hold a NUL like any other byte, so such an argument is never
// refused for one.
bool carries_file_contents(std::string_view command, std::string_view argument);

}  // namespace pelko::ipc
