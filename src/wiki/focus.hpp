#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "util/record.hpp"

// What the user has on screen in each window, as the front end reports it, and the text that
// tells an agent about the main window's view.
namespace pelko::focus {

// One window's view. Every field but `section` may be absent.
struct FocusSnapshot {
    std::string section;
    std::optional<std::string> doc_rel_path;
    std::optional<std::string> doc_title;
    std::optional<std::string> doc_mode;
    std::optional<std::string> collection_rel_path;
    std::optional<std::string> channel_id;
    std::optional<std::string> email_thread_id;
    std::optional<std::string> calendar_event_id;
    std::optional<std::string> breadcrumb;
    std::optional<std::string> selection;

    static constexpr std::string_view NAME = "FocusSnapshot";
    static constexpr auto FIELDS = std::tuple{
        record::field("section", &FocusSnapshot::section),
        record::field("docRelPath", &FocusSnapshot::doc_rel_path),
        record::field("docTitle", &FocusSnapshot::doc_title),
        record::field("docMode", &FocusSnapshot::doc_mode),
        record::field("collectionRelPath", &FocusSnapshot::collection_rel_path),
        record::field("channelId", &FocusSnapshot::channel_id),
        record::field("emailThreadId", &FocusSnapshot::email_thread_id),
        record::field("calendarEventId", &FocusSnapshot::calendar_event_id),
        record::field("breadcrumb", &FocusSnapshot::breadcrumb),
        record::field("selection", &FocusSnapshot::selection),
    };
    // "section" is required; the other keys may be missing or null; unknown keys are ignored.
    static FocusSnapshot from_json(const nlohmann::json& value) { return record::read<FocusSnapshot>(value); }
    // All ten keys in order, an absent field as null.
    nlohmann::ordered_json to_json() const { return record::write(*this); }

    // A copy without the fields that do not belong to its section ("wiki", "email", "home",
    // "calendar"); any other section keeps every field.
    FocusSnapshot scoped() const;
    // "[Tavlin context] What the user currently has on screen:" and one line per field of
    // the scoped snapshot that is present and not empty; none when there is no line.
    std::optional<std::string> to_context_block() const;
};

// The latest snapshot of each window, by window label. Lives for the whole run.
class FocusStore {
public:
    // Replaces the window's snapshot.
    void set(const std::string& label, FocusSnapshot snapshot);
    // A copy of the main window's snapshot, or none.
    std::optional<FocusSnapshot> main() const;

private:
    mutable std::shared_mutex lock_;
    std::map<std::string, FocusSnapshot> snapshots_;
};

}  // namespace pelko::focus
