/*
 * Each command turns an IPC call into work on the stored dictations and answers with JSON, text or
 * null. The handlers registered at the end read the arguments, take the pool from the application
 * state and call the function that does the work. File reads and transcription run on the blocking
 * pool while the caller waits for them. Playing and retrying look the row up first, and the two
 * commands that change a row announce it only once the database has taken the change.
 */
#include <fmt/format.h>

#include <future>

#include "core/runtime.hpp"
#include "core/state.hpp"
#include "dictation/action.hpp"
#include "dictation/commands.hpp"
#include "dictation/dictation.hpp"
#include "dictation/history.hpp"
#include "util/atomic_file.hpp"
#include "util/base64.hpp"

// The history screen's commands: list, play, delete and retry past dictations.
namespace pelko::dictation::commands {
namespace {

using ipc::Call;
using ipc::Mode;
using ipc::Value;

// Waits for a job of the blocking pool. An Error of the job comes back as it is; any other end of
// the job is a failure of the job itself, under `lost`.
template <class T>
T finish(std::future<T> job, std::string_view lost) {
    try {
        return job.get();
    } catch (const Error&) {
        // This clause must come before the general one, which would otherwise catch an Error too
        // and put `lost` in front of its message.
        throw;
    } catch (const std::exception& e) {
        throw Error(fmt::format("{}: {}", lost, e.what()));
    }
}

history::HistoryEntry existing(const db::Pool& pool, const std::string& id) {
    std::optional<history::HistoryEntry> entry = history::get(pool, id);
    if (!entry) throw Error("History entry not found");
    return *entry;
}

const db::Pool& pool_of(Call& call) { return call.state<AppState>("state")->pool; }

}  // namespace

nlohmann::ordered_json history_list(const db::Pool& pool, std::optional<std::int64_t> limit,
                                    const std::optional<std::string>& before) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const history::HistoryEntry& entry : history::list(pool, limit, before))
        list.push_back(entry.to_json());
    return list;
}

// The lookup stays outside the try, so an unknown id is reported as not found and not as an
// unreadable recording. Base64 makes the answer a third larger than the file: 30 bytes become 40
// characters.
std::string history_audio(const db::Pool& pool, const std::string& id) {
    const history::HistoryEntry entry = existing(pool, id);
    std::string bytes;
    try {
        bytes = finish(
            runtime::start_blocking([path = entry.audio_path] { return atomic_file::read_contents(path); }),
            "the read of the recording ended without its bytes");
    } catch (const std::exception& e) {
        throw Error(fmt::format("Could not read the recording: {}", full_message(e)));
    }
    return "data:audio/wav;base64," + base64::encode(bytes);
}

void history_delete(App& app, const db::Pool& pool, const std::string& id) {
    db::Lease conn = pool.acquire();
    // Deleting and learning the path is one statement, so of two calls for the same id only one
    // gets a row and the other throws.
    db::Result gone = conn->exec("delete from dictation_history where id = $1 returning audio_path", {id});
    if (gone.rows() == 0) throw Error("History entry not found");
    // The row goes first: if the file cannot be deleted, that is only logged, and the orphan sweep
    // can take the file later because no row names it.
    history::remove_wav(gone.text(0, 0));
    history::emit_changed(app);
}

std::string history_retry(Context& context, const db::Pool& pool, const std::string& id) {
    const history::HistoryEntry entry = existing(pool, id);
    auto state = context.app.try_state<DictationState>();
    if (!state) throw Error("Dictation is not initialized");
    // One copy of the settings serves the whole retry, so a change made while the engine runs does
    // not mix into it.
    const settings::DictationSettings settings = context.store.current();
    const bool cloud = settings.engine == settings::DictationEngine::Cloud;
    // The job borrows entry and settings by reference, which holds only because finish waits for
    // its end before this function can leave.
    const std::string text = history::storable(
        finish(runtime::start_blocking([&entry, &settings, slot = state->engine] {
                   try {
                       const std::vector<float> samples = history::read_wav_16k_mono(entry.audio_path);
                       return action::clean_transcription(
                           action::transcribe_blocking(*slot, samples, settings.language), settings);
                   } catch (const Error& e) {
                       // finish passes this Error on unchanged; any other exception gets "Retry
                       // task failed" instead. Either way the row keeps its old text and status.
                       throw Error(fmt::format("Retry failed: {}", full_message(e)));
                   }
               }),
               "Retry task failed"));
    // Null for the cloud engine, and also for a local run when the settings name no model.
    const db::Param model_id = cloud ? db::Param() : settings.model_id;
    // The connection is taken only now, so none is held by this function during the transcription.
    db::Lease conn = pool.acquire();
    db::Result updated = conn->exec(
        "update dictation_history set text = $2, engine = $3, model_id = $4, status = 'ok' where id = $1",
        {id, text, std::string(cloud ? "cloud" : "local"), model_id});
    // The row was there at the start, so no match here means it was deleted while the engine ran.
    if (updated.affected() == 0) throw Error("History entry not found");
    history::emit_changed(context.app);
    return text;
}

void register_history_commands(ipc::Registry& registry) {
    registry.add("dictation_history_list", Mode::Async, [](Call& call) {
        const auto limit = call.opt_arg<std::int64_t>("limit");
        const auto before = call.opt_arg<std::string>("before");
        return Value(history_list(pool_of(call), limit, before));
    });
    registry.add("dictation_history_audio", Mode::Async, [](Call& call) {
        const auto id = call.arg<json::Uuid>("id");
        return Value(history_audio(pool_of(call), id.text));
    });
    registry.add("dictation_history_delete", Mode::Async, [](Call& call) {
        const auto id = call.arg<json::Uuid>("id");
        history_delete(call.app(), pool_of(call), id.text);
        return Value(nullptr);
    });
    registry.add("dictation_history_retry", Mode::Async, [](Call& call) {
        const auto id = call.arg<json::Uuid>("id");
        Context context{call.app(), settings::store()};
        return Value(history_retry(context, pool_of(call), id.text));
    });
}

}  // namespace pelko::dictation::commands
