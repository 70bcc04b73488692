#include "tools/ask_user.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "core/runtime.hpp"
#include "tools/cards.hpp"
#include "tools/pending.hpp"
#include "util/log.hpp"
#include "util/record.hpp"
#include "util/uuid.hpp"

namespace pelko::mcp_native {

namespace {

constexpr std::string_view TARGET = "pelko_lib::tools::ask_user";

constexpr std::string_view DESCRIPTION =
    "Ask the user one or more structured questions (single- or multi-select, each with an optional free-text "
    "answer) and BLOCK until they answer, then return their choices. This is how you ask the user to pick or "
    "disambiguate inside Tavlin \u2014 the built-in AskUserQuestion tool is NOT available in this runtime, "
    "so use "
    "this instead of asking in free-form prose. Prefer it whenever a wrong assumption would waste work. "
    "Works on "
    "every surface: in a channel or scheduled task the user sees a raised hand on the project and answers "
    "there. "
    "A scheduled run gives up waiting after ~25 minutes and tells you to proceed on your own, so never ask "
    "what "
    "you can reasonably decide.";

constexpr std::string_view CANCELLED_REASON =
    "Nobody answered in time, the user dismissed the question, or the session ended \u2014 proceed with your "
    "best "
    "judgment without an answer.";

struct AskUserOption {
    std::string label;
    std::optional<std::string> description;

    static constexpr std::string_view NAME = "AskUserOption";
    static constexpr record::Shape SHAPE = record::Shape::ObjectOrSequence;
    static constexpr auto FIELDS = std::tuple{
        record::field("label", &AskUserOption::label),
        record::field("description", &AskUserOption::description),
    };
    static AskUserOption from_json(const json::Json& value) { return record::read<AskUserOption>(value); }
    static const SchemaRecord& record() {
        static const SchemaRecord schema{
            "AskUserOption",
            std::nullopt,
            {
                {"label", {{"type", "string"}}, "The option label (what the user picks).", std::nullopt},
                {"description",
                 {{"type", {"string", "null"}}},
                 "An optional one-line explanation of what the option means.",
                 json::OrderedJson(nullptr)},
            },
            {}};
        return schema;
    }
};

struct AskUserQuestion {
    std::string question;
    std::string header;
    std::vector<AskUserOption> options;
    bool multi_select = false;

    static constexpr std::string_view NAME = "AskUserQuestion";
    static constexpr record::Shape SHAPE = record::Shape::ObjectOrSequence;
    static constexpr auto FIELDS = std::tuple{
        record::field("question", &AskUserQuestion::question),
        record::field("header", &AskUserQuestion::header),
        record::field("options", &AskUserQuestion::options),
        record::field("multi_select", &AskUserQuestion::multi_select).or_default_when_null(),
    };
    static AskUserQuestion from_json(const json::Json& value) { return record::read<AskUserQuestion>(value); }
    static const SchemaRecord& record() {
        static const SchemaRecord schema{
            "AskUserQuestion",
            std::nullopt,
            {
                {"question", {{"type", "string"}}, "The question to ask the user.", std::nullopt},
                {"header",
                 {{"type", "string"}},
                 "A short category label for the question (1\u20132 words), shown as a chip.",
                 std::nullopt},
                {"options",
                 {{"type", "array"}, {"items", {{"$ref", "#/$defs/AskUserOption"}}}},
                 "The options the user can choose from (2\u20134 work best). The user can also type a "
                 "free-text\n"
                 "answer, so you don't need an \"Other\" option.",
                 std::nullopt},
                {"multi_select",
                 {{"type", "boolean"}},
                 "Allow the user to select more than one option.",
                 json::OrderedJson(false)},
            },
            {}};
        return schema;
    }
};

struct AskUser {
    std::vector<AskUserQuestion> questions;

