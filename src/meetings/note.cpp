#include "meetings/note.hpp"

#include <fmt/format.h>

#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>

#include "agent/agent.hpp"
#include "core/notify.hpp"
#include "core/state.hpp"
#include "formats/wiki.hpp"
#include "meetings/transcribe.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"
#include "wiki/docs.hpp"

namespace pelko::meetings::note {

namespace fs = std::filesystem;

const std::string_view BUILTIN_PROMPT =
    "You are the project agent, writing the notes for a meeting that was just recorded and transcribed "
    "inside this project.\n"
    "\n"
    "The path of the meeting note document (relative to your working directory) is given at the end of this "
    "message.\n"
    "\n"
    "## What the document looks like\n"
    "\n"
    "- YAML frontmatter (`type: meeting`, session metadata). Never touch it.\n"
    "- Three placeholder sections — `## Summary`, `## Decisions`, `## Action items` — each currently holding "
    "a `_…_` placeholder.\n"
    "- A final `## Transcript` section with the full transcript as `[MM:SS] You: …` / `[MM:SS] Them: …` "
    "lines. \"You\" is the person who recorded the meeting (their microphone); \"Them\" is everyone else on "
    "the call (the system audio).\n"
    "\n"
    "## What to do\n"
    "\n"
    "1. Read the document, then read the transcript carefully.\n"
    "2. Rewrite the three sections ABOVE the transcript, replacing their `_…_` placeholders:\n"
    "   - `## Summary` — what the meeting was about and what actually happened, in a few short bullets.\n"
    "   - `## Decisions` — the decisions that were actually made. If none were made, write `None.`.\n"
    "   - `## Action items` — concrete follow-ups, one bullet each; name the owner (You / Them / a name "
    "heard in the transcript) when it is clear.\n"
    "3. Be concise and specific — bullets, not prose. Keep the transcript's own wording for names, products "
    "and technical terms.\n"
    "4. Do NOT modify the `## Transcript` section or the frontmatter in any way. Do not add new sections. Do "
    "not rename or move the file.\n"
    "5. The transcript comes from speech-to-text and may contain recognition errors — read through them and "
    "use the most plausible meaning.\n"
    "\n"
    "When you are done, reply with a single short confirmation line (for example: \"Notes written.\"). Do "
    "not paste the notes into the reply.\n";

namespace {

constexpr std::string_view TARGET = "pelko_lib::meetings::note";
constexpr std::string_view SKELETON =
    "## Summary\n\n_\u2026_\n\n## Decisions\n\n_\u2026_\n\n## Action items\n\n_\u2026_\n\n## Transcript\n\n";
constexpr std::string_view HEADING = "## Transcript";
constexpr auto POLL = std::chrono::seconds(2);
constexpr auto TIME_LIMIT = std::chrono::seconds(600);
constexpr int TIME_LIMIT_MINUTES = 10;

std::mutex active_mutex;
std::optional<std::string> active;

// Clears the slot when the notes thread ends, however it ends.
struct ActiveGuard {
    ~ActiveGuard() {
        std::lock_guard lock(active_mutex);
        active.reset();
    }
};

// The text without trailing Unicode white space.
std::string_view trim_end(std::string_view text) {
    std::size_t end = 0;
    unicode::for_each_code_point(text, [&](char32_t cp, std::size_t offset, std::size_t length) {
        if (!unicode::is_white_space(cp)) end = offset + length;
    });
    return text.substr(0, end);
}

long long round_half_away(double value) { return static_cast<long long>(std::round(value)); }

std::shared_ptr<AppState> app_state(App& app) { return app.try_state<AppState>(); }

void run(App& app, const std::string& session_id, bool show_float, bool refresh_transcript) {
    const std::shared_ptr<AppState> state = app_state(app);
    if (!state) {
        log::error(TARGET, "meetings: app state vanished mid-enhance of {}", session_id);
        return;
    }
    const db::Pool& pool = state->pool;
    try {
        const std::optional<history::SessionEntry> session = history::get(pool, session_id);
        if (!session) throw Error("meeting session not found");
        const std::optional<transcribe::Transcript> transcript =
            transcribe::load_transcript(session->audio_dir);
        if (!transcript) throw Error("no transcript found for this session");
        const NoteDoc doc = ensure_note_doc(
            app, pool, *session, transcribe::render_markdown(transcript->segments), refresh_transcript);
        const std::string folder = wiki::project_root(pool, session->project_id);
        const std::string message = agent_message(resolve_prompt(folder), doc.rel_path);
        const std::shared_ptr<agent::AgentManager> agents = app.try_state<agent::AgentManager>();
        if (!agents) throw Error("the agent manager is not initialized");
        const std::string title = "Meeting notes \u00b7 " + session->title;
        const std::string thread_id = with_context("could not start the project agent", [&] {
            return agents->agent_turn_meeting(session->project_id, title, message, doc.rel_path);
        });
        log::info(TARGET, "meetings: enhance of {} running as agent session {}", session_id, thread_id);
        wait_for_turn(*agents, pool, thread_id);

        log::info(TARGET, "meetings: session {} notes written (doc {})", session_id, doc.doc_id);
        try {
            if (!history::mark_done(pool, session_id, doc.doc_id))
                log::warn(TARGET, "meetings: session {} left 'enhancing' before completion", session_id);
        } catch (const std::exception& e) {
            log::error(TARGET, "meetings: could not persist the enhance result: {}", full_message(e));
        }
        history::emit_changed(app);
        if (show_float) transcribe::bar_finish_with(app, "done", std::chrono::milliseconds(2500));
        notify::notify(app, "Meeting notes ready", session->title);
    } catch (const std::exception& e) {
        fail_enhance(app, pool, session_id, full_message(e), show_float);
    }
}

}  // namespace

std::string duration_text(std::int32_t duration_ms) {
    const double ms = duration_ms < 0 ? 0.0 : static_cast<double>(duration_ms);
    const long long seconds = round_half_away(ms / 1000.0);
    if (seconds < 60) return fmt::format("{}s", seconds);
    return fmt::format("{} min", round_half_away(static_cast<double>(seconds) / 60.0));
}

std::string replace_transcript_section(std::string_view body, std::string_view transcript) {
    const std::string_view text = trim_end(transcript);
    const std::string section = std::string(HEADING) + "\n\n" + std::string(text);
    if (body.size() >= HEADING.size() && body.substr(0, HEADING.size()) == HEADING) return section;
    const std::size_t at = body.find("\n" + std::string(HEADING));
    if (at != std::string_view::npos) return std::string(body.substr(0, at + 1)) + section;
    return std::string(trim_end(body)) + "\n\n" + section;
}

std::optional<std::string> note_rel_path(const db::Pool& pool, const std::string& project_id,
                                         const std::string& doc_id) {
    db::Result rows = pool.acquire()->exec("select rel_path from pages where project_id = $1 and doc_id = $2",
                                           {db::param(project_id), db::param(doc_id)});
    if (rows.rows() == 0) return std::nullopt;
    return rows.text(0, 0);
}

NoteDoc ensure_note_doc(App& app, const db::Pool& pool, const history::SessionEntry& session,
                        const std::string& transcript, bool refresh_transcript) {
    if (session.doc_id) {
        if (std::optional<std::string> rel_path = note_rel_path(pool, session.project_id, *session.doc_id)) {
            if (!refresh_transcript) return NoteDoc{*session.doc_id, *rel_path};
            const wiki::Doc doc = wiki::read_doc(app, pool, session.project_id, *rel_path);
            wiki::write_doc(app, pool, session.project_id, *rel_path, doc.title,
                            replace_transcript_section(doc.body, transcript), std::nullopt, std::nullopt);
            return NoteDoc{*session.doc_id, *rel_path};
        }
        log::warn(TARGET, "meetings: note doc {} of session {} is gone; creating a new one", *session.doc_id,
                  session.id);
    }
    nlohmann::json properties = nlohmann::json::object();
    properties["session_id"] = session.id;
    properties["duration"] = duration_text(session.duration_ms);
    const std::string body = std::string(SKELETON) + std::string(trim_end(transcript));
    const wiki::Doc doc = wiki::create_doc_with(app, pool, session.project_id, NOTES_FOLDER, session.title,
                                                "meeting", properties, body);
    db::Result updated = pool.acquire()->exec("update meeting_sessions set doc_id = $2 where id = $1",
                                              {db::param(session.id), db::param(doc.doc_id)});
    if (updated.affected() == 0) throw Error("meeting session vanished while creating its note doc");
    return NoteDoc{doc.doc_id, doc.rel_path};
}

std::string resolve_prompt(const fs::path& project_dir) {
    std::ifstream in(project_dir / PROMPT_OVERRIDE, std::ios::binary);
    if (!in) return std::string(BUILTIN_PROMPT);
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad() || !unicode::is_valid_utf8(text.str())) return std::string(BUILTIN_PROMPT);
    wiki::SplitDoc split = wiki::split_doc(text.str());
    if (unicode::trim_white_space(split.body).empty()) return std::string(BUILTIN_PROMPT);
    return std::move(split.body);
}

