#include "core/ipc.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <atomic>
#include <mutex>

#include "core/argument_refusal.hpp"
#include "core/runtime.hpp"
#include "util/glib.hpp"
#include "util/log.hpp"

namespace pelko::ipc {
namespace {

constexpr std::string_view TARGET = "pelko_lib::ipc";

}  // namespace

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string not_found(std::string_view command) { return fmt::format("Command {} not found", command); }

std::string internal_error(std::exception_ptr thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const Error& e) {
        return "internal error: " + e.message();
    } catch (const std::exception& e) {
        return std::string("internal error: ") + e.what();
    } catch (...) {
        return "internal error: an exception of an unknown kind";
    }
}

Responder answer_once(Responder respond) {
    if (!respond) return respond;
    auto answered = std::make_shared<std::atomic<bool>>(false);
    return [respond = std::move(respond), answered](Answer answer) {
        if (answered->exchange(true)) return;
        std::string failure;
        try {
            respond(std::move(answer));
            return;
        } catch (...) {
            failure = internal_error(std::current_exception());
        }
        // The short failure fits where the answer did not.
        try {
            log::warn(TARGET, "an answer could not be delivered: {}", failure);
            respond(Answer::failure("the answer could not be delivered: " + failure));
        } catch (...) {
            log::error(TARGET, "neither an answer nor its failure could be delivered: {}", failure);
        }
    };
}

namespace {

constexpr std::size_t NOWHERE = std::string_view::npos;

std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
        ++at;
    return at;
}

// Just past the string whose opening quote is at `at`; NOWHERE when the text ends inside it.
std::size_t string_end(std::string_view text, std::size_t at) {
    for (std::size_t next = at + 1; next < text.size(); ++next) {
        if (text[next] == '\\') {
            ++next;
        } else if (text[next] == '"') {
            return next + 1;
        }
    }
    return NOWHERE;
}

// Just past the member value that starts at `at`; NOWHERE when the text ends inside it. The
// value is only delimited here, not checked: the id's own text is parsed afterwards.
std::size_t value_end(std::string_view text, std::size_t at) {
    std::size_t depth = 0;
    std::size_t next = at;
    while (next < text.size()) {
        const char c = text[next];
        if (c == '"') {
            next = string_end(text, next);
            if (next == NOWHERE) return NOWHERE;
            if (depth == 0) return next;
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (depth == 0) return next;
            if (--depth == 0) return next + 1;
        } else if (depth == 0 && (c == ',' || skip_space(text, next) != next)) {
            return next;
        }
        ++next;
    }
    return NOWHERE;
}

// The id of a request line that cannot be read whole (nested too deep, cut off, broken after its
// id): the top-level "id" member when it stands complete before the fault, as request_id takes
// it; null otherwise. Bracket depth is counted without recursion, so no nesting exhausts the
// stack.
nlohmann::json readable_id(std::string_view text) {
    std::size_t at = skip_space(text, 0);
    if (at >= text.size() || text[at] != '{') return nullptr;
    at = skip_space(text, at + 1);
    while (at < text.size() && text[at] == '"') {
        const std::size_t key_end = string_end(text, at);
        if (key_end == NOWHERE) return nullptr;
        std::size_t value = skip_space(text, key_end);
        if (value >= text.size() || text[value] != ':') return nullptr;
        value = skip_space(text, value + 1);
        const std::size_t end = value_end(text, value);
        if (end == NOWHERE) return nullptr;
        try {
            if (json::parse_strict(text.substr(at, key_end - at)) == "id") {
                auto id =
                    request_id(nlohmann::json{{"id", json::parse_strict(text.substr(value, end - value))}});
                if (auto* valid = std::get_if<nlohmann::json>(&id)) return std::move(*valid);
                return nullptr;
            }
        } catch (const std::exception&) {
            return nullptr;
        }
        at = skip_space(text, end);
        if (at >= text.size() || text[at] != ',') return nullptr;
        at = skip_space(text, at + 1);
    }
    return nullptr;
}

// The outermost message of a failure, whole: a message that quotes a value holding a NUL keeps
// what follows it, which the C string of what() would cut off.
std::string outer_message(const std::exception& failure) {
    if (const auto* error = dynamic_cast<const Error*>(&failure)) return error->message();
    return failure.what();
}

// The message of a failed handler: its outermost one, or db::argument_refusal of its arguments.
std::string failure_text(const Invocation& invocation, const std::exception& failure) {
    const auto* args = std::get_if<nlohmann::json>(&invocation.payload);
    if (args == nullptr) return outer_message(failure);
    return db::argument_refusal(*args, failure).value_or(outer_message(failure));
}