    static constexpr std::string_view NAME = "AskUser";
    static constexpr record::Shape SHAPE = record::Shape::ObjectOrSequence;
    static constexpr auto FIELDS = std::tuple{record::field("questions", &AskUser::questions)};
    static AskUser read(const json::Json& value) { return record::read<AskUser>(value); }
    static std::shared_ptr<const json::OrderedJson> schema() {
        static const SchemaRecord record{
            "AskUser",
            std::nullopt,
            {
                {"questions",
                 {{"type", "array"}, {"items", {{"$ref", "#/$defs/AskUserQuestion"}}}},
                 "1\u20134 structured questions to put to the user at once. Each renders as its own block in "
                 "the\n"
                 "card (a label, the question, and the selectable options).",
                 std::nullopt},
            },
            {&AskUserQuestion::record(), &AskUserOption::record()}};
        static const auto built = std::make_shared<const json::OrderedJson>(build_schema(record));
        return built;
    }
};

agent::QuestionRequest question_card(const AskUser& args) {
    agent::QuestionRequest card;
    card.id = uuid::random_v4();
    for (const AskUserQuestion& asked : args.questions) {
        agent::Question question;
        question.question = asked.question;
        question.header = asked.header;
        question.multi_select = asked.multi_select;
        for (const AskUserOption& option : asked.options) {
            question.options.push_back(agent::QuestionOption{option.label, option.description});
        }
        card.questions.push_back(std::move(question));
    }
    return card;
}

json::OrderedJson answers_result(const std::optional<std::vector<agent::QuestionAnswer>>& answers) {
    json::OrderedJson result = json::OrderedJson::object();
    if (answers) {
        result["answers"] = json::array_of(*answers);
        return result;
    }
    result["reason"] = CANCELLED_REASON;
    result["status"] = "cancelled";
    return result;
}

// Shows the question and completes `done` once it is answered, cancelled or past its limit.
// The waiter is registered before the question is shown, so answers given right after the
// event always find it.
void raise_question(const PelkoTools& tools, const std::string& thread_id, agent::QuestionRequest card,
                    std::optional<std::chrono::milliseconds> limit, Done done) {
    const db::Pool pool = tools.pool;
    App* app = tools.app;
    const std::shared_ptr<WaitSteps> steps = WaitSteps::create();
    auto serial = std::make_shared<std::atomic<std::uint64_t>>(0);
    const std::string card_id = card.id;
    // Exactly one of the two callbacks below runs: the table hands the entry out once.
    const auto finish = [=, done = std::move(done)](std::optional<std::vector<agent::QuestionAnswer>> answers,
                                                    bool timed_out) {
        steps->answered([=, answers = std::move(answers)] {
            forget_question(thread_id, card_id, serial->load());
            // A cancelled question's expiry is stored by whoever cancelled it.
            if (timed_out)
                store_and_emit(pool, app, thread_id,
                               agent::AgentEvent{agent::event::QuestionExpired{card_id}});
            back_to_running(pool, app, thread_id);
            done(json_result(answers_result(answers)));
        });
    };
    OnAnswers woken = [finish](std::optional<std::vector<agent::QuestionAnswer>> answers) {
        finish(std::move(answers), false);
    };
    serial->store(register_question(thread_id, card_id, std::move(woken), limit,
                                    [finish] { finish(std::nullopt, true); }));

    steps->raise([pool, app, thread_id, card = std::move(card)] {
        show_waiting(pool, app, thread_id, agent::AgentEvent{agent::event::QuestionAsked{"", card}},
                     "Agent has a question");
    });
}

void ask_user(const PelkoTools& tools, const ToolCall& call, AskUser args, Done done) {
    const SessionCtx* session = nullptr;
    try {
        session = &require_session(call);
    } catch (const ToolFailure& failure) {
        done(failure.error());
        return;
    }
    if (!session->thread_id) {
        done(ToolError{INTERNAL_ERROR, "ask_user is only available inside an agent session"});
        return;
    }
    runtime::spawn([tools, thread_id = *session->thread_id, args = std::move(args), done = std::move(done)] {
        std::optional<std::chrono::milliseconds> limit;
        try {
            if (agent::get_thread(tools.pool, thread_id).task_run_id) limit = TASK_RUN_QUESTION_LIMIT;
        } catch (const std::exception& e) {
            done(ToolError{INTERNAL_ERROR, "ask_user: " + full_message(e)});
            return;
        }
        if (args.questions.empty() || args.questions.size() > 4) {
            done(ToolError{INVALID_PARAMS, "ask_user takes between 1 and 4 questions"});
            return;
        }
        raise_question(tools, thread_id, question_card(args), limit, done);
    });
}

}  // namespace

Route ask_user_route() {
    return Route{ToolDescriptor{"ask_user", std::string(DESCRIPTION), AskUser::schema(), false},
                 typed<AskUser>(ask_user)};
}

}  // namespace pelko::mcp_native