std::string agent_message(std::string_view prompt, std::string_view rel_path) {
    return fmt::format(
        "{}\n\n---\n\nMeeting note document to enhance (path relative to your working directory): `{}`",
        trim_end(prompt), rel_path);
}

void begin_after_transcription(App& app, const std::string& session_id, bool show_float) {
    const std::shared_ptr<AppState> state = app_state(app);
    if (!state) {
        log::error(TARGET, "meetings: app state vanished before the enhance of {}", session_id);
        return;
    }
    try {
        if (!history::mark_enhancing(state->pool, session_id)) {
            log::warn(TARGET, "meetings: session {} left 'transcribing' before the enhance", session_id);
            if (show_float) transcribe::bar_finish_with(app, "done", std::chrono::milliseconds(2500));
            return;
        }
    } catch (const std::exception& e) {
        // The transcript is written, but the notes cannot follow: the bar says so rather than
        // "done".
        log::error(TARGET, "meetings: could not flip {} to enhancing: {}", session_id, full_message(e));
        if (show_float) transcribe::bar_finish_with(app, "notes_failed", std::chrono::seconds(4));
        return;
    }
    history::emit_changed(app);
    if (show_float) transcribe::bar_set_state(app, "enhancing", std::nullopt);
    try {
        spawn_worker(app, session_id, show_float, true);
    } catch (const Error& e) {
        fail_enhance(app, state->pool, session_id, e.message(), show_float);
    }
}