// Whether a text of the value, or the name of one of its members, holds a NUL.
bool holds_nul(const nlohmann::json& value) {
    if (value.is_string()) return value.get_ref<const std::string&>().find('\0') != std::string::npos;
    if (value.is_object()) {
        for (const auto& [name, member] : value.items()) {
            if (name.find('\0') != std::string::npos || holds_nul(member)) return true;
        }
    } else if (value.is_array()) {
        for (const auto& element : value) {
            if (holds_nul(element)) return true;
        }
    }
    return false;
}

// A NUL ends the text for the system's calls (paths, a request's headers, the database, the speech
// engine), so one that went on would act on a different text than the one given: the call is
// refused before its handler stores or sends any of it. A byte body, and a file's contents, may hold
// any byte. A member name holding a NUL names no argument a handler reads, and is passed over.
void refuse_nul_arguments(const Invocation& invocation) {
    const auto* args = std::get_if<nlohmann::json>(&invocation.payload);
    if (args == nullptr || !args->is_object()) return;
    for (const auto& [name, value] : args->items()) {
        if (name.find('\0') != std::string::npos || carries_file_contents(invocation.command, name)) continue;
        if (holds_nul(value))
            throw Error(fmt::format("argument `{}` holds a NUL character, which no argument may hold", name));
    }
}

}  // namespace

std::variant<Request, RequestFailure> parse_request(std::string_view line) {
    nlohmann::json request;
    try {
        request = json::parse_strict(line);
    } catch (const std::exception& e) {
        // A caller waiting for its id is answered under it, even when the rest cannot be read.
        return RequestFailure{readable_id(line), std::string("invalid request: ") + e.what()};
    }
    return request_from_json(request);
}

std::variant<nlohmann::json, RequestFailure> request_id(const nlohmann::json& request) {
    auto id = request.find("id");
    if (id == request.end()) return nlohmann::json(nullptr);
    if (id->is_number_float()) {
        return RequestFailure{nullptr,
                              "invalid request: `id` must be a string or an integer of at most 64 bits"};
    }
    return *id;
}

std::variant<Request, RequestFailure> request_from_json(const nlohmann::json& request) {
    if (!request.is_object()) return RequestFailure{nullptr, "invalid request: expected a JSON object"};
    auto checked_id = request_id(request);
    if (auto* failure = std::get_if<RequestFailure>(&checked_id)) return std::move(*failure);
    nlohmann::json id = std::move(std::get<nlohmann::json>(checked_id));
    if (!request.contains("cmd") || !request["cmd"].is_string()) {
        return RequestFailure{id, "invalid request: missing field `cmd`"};
    }
    Request call{id, request["cmd"].get<std::string>(), nlohmann::json::object()};
    if (request.contains("bytes")) {
        if (!request["bytes"].is_string())
            return RequestFailure{id, "invalid request: `bytes` must be base64 text"};
        Bytes bytes;
        std::string encoded = request["bytes"].get<std::string>();
        gsize length = 0;
        glib::GPtr<char> decoded(reinterpret_cast<char*>(g_base64_decode(encoded.c_str(), &length)));
        bytes.body.assign(decoded.get(), length);
        if (request.contains("headers") && request["headers"].is_object()) {
            for (const auto& [name, value] : request["headers"].items()) {
                if (value.is_string()) bytes.headers[name] = value.get<std::string>();
            }
        }
        call.payload = std::move(bytes);
    } else if (auto args = request.find("args"); args != request.end() && !args->is_null()) {
        call.payload = *args;
    }
    return call;
}

const nlohmann::json* Call::find(std::string_view key) const {
    const auto* value = std::get_if<nlohmann::json>(&invocation_.payload);
    if (value == nullptr || !value->is_object()) return nullptr;
    auto it = value->find(key);
    if (it == value->end()) return nullptr;
    return &*it;
}

const nlohmann::json* Call::find_optional(std::string_view key) const {
    // Every optional argument would silently read as absent from a list or a text.
    const auto* value = std::get_if<nlohmann::json>(&invocation_.payload);
    if (value != nullptr && !value->is_object() && !value->is_null()) {
        throw Error(
            invalid_args(key, command(), "invalid type: " + json::unexpected(*value) + ", expected a map"));
    }
    return find(key);
}

const nlohmann::json& Call::require(std::string_view key) const {
    if (std::holds_alternative<Bytes>(invocation_.payload)) {
        throw Error(invalid_args(
            key, command(),
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                        command(), key)));
    }
    const nlohmann::json* member = find(key);
    if (member == nullptr) {
        throw Error(
            invalid_args(key, command(), fmt::format("command {} missing required key {}", command(), key)));
    }
    return *member;
}

