/*
 * Turns markdown links in a thread's recent messages, and the context pins of its home project,
 * into paths and prompt text for the agent. Link text passes through one scanner and then a strict
 * check per kind of target, so malformed targets drop out before a path is built. Resolving joins
 * the cleaned relative path to the project's folder and keeps it only if it stays inside once
 * links are followed. The note builders then format the results, and an empty list gives empty
 * text. Database and lookup failures mostly shrink the result instead of reaching the caller.
 */
#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "agent/manager.hpp"
#include "agent/read_scope.hpp"
#include "agent/session.hpp"
#include "formats/relpath.hpp"
#include "workspace/workspace.hpp"

namespace pelko::agent {

namespace {

// Calls `take(label, target)` for every "[label]<marker>target)" of the text, in order. The
// label runs from the last '[' anywhere before the marker; a marker with none is passed over.
template <class Take>
void scan_links(std::string_view text, std::string_view marker, Take&& take) {
    // For "see [Plan](doc:x/a.md)" the marker "](doc:" is found at 9 and the '[' at 4, so the
    // label is the 4 characters from 5, "Plan", and the target runs from 15 up to the ')'.
    std::size_t from = 0;
    while (true) {
        const std::size_t at = text.find(marker, from);
        if (at == std::string_view::npos) return;
        const std::size_t target_start = at + marker.size();
        const std::size_t close = text.find(')', target_start);
        // With no ')' after this marker, no later marker can have one either, so the scan ends.
        if (close == std::string_view::npos) return;
        // Moved on before the label is looked up, so that the `continue` below still makes
        // progress. A target ends at its first ')', which means a path containing one is cut
        // there.
        from = close + 1;
        const std::size_t open = text.rfind('[', at);
        if (open == std::string_view::npos) continue;
        take(text.substr(open + 1, at - open - 1), text.substr(target_start, close - target_start));
    }
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A UUID written hyphenated, as 32 digits, in braces or as a URN, in its hyphenated lower-case
// form; none for anything else.
std::optional<std::string> parse_uuid_text(std::string_view text) {
    // The URN prefix counts only in lower case, and what follows it may be hyphenated or bare
    // digits. Braces are accepted only around the 36-character form, hence 38.
    if (text.starts_with("urn:uuid:"))
        text.remove_prefix(9);
    else if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, 36);
    std::string digits;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
            // Fails both for a missing hyphen at one of the four places and for a hyphen anywhere
            // else, so 36 characters always leave 32 in `digits`.
            if (dash_place != (text[i] == '-')) return std::nullopt;
            if (!dash_place) digits += text[i];
        }
    } else if (text.size() == 32) {
        digits = text;
    } else {
        return std::nullopt;
    }
    // Both accepted lengths arrive here with exactly 32 characters, which keeps the substr offsets
    // below in range.
    if (!std::all_of(digits.begin(), digits.end(), is_hex)) return std::nullopt;
    std::transform(digits.begin(), digits.end(), digits.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c); });
    // One spelling per id lets the duplicate checks and project lookups compare plain strings.
    return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
           digits.substr(16, 4) + "-" + digits.substr(20);
}

// Treats a path that cleans to nothing like a refused one, because a link has to name something
// below the root. Pins differ: there an empty path is meaningful, so they call sanitize_rel
// directly.
std::optional<std::string> sanitized(std::string_view path) {
    try {
        std::string rel = relpath::sanitize_rel(path);
        if (rel.empty()) return std::nullopt;
        return rel;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Allows 1 to 128 ASCII letters, digits, '-' and '_'. Dots and slashes are refused, so an id
// cannot carry path parts.
bool valid_attachment_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    });
}

std::string label_or_attachment(std::string_view label) {
    return label.empty() ? std::string("attachment") : std::string(label);
}

std::vector<std::string> message_texts(const db::Pool& pool, std::string_view sql,
                                       const std::string& channel) {
    // The query must take the channel as $1 and the row limit as $2, and return the text as its
    // first column.
    db::Result result = pool.acquire()->exec(sql, {db::param(channel), db::param(MESSAGE_WINDOW)});
    std::vector<std::string> texts;
    // A null text becomes an empty string, which holds no links.
    for (int row = 0; row < result.rows(); ++row) texts.push_back(result.get(row, 0).value_or(""));
    return texts;
}

