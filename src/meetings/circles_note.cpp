#include "meetings/circles_note.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "agent/manager.hpp"
#include "channels/storage.hpp"
#include "cloud_channels/public_channels.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"
#include "meetings/circles_stt.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"
#include "util/zoned.hpp"
#include "wiki/docs.hpp"

namespace pelko::circles_note {
namespace {

constexpr std::string_view TARGET = "pelko_lib::circles_note";
constexpr std::chrono::seconds WORKERS_WAIT{30};
constexpr std::chrono::milliseconds WORKERS_POLL{500};
constexpr std::chrono::seconds SETTLE{5};

std::mutex prompt_mutex;
PromptSource prompt_source;

std::string trim_end(std::string_view text) {
    std::size_t end = 0;
    unicode::for_each_code_point(text, [&](char32_t cp, std::size_t offset, std::size_t length) {
        if (!unicode::is_white_space(cp)) end = offset + length;
    });
    return std::string(text.substr(0, end));
}

std::optional<zoned::Reading> local_reading(const std::string& time) {
    std::optional<zoned::Instant> instant = zoned::parse_rfc3339(time);
    if (!instant) return std::nullopt;
    return zoned::read_in(*instant, zoned::local_zone());
}

zoned::Reading local_now() {
    const auto now =
        std::chrono::system_clock::time_point(std::chrono::seconds(clock::current()->unix_seconds()));
    return zoned::read_in(std::chrono::time_point_cast<std::chrono::microseconds>(now), zoned::local_zone());
}

const std::string& speaker_name(const std::string& author_id,
                                const std::vector<cloud_channels::ChannelMember>& members) {
    for (const auto& member : members) {
        if (member.workos_user_id == author_id) return member.name ? *member.name : author_id;
    }
    return author_id;
}

std::string resolve_prompt(const std::filesystem::path& folder) {
    PromptSource source;
    {
        std::lock_guard lock(prompt_mutex);
        source = prompt_source;
    }
    if (!source) throw Error("the notes prompt is not available");
    return source(folder);
}

}  // namespace

std::vector<TranscriptLine> transcript_lines(const std::vector<cloud_channels::CloudMessage>& messages,
                                             const std::string& root_message_id) {
    std::vector<TranscriptLine> lines;
    for (const auto& message : messages) {
        if (!message.reply_to || *message.reply_to != root_message_id) continue;
        if (!message.metadata || !message.metadata->is_object()) continue;
        const auto flag = message.metadata->find("transcript");
        if (flag == message.metadata->end() || !flag->is_boolean() || !flag->get<bool>()) continue;
        const auto spoke_at = message.metadata->find("spokeAt");
        lines.push_back(TranscriptLine{message.author_id, message.content,
                                       spoke_at != message.metadata->end() && spoke_at->is_string()
                                           ? spoke_at->get<std::string>()
                                           : message.created_at});
    }
    return lines;
}

std::vector<TranscriptLine> fetch_transcript_lines(const std::string& channel_id,
                                                   const std::string& root_message_id) {
    const auto page = cloud_channels::cloud_call<cloud_channels::FetchPage>(
        "GET", fmt::format("/channels/{}/messages?anchor=newest&numBefore={}", channel_id, MESSAGE_WINDOW),
        nullptr);
    return transcript_lines(page.messages, root_message_id);
}

std::string render_transcript(std::vector<TranscriptLine> lines,
                              const std::vector<cloud_channels::ChannelMember>& members) {
    std::stable_sort(lines.begin(), lines.end(), [](const TranscriptLine& a, const TranscriptLine& b) {
        return a.spoke_at < b.spoke_at;
    });
    std::string out;
    const std::string* previous = nullptr;
    for (const TranscriptLine& line : lines) {
        if (previous == nullptr || *previous != line.author_id) {
            if (previous != nullptr) out += "\n";
            std::optional<zoned::Reading> reading = local_reading(line.spoke_at);
            out += fmt::format("**{}** \u00b7 {}\n", speaker_name(line.author_id, members),
                               reading ? reading->time_text() : std::string());
            previous = &line.author_id;
        }
        out += strip_mention_links(line.text);
        out += "\n";
    }
    return out;
}

std::string note_title(const std::vector<TranscriptLine>& lines) {
    std::optional<zoned::Reading> reading;
    if (!lines.empty()) {
        const auto earliest = std::min_element(
            lines.begin(), lines.end(),
            [](const TranscriptLine& a, const TranscriptLine& b) { return a.spoke_at < b.spoke_at; });
        reading = local_reading(earliest->spoke_at);
    }
    const zoned::Reading when = reading ? *reading : local_now();
    return fmt::format("Circle \u00b7 {} {}", when.date_text(), when.time_text());
}

std::string strip_mention_links(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] == '[') {
            const std::size_t middle = text.find("](", at);
            const std::size_t close = middle == std::string_view::npos ? middle : text.find(')', middle);
            if (close != std::string_view::npos) {
                out.append(text.substr(at + 1, middle - at - 1));
                at = close + 1;
                continue;
            }
        }
        out += text[at];
        ++at;
    }
    return out;
}