std::string Call::state_not_managed(std::string_view parameter) const {
    return fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this "
        "command",
        parameter, command());
}

const std::string& Call::webview_window() const {
    if (!invocation_.window) throw Error("this command can only be called from a webview window");
    return *invocation_.window;
}

void Registry::add(std::string_view name, Mode mode, Handler handler) {
    const VocabularyEntry* known = find_in_vocabulary(name);
    if (known == nullptr) throw Error(fmt::format("command {} is not part of the IPC vocabulary", name));
    if (known->mode != mode) throw Error(fmt::format("command {} is registered with the wrong mode", name));
    if (find(name) != nullptr) throw Error(fmt::format("command {} is registered twice", name));
    if (by_length_.size() <= name.size()) by_length_.resize(name.size() + 1);
    by_length_[name.size()].push_back(Entry{std::string(name), mode, std::move(handler)});
}

const Registry::Entry* Registry::find(std::string_view name) const {
    if (name.size() >= by_length_.size()) return nullptr;
    for (const auto& entry : by_length_[name.size()]) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

std::vector<const Registry::Entry*> Registry::entries() const {
    std::vector<const Entry*> all;
    for (const auto& bucket : by_length_) {
        for (const auto& entry : bucket) all.push_back(&entry);
    }
    return all;
}

namespace {

// Set once at start-up, before any call is dispatched, and only read afterwards.
Guard& registered_guard() {
    static Guard guard;
    return guard;
}

}  // namespace

void set_guard(Guard guard) { registered_guard() = std::move(guard); }

void run_handler(App& app, const Handler& handler, Invocation& invocation) {
    Answer answer;
    try {
        refuse_nul_arguments(invocation);
        Call call(app, invocation);
        if (const Guard& guard = registered_guard()) guard(call);
        answer = Answer::success(handler(call));
    } catch (const std::exception& e) {
        // Only the outermost message crosses the IPC boundary.
        try {
            answer = Answer::failure(failure_text(invocation, e));
        } catch (...) {
            answer = Answer::failure(internal_error(std::current_exception()));
        }
    } catch (...) {
        answer = Answer::failure(internal_error(std::current_exception()));
    }
    if (invocation.respond) invocation.respond(std::move(answer));
}

struct Dispatcher::FirstAnswer {
    std::atomic<bool> given{false};
    std::mutex mutex;
    std::vector<std::function<void()>> waiting;

    void answered() {
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard lock(mutex);
            if (given.exchange(true)) return;
            tasks.swap(waiting);
        }
        for (auto& task : tasks) runtime::post_main(std::move(task));
    }
};

Dispatcher::Dispatcher(App& app, std::shared_ptr<const Registry> registry)
    : app_(app), registry_(std::move(registry)), first_answer_(std::make_shared<FirstAnswer>()) {}

void Dispatcher::after_first_answer(std::function<void()> task) {
    {
        std::lock_guard lock(first_answer_->mutex);
        if (!first_answer_->given) {
            first_answer_->waiting.push_back(std::move(task));
            return;
        }
    }
    runtime::post_main(std::move(task));
}

void Dispatcher::watch_for_first_answer(Invocation& invocation) {
    if (first_answer_->given) return;
    invocation.respond = [respond = std::move(invocation.respond), first = first_answer_](Answer answer) {
        if (respond) respond(std::move(answer));
        first->answered();
    };
}

bool Dispatcher::dispatch(Invocation invocation) {
    watch_for_first_answer(invocation);
    return route(std::move(invocation));
}

bool Dispatcher::route(Invocation invocation) {
    const Registry::Entry* entry = registry_->find(invocation.command);
    if (entry == nullptr) return false;
    if (entry->mode == Mode::Main) {
        run_handler(app_, entry->handler, invocation);
        return true;
    }
    // The task keeps the registry alive, so its entry stays valid; the App lives for the process.
    runtime::spawn([app = &app_, registry = registry_, entry, invocation = std::move(invocation)]() mutable {
        run_handler(*app, entry->handler, invocation);
    });
    return true;
}

void Dispatcher::dispatch_or_reject(Invocation invocation) {
    invocation.respond = answer_once(std::move(invocation.respond));
    watch_for_first_answer(invocation);
    Responder respond = invocation.respond;
    try {
        std::string command = invocation.command;
        if (!route(std::move(invocation)) && respond) respond(Answer::failure(not_found(command)));
    } catch (...) {
        // A task the pool could not take, or memory that ran short on the way to the handler: the
        // request alone fails. A request its handler answered already hears nothing more.
        if (respond) respond(Answer::failure(internal_error(std::current_exception())));
    }
}

}  // namespace pelko::ipc
