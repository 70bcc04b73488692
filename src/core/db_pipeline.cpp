#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>

#include "core/db.hpp"
#include "core/db_internal.hpp"

// Several statements sent as one pipeline: a single round trip for all of them.
namespace pelko::db {

using namespace internal;

std::vector<Result> Connection::exec_pipeline(const std::vector<Statement>& statements) {
    if (conn_ == nullptr) throw Error("the database connection is closed");
    if (statements.empty()) return {};
    revive_if_lost();
    const bool was_outside = PQtransactionStatus(conn_) == PQTRANS_IDLE;
    try {
        return run_pipeline(statements, nullptr, nullptr);
    } catch (const std::exception&) {
        if (!lost_before_answer(was_outside)) throw;
    }
    // Outside a transaction the statements formed one implicit transaction, lost whole with the
    // session (see set_reopen).
    reopen_after_loss();
    const Resend resend(resending_);
    return run_pipeline(statements, nullptr, nullptr);
}

void Connection::exec_pipeline_each(const std::vector<Statement>& statements,
                                    const std::function<void()>& sent,
                                    const std::function<void(std::size_t, const Result&)>& each) {
    if (conn_ == nullptr) throw Error("the database connection is closed");
    if (statements.empty()) {
        if (sent) sent();
        return;
    }
    revive_if_lost();
    run_pipeline(statements, sent, each);
}

std::vector<Result> Connection::run_pipeline(const std::vector<Statement>& statements,
                                             const std::function<void()>& sent_hook,
                                             const std::function<void(std::size_t, const Result&)>& each) {
    struct Planned {
        std::string text;
        std::vector<const char*> values;
        // The prepared statement's name; empty to run it unprepared.
        std::string name;
        bool prepare = false;
        // Indexes of its commands in the order sent.
        std::size_t prepare_command = 0;
        std::size_t run_command = 0;
    };
    std::vector<Planned> plan;
    plan.reserve(statements.size());
    for (const Statement& statement : statements) {
        Planned planned;
        planned.text = checked_text(statement.sql);
        planned.values = param_values(statement.params);
        note_sent(planned.text, statement.params);
        if (!statement.params.empty()) {
            auto found = prepared_.find(planned.text);
            if (found != prepared_.end()) {
                planned.name = found->second;
            } else if (prepared_.size() < PREPARED_LIMIT) {
                planned.name = fmt::format("pelko_{}", next_prepared_++);
                planned.prepare = true;
                prepared_.emplace(planned.text, planned.name);
            }
        }
        plan.push_back(std::move(planned));
    }
    // A statement is held as prepared only once the server said so.
    auto forget_unconfirmed = [&] {
        for (const Planned& planned : plan)
            if (planned.prepare) prepared_.erase(planned.text);
    };

    if (PQenterPipelineMode(conn_) != 1) {
        forget_unconfirmed();
        throw Error(error_text(nullptr, conn_), Error::Origin::Database);
    }
    std::size_t commands = 0;
    bool sent = true;
    for (Planned& planned : plan) {
        if (planned.prepare) {
            planned.prepare_command = commands++;
            sent = PQsendPrepare(conn_, planned.name.c_str(), planned.text.c_str(), 0, nullptr) == 1;
            if (!sent) break;
        }
        planned.run_command = commands++;
        const int count = static_cast<int>(planned.values.size());
        sent = planned.name.empty() ? PQsendQueryParams(conn_, planned.text.c_str(), count, nullptr,
                                                        planned.values.data(), nullptr, nullptr, 0) == 1
                                    : PQsendQueryPrepared(conn_, planned.name.c_str(), count,
                                                          planned.values.data(), nullptr, nullptr, 0) == 1;
        if (!sent) break;
    }
    if (sent) sent = PQpipelineSync(conn_) == 1;
    if (!sent) {
        // Nothing can be read back in order now; the connection goes when it is returned.
        std::string message = error_text(nullptr, conn_);
        forget_unconfirmed();
        unusable_ = true;
        throw Error(message, Error::Origin::Database);
    }

    // A callback's failure waits until every answer is read, so the connection stays in step.
    std::exception_ptr thrown;
    if (sent_hook) {
        try {
            sent_hook();
        } catch (...) {
            thrown = std::current_exception();
        }
    }

    // Each command answers with its result followed by a null, then the sync answers once.
    std::vector<Result> answers;
    answers.reserve(commands);
    std::optional<StatementError> failure;
    std::size_t settled = 0;
    // Checks the next statement whose answers are all in, and hands its result on while nothing
    // has failed yet.
    auto settle_ready = [&] {
        while (settled < plan.size() && plan[settled].run_command < answers.size()) {
            const std::size_t index = settled++;
            Planned& planned = plan[index];
            if (planned.prepare && !succeeded(answers[planned.prepare_command].raw())) {
                prepared_.erase(planned.text);
                if (!failure) failure = statement_error(answers[planned.prepare_command].raw(), conn_);
            }
            const Result& answer = answers[planned.run_command];
            if (!succeeded(answer.raw())) {
                if (!planned.name.empty() && stale_prepared(answer.raw())) forget_prepared(planned.text);
                // A statement the server skipped after an earlier failure carries no message of
                // its own; the earlier one is the cause.
                if (!failure) failure = statement_error(answer.raw(), conn_);
            }
            if (!each || failure || thrown) continue;
            try {
                each(index, answer);
            } catch (...) {
                thrown = std::current_exception();
            }
        }
    };
    bool synced = false;
    PGresult* pending = nullptr;
    bool ended = false;
    while (!synced) {
        PGresult* raw = PQgetResult(conn_);
        if (raw == nullptr) {
            // Two ends in a row mean libpq has nothing more to give, whatever was expected.
            if (ended || answers.size() >= commands || PQstatus(conn_) != CONNECTION_OK) break;
            answers.emplace_back(pending);
            pending = nullptr;
            ended = true;
            settle_ready();
            continue;
        }
        ended = false;
        if (PQresultStatus(raw) == PGRES_PIPELINE_SYNC) {
            PQclear(raw);
            synced = true;
            continue;
        }
        if (pending == nullptr) {
            pending = raw;
        } else {
            PQclear(raw);
        }
    }
    if (pending != nullptr) answers.emplace_back(pending);
    if (!synced || PQexitPipelineMode(conn_) != 1) unusable_ = true;
    while (answers.size() < commands) answers.emplace_back(nullptr);
    settle_ready();

    if (!synced && !failure) failure = statement_error(nullptr, conn_);
    if (failure) throw *failure;
    if (thrown) std::rethrow_exception(thrown);
    std::vector<Result> results;
    if (each) return results;
    results.reserve(plan.size());
    for (Planned& planned : plan) results.push_back(std::move(answers[planned.run_command]));
    return results;
}

}  // namespace pelko::db
