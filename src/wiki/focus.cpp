/*
 * Turns the view a window reports into a short text block, and keeps the latest view per window
 * label. Snapshots enter through the store's setter under an exclusive lock, and the main window's
 * comes back as a copy under a shared lock. Building the block first narrows a copy to its
 * section, then writes the remaining fields as lines, so the stored snapshot is never altered by
 * formatting.
 */
#include "wiki/focus.hpp"

#include <unicode/uchar.h>

#include <mutex>
#include <vector>

#include "util/unicode.hpp"

namespace pelko::focus {
namespace {

// Counted in code points, not bytes, so multi-byte text gets the same allowance as ASCII.
constexpr std::size_t SELECTION_CHARACTERS = 500;
// The label main() looks up; a snapshot set under another label never reaches it.
constexpr const char* MAIN_WINDOW = "main";

bool used(const std::optional<std::string>& field) { return field && !field->empty(); }

// Empty text counts as blank too, since the callback never runs.
bool is_blank(std::string_view text) {
    bool blank = true;
    unicode::for_each_code_point(text, [&](char32_t c, std::size_t, std::size_t) {
        if (u_isUWhiteSpace(static_cast<UChar32>(c)) == 0) blank = false;
    });
    return blank;
}

// The first `count` characters of the text.
std::string_view first_characters(std::string_view text, std::size_t count) {
    std::size_t end = text.size();
    std::size_t seen = 0;
    // The cut falls where character number `count` (from zero) starts, so no character is split:
    // with "añb" and count 2, "b" starts at byte 3 and "añ" is kept. Shorter text never reaches
    // that character and stays whole.
    unicode::for_each_code_point(text, [&](char32_t, std::size_t offset, std::size_t) {
        if (seen++ == count && end == text.size()) end = offset;
    });
    return text.substr(0, end);
}

}  // namespace

FocusSnapshot FocusSnapshot::scoped() const {
    FocusSnapshot copy = *this;
    auto clear_document = [&] {
        copy.doc_rel_path.reset();
        copy.doc_title.reset();
        copy.doc_mode.reset();
        copy.collection_rel_path.reset();
    };
    if (section == "wiki") {
        copy.channel_id.reset();
        copy.email_thread_id.reset();
        copy.calendar_event_id.reset();
    } else if (section == "email") {
        clear_document();
        copy.channel_id.reset();
        copy.calendar_event_id.reset();
        copy.breadcrumb.reset();
    } else if (section == "home") {
        clear_document();
        copy.email_thread_id.reset();
        copy.calendar_event_id.reset();
        copy.breadcrumb.reset();
    } else if (section == "calendar") {
        clear_document();
        copy.channel_id.reset();
        copy.email_thread_id.reset();
    }
    return copy;
}

std::optional<std::string> FocusSnapshot::to_context_block() const {
    FocusSnapshot view = scoped();
    std::vector<std::string> lines;
    if (!view.section.empty()) lines.push_back("- section: " + view.section);
    if (used(view.doc_rel_path)) {
        std::vector<std::string> parts;
        if (used(view.doc_title)) parts.push_back("\"" + *view.doc_title + "\"");
        if (used(view.doc_mode)) parts.push_back("mode: " + *view.doc_mode);
        std::string line = "- doc: " + *view.doc_rel_path;
        if (!parts.empty()) {
            // At most two parts exist, so front and back cover them: ("Plan", mode: edit) with
            // both, ("Plan") with the title alone. The size check keeps a single part from being
            // printed twice.
            line += " (" + parts.front();
            if (parts.size() > 1) line += ", " + parts.back();
            line += ")";
        }
        lines.push_back(std::move(line));
    }
    // The pointers refer to the local `view`, which must outlive this table; its order is the
    // order of the lines.
    const std::pair<const char*, const std::optional<std::string>*> labelled[] = {
        {"collection", &view.collection_rel_path}, {"channel", &view.channel_id},
        {"email thread", &view.email_thread_id},   {"calendar event", &view.calendar_event_id},
        {"breadcrumb", &view.breadcrumb},
    };
    for (const auto& [label, field] : labelled) {
        if (used(*field)) lines.push_back("- " + std::string(label) + ": " + **field);
    }
    if (view.selection && !is_blank(*view.selection)) {
        lines.push_back("- selection: \"" +
                        std::string(first_characters(*view.selection, SELECTION_CHARACTERS)) + "\"");
    }
    if (lines.empty()) return std::nullopt;
    std::string block = "[Tavlin context] What the user currently has on screen:\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) block += '\n';
        block += lines[i];
    }
    return block;
}

void FocusStore::set(const std::string& label, FocusSnapshot snapshot) {
    std::unique_lock guard(lock_);
    snapshots_[label] = std::move(snapshot);
}

std::optional<FocusSnapshot> FocusStore::main() const {
    std::shared_lock guard(lock_);
    auto found = snapshots_.find(MAIN_WINDOW);
    if (found == snapshots_.end()) return std::nullopt;
    return found->second;
}

}  // namespace pelko::focus