std::string agent_message(std::string_view prompt, const std::string& rel_path) {
    return trim_end(prompt) +
           "\n\n---\n\nMeeting note document to enhance (path relative to your working directory): `" +
           rel_path + "`";
}

void set_prompt_source(PromptSource source) {
    std::lock_guard lock(prompt_mutex);
    prompt_source = std::move(source);
}

std::optional<std::string> create(App& app, const std::string& channel_id, const std::string& root_message_id,
                                  const std::string& home_project_id) {
    auto state = app.try_state<AppState>();
    if (!state) throw Error("App state is not available");
    const db::Pool& pool = state->pool;

    std::vector<TranscriptLine> lines = fetch_transcript_lines(channel_id, root_message_id);
    if (lines.empty()) return std::nullopt;
    std::stable_sort(lines.begin(), lines.end(), [](const TranscriptLine& a, const TranscriptLine& b) {
        return a.spoke_at < b.spoke_at;
    });

    std::vector<cloud_channels::ChannelMember> members;
    try {
        members = cloud_channels::list_members(channel_id);
    } catch (const std::exception&) {
        // Without the roster every speaker is shown by their user id.
    }
    const std::string transcript = render_transcript(lines, members);

    const channels::WikiProject storage = channels::wiki_project_for_home_project(pool, home_project_id);
    const std::string title = note_title(lines);
    const nlohmann::json prop_data = {{"channel", storage.name}};
    const std::string body = std::string(SKELETON) + trim_end(transcript);
    const wiki::Doc doc =
        wiki::create_doc_with(app, pool, storage.id, "Meetings", title, "circle", prop_data, body);

    const std::filesystem::path folder = wiki::project_root(pool, storage.id);
    const std::string message = agent_message(resolve_prompt(folder), doc.rel_path);

    auto manager = app.try_state<agent::AgentManager>();
    if (!manager) throw Error("the agent manager is not initialized");
    const std::string thread_id = with_context("could not start the project agent for the circle note", [&] {
        return manager->agent_turn_meeting(storage.id, "Circle notes \u00b7 " + title, message, doc.rel_path);
    });
    log::info(TARGET, "circle-note: enhance running as agent session {}", thread_id);
    return doc.rel_path;
}

void spawn(App& app, const std::string& home_project_id, const std::string& channel_id,
           const std::string& root_message_id) {
    runtime::spawn([&app, home_project_id, channel_id, root_message_id] {
        const std::shared_ptr<clock::Clock> clock = clock::current();
        const auto began = clock->now();
        while (circles_stt::WORKERS.load(std::memory_order_acquire) != 0 &&
               clock->now() - began < WORKERS_WAIT)
            clock::sleep_for(*clock, WORKERS_POLL);
        clock::sleep_for(*clock, SETTLE);
        try {
            if (std::optional<std::string> rel_path =
                    create(app, channel_id, root_message_id, home_project_id))
                log::info(TARGET, "circle-note: created {}", *rel_path);
            else
                log::info(TARGET, "circle-note: no transcript lines \u2014 no note (regra #10)");
        } catch (const std::exception& e) {
            log::warn(TARGET, "circle-note: failed: {}", full_message(e));
        }
    });
}

}  // namespace pelko::circles_note