// The folder of a project, when it and its workspace load.
std::optional<std::pair<workspace::Project, fs::path>> project_folder(const db::Pool& pool,
                                                                      const std::string& project_id) {
    try {
        workspace::Project project = workspace::get_project(pool, project_id);
        const workspace::Workspace workspace = workspace::get_workspace(pool, project.workspace_id);
        // Worked out before `project` is moved into the pair, since it still reads it.
        fs::path folder = workspace::project_root(workspace, project);
        return std::pair{std::move(project), std::move(folder)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Whether the path, links resolved, stays inside the folder.
bool stays_inside(const fs::path& path, const fs::path& folder) {
    // Both sides are normalised, because a project folder that is itself reached through a link
    // would otherwise not match its own resolved contents.
    return read_scope::is_within(read_scope::normalize(path), read_scope::normalize(folder));
}

std::string listed(const std::string& heading, const std::string& lead,
                   const std::vector<std::string>& lines) {
    // Without lines there is no heading either, so the result can be appended unconditionally. The
    // leading blank line in the format below sets the section off from what precedes it.
    if (lines.empty()) return {};
    std::string text = fmt::format("\n\n## {}\n\n{}\n", heading, lead);
    for (const std::string& line : lines) text += "- " + line + "\n";
    return text;
}

}  // namespace

bool has_metadata(const fs::path& path) {
    // The error-code overload keeps an unreadable path from throwing; it counts as absent. Links
    // are followed, so a dangling one is absent too.
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    return !error && fs::exists(status);
}

std::vector<DocRef> collect_doc_refs(std::string_view text) {
    std::vector<DocRef> refs;
    scan_links(text, "](doc:", [&](std::string_view label, std::string_view target) {
        // The first slash splits project id from path; later slashes belong to the path, as in
        // "<id>/notes/a.md", which gives "notes/a.md".
        const std::size_t slash = target.find('/');
        if (slash == std::string_view::npos) return;
        const std::optional<std::string> project = parse_uuid_text(target.substr(0, slash));
        const std::optional<std::string> rel = sanitized(target.substr(slash + 1));
        if (!project || !rel) return;
        // Compares the normalised id and cleaned path, not the label, so two spellings of one
        // target collapse and the first label stays.
        const bool seen = std::any_of(refs.begin(), refs.end(), [&](const DocRef& ref) {
            return ref.project_id == *project && ref.rel_path == *rel;
        });
        if (!seen) refs.push_back({std::string(label), *project, *rel});
    });
    return refs;
}

std::vector<AttachmentRef> collect_attachment_refs(std::string_view text) {
    std::vector<AttachmentRef> refs;
    scan_links(text, "](attachment:", [&](std::string_view label, std::string_view target) {
        if (!valid_attachment_id(target)) return;
        const bool seen =
            std::any_of(refs.begin(), refs.end(), [&](const AttachmentRef& ref) { return ref.id == target; });
        if (!seen) refs.push_back({label_or_attachment(label), std::string(target)});
    });
    return refs;
}

std::vector<UploadRef> collect_upload_refs(std::string_view text) {
    std::vector<UploadRef> refs;
    scan_links(text, "](upload:", [&](std::string_view label, std::string_view target) {
        const std::optional<std::string> rel = sanitized(target);
        // The prefix is tested on the cleaned path, not the raw target, so it holds for the path
        // that is stored.
        if (!rel || !rel->starts_with("uploads/")) return;
        const bool seen =
            std::any_of(refs.begin(), refs.end(), [&](const UploadRef& ref) { return ref.rel_path == *rel; });
        if (!seen) refs.push_back({label_or_attachment(label), *rel});
    });
    return refs;
}

std::vector<std::string> recent_messages(const db::Pool& pool, const AgentThreadRow& thread) {
    try {
        // A thread with a channel of its own reads that channel's messages. Otherwise the home
        // project's cloud channel is looked up and its cached messages are read.
        if (thread.channel_id) {
            return message_texts(
                pool,
                R"(select content from messages where channel_id = $1 order by channel_seq desc limit $2)",
                *thread.channel_id);
        }
        if (!thread.home_project_id) return {};
        std::optional<std::string> cloud_channel;
        for (const SessionContributor& contributor : session_contributors()) {
            if (!contributor.home_channel) continue;
            cloud_channel = contributor.home_channel(pool, *thread.home_project_id);
            // The first contributor offering the lookup decides, even when it finds no channel;
            // later ones are not asked.
            break;
        }
        if (!cloud_channel) return {};
        return message_texts(
            pool,
            R"(select content from channel_messages_cache where channel_id = $1 order by channel_seq desc limit $2)",
            *cloud_channel);
    } catch (const std::exception&) {
        // A failed lookup or query reads as a conversation without messages, so the caller simply
        // finds no references.
        return {};
    }
}

std::vector<fs::path> resolve_context_roots(const db::Pool& pool, const AgentThreadRow& thread) {
    const std::optional<std::string> home_project_id = home_project_id_of(pool, thread);
    if (!home_project_id) return {};
    std::vector<ContextPin> pins;
    for (const SessionContributor& contributor : session_contributors()) {
        if (!contributor.context_pins) continue;
        try {
            for (ContextPin& pin : contributor.context_pins(pool, *home_project_id))
                pins.push_back(std::move(pin));
        } catch (const std::exception&) {
            // An unreadable list pins nothing.
        }
    }
    std::vector<fs::path> roots;
    for (const ContextPin& pin : pins) {
        std::string rel;
        try {
            rel = relpath::sanitize_rel(pin.rel_path);
        } catch (const std::exception&) {
            // A refused path costs only its own pin; the remaining ones are still resolved.
            continue;
        }
        const auto project = project_folder(pool, pin.project_id);
        if (!project) continue;
        // Joining an empty path would add a trailing separator, so a pin on the whole project uses
        // the folder as it is.
        const fs::path root = rel.empty() ? project->second : project->second / rel;
        // A link inside the project must not lend the agent a folder outside it.
        if (!stays_inside(root, project->second)) continue;
        // The joined path is handed out, not its normalised form, which serves only the check
        // above.
        roots.push_back(root);
    }
    return roots;
}

std::vector<ResolvedDoc> resolve_doc_refs(const db::Pool& pool, const AgentThreadRow& thread,
                                          const std::string& workspace_id) {
    std::vector<DocRef> refs;
    for (const std::string& text : recent_messages(pool, thread)) {
        for (DocRef& ref : collect_doc_refs(text)) {
            // collect_doc_refs removes repeats within one message; this removes them across
            // messages. As messages come newest first, the label from the most recent mention
            // wins.
            const bool seen = std::any_of(refs.begin(), refs.end(), [&](const DocRef& taken) {
                return taken.project_id == ref.project_id && taken.rel_path == ref.rel_path;
            });
            if (!seen) refs.push_back(std::move(ref));
        }
    }
    std::vector<ResolvedDoc> docs;
    for (DocRef& ref : refs) {
        std::optional<fs::path> path;
        // A message may name any project id; only this workspace's own projects are readable.
        if (const auto project = project_folder(pool, ref.project_id);
            project && project->first.workspace_id == workspace_id) {
            const fs::path candidate = project->second / ref.rel_path;
            // Both tests must pass: the file exists, and following its links does not lead out of
            // the project folder.
            if (has_metadata(candidate) && stays_inside(candidate, project->second)) path = candidate;
        }
        // A reference that did not resolve is kept without a path, so the note can tell the agent
        // it is out of reach. `ref` is moved only here, after its id and path were read.
        docs.push_back({std::move(ref), std::move(path)});
    }
    return docs;
}

std::string curated_context_note(const std::vector<fs::path>& paths) {
    std::vector<std::string> lines;
    for (const fs::path& path : paths) lines.push_back("`" + path.string() + "`");
    return listed(
        "Curated context outside this project",
        "The user pinned these paths as this project's context. They live OUTSIDE your project folder "
        "\u2014 you can't find them by listing your working directory \u2014 but you HAVE read access. "
        "Consult them for this project's work:",
        lines);
}

std::string referenced_docs_note(const std::vector<ResolvedDoc>& docs) {
    std::vector<std::string> lines;
    for (const ResolvedDoc& doc : docs) {
        // A resolved doc labelled Plan at /w/a.md gives the line "Plan" → `/w/a.md`, with quotes
        // round the label. Whatever the reason a path is missing, the wording is the same.
        lines.push_back(
            fmt::format("\"{}\" \u2192 {}", doc.ref.label,
                        doc.path ? "`" + doc.path->string() + "`"
                                 : "not accessible on this machine (the Space is not available here)"));
    }
    return listed(
        "Referenced docs",
        "Messages in this conversation reference these docs from other Spaces. You have READ access to "
        "the resolvable ones at the absolute paths below (read them in place \u2014 never copy them into "
        "the project):",
        lines);
}

std::string attached_files_note(const std::vector<ResolvedAttachment>& attachments) {
    std::vector<std::string> lines;
    for (const ResolvedAttachment& attachment : attachments) {
        // Relies on the paths it is given and does not look at the disk; an attachment without one
        // is still listed, so the agent can ask for it again.
        lines.push_back(fmt::format(
            "\"{}\" \u2192 {}", attachment.ref.label,
            attachment.path
                ? "`" + attachment.path->string() + "`"
                : "not available on this machine (fetch failed; ask the user to re-send it if you need it)"));
    }
    return listed(
        "Attached files",
        "Messages in this conversation attached these files. They are real project files (saved under "
        "`uploads/`) \u2014 read or operate on them with your tools at the absolute paths below:",
        lines);
}

}  // namespace pelko::agent