void spawn_worker(App& app, const std::string& session_id, bool show_float, bool refresh_transcript) {
    {
        std::lock_guard lock(active_mutex);
        if (active)
            throw Error(fmt::format(
                "Another meeting notes run is already in progress ({}); retry when it finishes", *active));
        active = session_id;
    }
    try {
        transcribe::spawn_named("meeting-enhance", [&app, session_id, show_float, refresh_transcript] {
            ActiveGuard guard;
            run(app, session_id, show_float, refresh_transcript);
        });
    } catch (const std::exception& e) {
        {
            std::lock_guard lock(active_mutex);
            active.reset();
        }
        throw Error(fmt::format("Could not start the meeting notes thread: {}", e.what()));
    }
}

void fail_enhance(App& app, const db::Pool& pool, const std::string& session_id, const std::string& message,
                  bool show_float) {
    log::error(TARGET, "meetings: enhance of {} failed: {}", session_id, message);
    try {
        if (!history::mark_enhance_failed(pool, session_id, transcribe::cut_error(message)))
            log::warn(TARGET, "meetings: session {} left 'enhancing' before the failure", session_id);
    } catch (const std::exception& e) {
        log::error(TARGET, "meetings: could not persist the enhance failure: {}", full_message(e));
    }
    history::emit_changed(app);
    if (show_float) transcribe::bar_finish_with(app, "notes_failed", std::chrono::seconds(4));
}

void wait_for_turn(agent::AgentManager& agents, const db::Pool& pool, const std::string& thread_id) {
    const std::shared_ptr<clock::Clock> clock = clock::current();
    const clock::Clock::TimePoint started = clock->now();
    // A turn whose outcome is in: success for "completed", else its status and error.
    const auto settle = [](const agent::TurnOutcome& outcome) {
        if (outcome.status == "completed") return;
        if (outcome.message) throw Error(fmt::format("agent turn {}: {}", outcome.status, *outcome.message));
        throw Error(fmt::format("agent turn {}", outcome.status));
    };
    bool seen_running = false;
    for (;;) {
        clock::sleep_for(*clock, POLL);
        if (const std::optional<agent::TurnOutcome> outcome = agent::turn_outcome(pool, thread_id)) {
            settle(*outcome);
            return;
        }
        const agent::AgentThreadRow row = agent::get_thread(pool, thread_id);
        if (row.status == "error") {
            const std::optional<agent::TurnOutcome> outcome = agent::turn_outcome(pool, thread_id);
            if (outcome && outcome->status == "completed") return;
            throw Error(fmt::format("agent session failed: {}", row.last_error.value_or("unknown error")));
        }
        if (row.status == "running" || row.status == "waiting_approval") {
            seen_running = true;
        } else if (seen_running) {
            const std::optional<agent::TurnOutcome> outcome = agent::turn_outcome(pool, thread_id);
            if (!outcome) throw Error("agent session ended without completing the notes turn");
            if (outcome->status == "completed") return;
            throw Error(fmt::format("agent turn {}", outcome->status));
        } else {
            // A thread not yet seen running may still be starting its session.
            seen_running = false;
        }
        if (clock->now() - started > TIME_LIMIT) {
            try {
                agents.interrupt(thread_id);
            } catch (const std::exception&) {
                // The run ends as timed out whatever the interrupt did.
            }
            throw Error(
                fmt::format("the meeting notes agent timed out after {} minutes", TIME_LIMIT_MINUTES));
        }
    }
}

void retry_enhance(App& app, const std::string& session_id) {
    const std::shared_ptr<AppState> state = app_state(app);
    if (!state) throw Error("App state is not available");
    bool claimed = false;
    try {
        claimed = history::claim_for_enhance(state->pool, session_id);
    } catch (const std::exception& e) {
        throw Error(fmt::format("Could not claim the session for the notes run: {}", e.what()));
    }
    if (!claimed)
        throw Error(
            "This meeting's notes cannot be re-run right now (no note to retry, or it is already running)");
    history::emit_changed(app);
    try {
        spawn_worker(app, session_id, false, false);
    } catch (const Error& e) {
        fail_enhance(app, state->pool, session_id, e.message(), false);
        throw;
    }
}

std::optional<std::string> active_session() {
    std::lock_guard lock(active_mutex);
    return active;
}

}  // namespace pelko::meetings::note
