/*
 * Fills a home project with a starter set picked by the words of a challenge: an overview
 * document, a collection with its schema, view and records, an app that queries the collection,
 * and a few tasks. launch_fallback_scaffold drives it: categorize picks a template, parse_template
 * cuts it into sections, and the writers then run one after the other, declining when their piece
 * already stands. Folders are walked by descriptor, one name at a time, so a link below the
 * storage root stops a writer instead of leading it elsewhere. The rest of the program is reached
 * through one shared table of functions, which set_neighbours must fill first.
 */
#include "project_agents/launch_scaffold.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "channels/storage.hpp"
#include "formats/wiki.hpp"
#include "util/atomic_file.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"
#include "util/yaml.hpp"
#include "util/zoned.hpp"
#include "workspace/workspace.hpp"

namespace pelko::launch_scaffold {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// ---- Neighbours ----

std::mutex neighbours_mutex;

// Held in a function so that a registration made by another file's static initialiser finds it
// constructed.
Neighbours& registered_neighbours() {
    // The reference leads to shared state, so a caller holds neighbours_mutex for as long as it
    // uses it.
    static Neighbours registered;
    return registered;
}

// Hands out a copy made under the lock, so callers run the functions with the mutex free and a
// later set_neighbours does not disturb a run that has begun.
Neighbours neighbours() {
    std::lock_guard lock(neighbours_mutex);
    const Neighbours& registered = registered_neighbours();
    // A table with even one empty entry is refused whole, so callers need not test an entry before
    // calling it.
    if (!registered.rename_home_project || !registered.resolve_home_project_folder || !registered.app_slug ||
        !registered.list_tasks || !registered.create_task || !registered.emit_tasks_changed)
        throw Error("the launch scaffold is not connected");
    return registered;
}

// ---- Text ----

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // `from` must not be empty: an empty pattern is found at every position and the loop would not
    // end.
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        // The search resumes behind the inserted text. Otherwise replacing a backslash by two
        // would find its own output again and never finish.
        at += to.size();
    }
    return text;
}

// The lines of a text split at line feeds, each without one trailing carriage return.
std::vector<std::string> split_lines(std::string_view text) {
    // There is always at least one line: an empty text gives one empty line, and "a\n" gives "a"
    // and "". Joining the lines with line feeds therefore brings the final line feed back.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

std::string trimmed(std::string_view text) { return std::string(unicode::trim_white_space(text)); }

// Borrows the JSON writer for the quotes and escapes, for names shown in error messages.
std::string quoted_name(std::string_view name) { return nlohmann::json(std::string(name)).dump(); }

// A text put between the double quotes of the app language.
std::string app_string(std::string_view text) {
    // Backslashes are doubled before quotes are escaped. The other way round, the backslash put
    // before a quote would itself be doubled and the quote would end the string.
    return replace_all(replace_all(std::string(text), "\\", "\\\\"), "\"", "\\\"");
}

// Counts code points, not bytes, so a length limit treats accented and plain letters alike.
std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    unicode::for_each_code_point(text, [&](char32_t, std::size_t, std::size_t) { ++count; });
    return count;
}

// The cut falls at the offset of the first code point too many, never inside one. With a maximum
// of 2, "aéb" has its third code point at byte 3 and yields "aé"; a text within the limit is
// returned whole.
std::string first_chars(std::string_view text, std::size_t max_chars) {
    std::size_t count = 0;
    std::size_t end = text.size();
    unicode::for_each_code_point(text, [&](char32_t, std::size_t offset, std::size_t) {
        if (count++ == max_chars && end == text.size()) end = offset;
    });
    return std::string(text.substr(0, end));
}

// The clock is read in whole seconds and only widened to microseconds for the formatter, so the
// fraction is zero.
std::string now_rfc3339() {
    const std::chrono::sys_seconds now{std::chrono::seconds(clock::current()->unix_seconds())};
    return zoned::format_utc(std::chrono::time_point_cast<std::chrono::microseconds>(now));
}

// ---- Files below the project folder, never through a link ----

// The system's text of an errno, which is all a failed write answers.
[[noreturn]] void fail_io(int code) { throw Error(std::strerror(code), Error::Origin::Io); }

// A folder reached without following a link: open, missing, or blocked by a link (or anything
// else that is not a folder) standing at its name, which counts as an existing piece.
struct Folder {
    UniqueFd fd;
    bool blocked = false;
    bool open() const { return static_cast<bool>(fd); }
};

// Opens one folder below an open one. With `create` the answer is open or blocked, or an error is
// thrown; without it the folder may also be just missing, which is neither open nor blocked.
Folder open_child(int parent, const std::string& name, bool create) {
    // EEXIST says only that something has the name, perhaps a file or a link; the open that
    // follows finds out which.
    if (create && ::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) fail_io(errno);
    Folder folder;
    folder.fd = UniqueFd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.fd) return folder;
    // O_NOFOLLOW and O_DIRECTORY together make a link or a plain file fail with one of these two
    // codes.
    if (errno == ELOOP || errno == ENOTDIR) {
        folder.blocked = true;
    } else if (errno != ENOENT || create) {
        fail_io(errno);
    }
    return folder;
}

// The folders `names` below `base`, one at a time; stops at the first that is missing or blocked.
Folder open_path(int base, const std::vector<std::string>& names, bool create) {
    Folder folder;
    // Works on a duplicate, so the result owns its descriptor and the caller keeps `base`. An
    // empty list of names gives `base` itself under a new descriptor.
    folder.fd = UniqueFd(::fcntl(base, F_DUPFD_CLOEXEC, 0));
    if (!folder.fd) fail_io(errno);
    for (const std::string& name : names) {
        Folder next = open_child(folder.fd.get(), name, create);
        // Passes on the state of the failing step, so the caller can tell a blocked name from a
        // missing one.
        if (!next.open()) return next;
        folder = std::move(next);
    }
    return folder;
}

// The project folder itself: its storage root is the program's own folder and is made when
// missing; the project's folder in it is reached like every folder below it.
Folder open_project_folder(const fs::path& folder) {
    std::error_code error;
    // Links in the path down to the storage root are followed; the rule against them starts with
    // the last name, opened below.
    fs::create_directories(folder.parent_path(), error);
    if (error) fail_io(error.value());
    UniqueFd root(::open(folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) fail_io(errno);
    return open_child(root.get(), folder.filename().string(), true);
}

// Whether anything (a link included, dangling or not) stands at the name.
bool entry_exists(int folder, const std::string& name) {
    struct ::stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    // Other errors are thrown rather than read as absent, because callers take "absent" as leave
    // to write.
    fail_io(errno);
}

// The replace call answers a failure as a value; its errno goes through fail_io so that it reads
// like the other file errors here.
void write_new(int folder, const std::string& name, std::string_view bytes) {
    atomic_file::Options options;
    options.keep_existing = true;
    if (auto failure = atomic_file::try_replace_at(folder, name, bytes, options)) fail_io(failure->code);
}

}  // namespace

// ---- Templates ----

std::string categorize(std::string_view challenge) {
    // The groups are tried from top to bottom and the first keyword found wins, so their order
    // decides mixed texts: "Ship the newsletter" is "launch" through "ship", although "newsletter"
    // stands under "content". Keywords are matched as substrings, so "relaunch" counts as "launch"
    // too, and they must be written in lower case because the challenge is lowered first.
    struct Group {
        std::string_view category;
        std::vector<std::string_view> keywords;
    };
    static const Group GROUPS[] = {
        {"launch", {"launch", "ship", "release", "beta", "go live", "go-live"}},
        {"hiring", {"hire", "hiring", "recruit", "candidate", "role", "headcount"}},
        {"sales", {"sales", "deal", "pipeline", "revenue", "quota", "prospect"}},
        {"content", {"content", "post", "article", "video", "newsletter", "blog", "podcast"}},
        {"ops", {"process", "ops", "operation", "incident", "workflow", "runbook"}},
    };
    const std::string lower = unicode::to_lower(challenge);
    for (const Group& group : GROUPS) {
        for (std::string_view keyword : group.keywords) {
            if (lower.find(keyword) != std::string::npos) return std::string(group.category);
        }
    }
    return "generic";
}

// Answers the first line that is not blank, trimmed; a section with none is an error, since its
// value is required.
std::string first_line(std::string_view body) {
    for (const std::string& line : split_lines(body)) {
        std::string text = trimmed(line);
        if (!text.empty()) return text;
    }
    throw Error("empty single-line section");
}

// Takes the first fenced block and ignores prose around it. From "```yaml\na: 1\n```" it returns
// "a: 1\n": line feeds in front go, while blanks stay because the indentation of the first line
// has meaning in YAML.
std::string fenced_yaml(std::string_view body) {
    constexpr std::string_view OPEN = "```yaml";
    const std::size_t open = body.find(OPEN);
    if (open == std::string_view::npos) throw Error("section has no ```yaml block");
    std::string_view rest = body.substr(open + OPEN.size());
    const std::size_t close = rest.find("```");
    if (close == std::string_view::npos) throw Error("unterminated ```yaml block");
    std::string_view block = rest.substr(0, close);
    while (!block.empty() && block.front() == '\n') block.remove_prefix(1);
    return std::string(block);
}

// Finds each section by its own marker from the start of the text, so sections may stand in any
// order. All of them are required.
Template parse_template(std::string_view text) {
    static constexpr std::string_view NAMES[] = {
        "naming_hint", "project_name", "overview", "collection_slug", "collection_yaml",
        "view_slug",   "view_yaml",    "records",  "artifact",        "tasks"};
    constexpr std::string_view PREFIX = "<!-- SECTION:";
    std::map<std::string_view, std::string_view> bodies;
    for (std::string_view name : NAMES) {
        const std::string marker = "<!-- SECTION: " + std::string(name) + " -->";
        const std::size_t at = text.find(marker);
        if (at == std::string_view::npos) throw Error("template missing section " + quoted_name(name));
        const std::size_t start = at + marker.size();
        // A section runs to the next marker of whatever name. The last one therefore needs a
        // further marker behind it, or the template is refused.
        const std::size_t end = text.find(PREFIX, start);
        if (end == std::string_view::npos)
            throw Error("template section " + quoted_name(name) + " is not terminated");
        // The bodies are views into `text`; what goes into the result is copied out of them before
        // the function returns.
        bodies[name] = text.substr(start, end - start);
    }

    Template parsed;
    {
        const std::string block = fenced_yaml(bodies["records"]);
        // An Error from inside is thrown again with the block's name in front, to show which of
        // the YAML blocks is at fault.
        try {
            ordered_json records = yaml::parse_ordered_json(block);
            if (!records.is_array()) throw Error("the records are not a sequence");
            // Elements may be of any type here; write_collection gives one that is not an object a
            // document with just an id. Tasks are stricter and must be strings.
            for (ordered_json& record : records) parsed.records.push_back(std::move(record));
        } catch (const Error& e) {
            throw Error("records yaml: " + e.message());
        }
    }
    {
        const std::string block = fenced_yaml(bodies["tasks"]);
        try {
            const ordered_json tasks = yaml::parse_ordered_json(block);
            if (!tasks.is_array()) throw Error("the tasks are not a sequence");
            for (const ordered_json& task : tasks) {
                if (!task.is_string()) throw Error("a task is not a string");
                parsed.tasks.push_back(task.get<std::string>());
            }
        } catch (const Error& e) {
            throw Error("tasks yaml: " + e.message());
        }
    }
    parsed.naming_hint = first_line(bodies["naming_hint"]);
    parsed.project_name = first_line(bodies["project_name"]);
    parsed.overview = trimmed(bodies["overview"]);
    parsed.collection_slug = first_line(bodies["collection_slug"]);
    parsed.collection_yaml = fenced_yaml(bodies["collection_yaml"]);
    parsed.view_slug = first_line(bodies["view_slug"]);
    parsed.view_yaml = fenced_yaml(bodies["view_yaml"]);
    parsed.artifact = trimmed(bodies["artifact"]);
    return parsed;
}

// ---- Text helpers ----

std::string dress_overview(std::string_view overview, std::string_view project_name,
                           std::string_view challenge) {
    // The name goes in before the challenge does, so a placeholder typed in the challenge itself
    // is left as it is.
    const std::string named = replace_all(std::string(overview), "«Project name»", project_name);
    std::vector<std::string> lines = split_lines(named);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (trimmed(lines[i]) != "## Goal") continue;
        std::size_t j = i + 1;
        while (j < lines.size() && trimmed(lines[j]).empty()) ++j;
        // The first line with text below the heading becomes the challenge, whatever it holds, so
        // a template needs a paragraph there. The rest of that paragraph is emptied, not removed:
        // "## Goal", "", "old one", "old two" becomes "## Goal", "", the challenge, "". Without
        // the heading, or with nothing below it, the text stays as it was.
        if (j < lines.size()) {
            lines[j] = trimmed(challenge);
            for (++j; j < lines.size() && !trimmed(lines[j]).empty(); ++j) lines[j].clear();
        }
        break;
    }
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) joined.push_back('\n');
        joined += lines[i];
    }
    return joined;
}

// Keys come out in the order they are given, `pairs` before `extra`. A key of `extra` that is also
// in `pairs` replaces the value but keeps the earlier place.
std::string frontmatter_doc(const std::vector<std::pair<std::string, std::string>>& pairs,
                            const std::optional<ordered_json>& extra, std::string_view body) {
    std::string front;
    try {
        ordered_json matter = ordered_json::object();
        for (const auto& [key, value] : pairs) matter[key] = value;
        if (extra && extra->is_object()) {
            for (const auto& [key, value] : extra->items()) matter[key] = value;
        }
        front = yaml::emit(matter);
    } catch (const std::exception&) {
        // Front matter that cannot be written is left empty between its two rulers, so the
        // document still keeps its body.
        front.clear();
    }
    std::string_view text = body;
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                             text.back() == '\r' || text.back() == '\f' || text.back() == '\v'))
        text.remove_suffix(1);
    return "---\n" + front + "---\n\n" + std::string(text) + "\n";
}

// Collapses white space, then keeps whole words while they fit. With a maximum of 10, "Ship the
// new site" counts 4, then 4+1+3 = 8, then 8+1+3 = 12, which is too many, and gives "Ship the…".
// The ellipsis is not counted, so a shortened text may have one character more than `max_chars`.
std::string truncate_words(std::string_view text, std::size_t max_chars) {
    const std::vector<std::string_view> words = unicode::split_white_space(text);
    std::string collapsed;
    for (std::string_view word : words) {
        if (!collapsed.empty()) collapsed.push_back(' ');
        collapsed += word;
    }
    if (char_count(collapsed) <= max_chars) return collapsed;
    std::string kept;
    std::size_t kept_chars = 0;
    for (std::string_view word : words) {
        const std::size_t chars = char_count(word);
        const std::size_t next = kept.empty() ? chars : kept_chars + 1 + chars;
        if (next > max_chars) break;
        if (!kept.empty()) kept.push_back(' ');
        kept += word;
        kept_chars = next;
    }
    // The first word alone is over the limit, so it is cut between characters rather than leaving
    // just the ellipsis.
    if (kept.empty()) kept = first_chars(collapsed, max_chars);
    return kept + "…";
}

// Splits at "-" and "_" and raises the first character of each piece: "launch-items_open" becomes
// "Launch Items Open". Empty pieces are skipped, so doubled separators add no extra blank.
std::string title_case(std::string_view slug) {
    std::string label;
    std::size_t start = 0;
    while (start <= slug.size()) {
        std::size_t end = slug.find_first_of("-_", start);
        if (end == std::string_view::npos) end = slug.size();
        const std::string_view piece = slug.substr(start, end - start);
        if (!piece.empty()) {
            std::size_t first = 0;
            std::size_t first_length = 0;
            unicode::for_each_code_point(piece, [&](char32_t, std::size_t offset, std::size_t length) {
                if (first_length == 0) {
                    first = offset;
                    first_length = length;
                }
            });
            if (!label.empty()) label.push_back(' ');
            // The first character is raised as a whole slice, since it may take several bytes; the
            // rest of the piece keeps its case.
            label += unicode::to_upper(piece.substr(first, first_length));
            label += piece.substr(first + first_length);
        }
        start = end + 1;
    }
    return label;
}

// Turns the schema's field names into a list literal of the app language, such as ["title",
// "status"]. It does not fail on a bad schema: entries without a string name are passed over, and
// if no name is left the list is ["title"].
std::string field_names_literal(std::string_view collection_yaml) {
    std::vector<std::string> names;
    try {
        const yaml::OrderedJson schema = yaml::parse_ordered_json(collection_yaml);
        if (schema.is_object() && schema.contains("fields") && schema["fields"].is_array()) {
            for (const yaml::OrderedJson& field : schema["fields"]) {
                if (field.is_object() && field.contains("name") && field["name"].is_string())
                    names.push_back(field["name"].get<std::string>());
            }
        }
    } catch (const std::exception&) {
        // Drops names gathered before the failure, so the fallback below applies instead of half a
        // list.
        names.clear();
    }
    if (names.empty()) names.push_back("title");
    std::string literal = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) literal += ", ";
        literal += "\"" + replace_all(names[i], "\"", "\\\"") + "\"";
    }
    return literal + "]";
}

// ---- The writer ----

ordered_json ScaffoldReport::to_json() const {
    return ordered_json{{"renamed", renamed},  {"overview", overview}, {"collection", collection},
                        {"records", records},  {"view", view},         {"tasks", tasks},
                        {"artifact", artifact}};
}

bool write_overview(const fs::path& folder, const Template& scaffold, std::string_view challenge) {
    const Folder project = open_project_folder(folder);
    // The folder was opened with `create`, so not open can only mean that a link or a file stands
    // at its name.
    if (!project.open()) return false;
    // Both spellings are tested because a case-sensitive file system keeps them as two different
    // files.
    if (entry_exists(project.fd.get(), "Overview.md") || entry_exists(project.fd.get(), "overview.md"))
        return false;
    const std::string body = dress_overview(scaffold.overview, scaffold.project_name, challenge);
    const std::string now = now_rfc3339();
    const std::string text = frontmatter_doc({{"id", wiki::new_ulid()},
                                              {"type", "doc"},
                                              {"title", "Overview"},
                                              {"created", now},
                                              {"updated", now}},
                                             std::nullopt, body);
    write_new(project.fd.get(), "Overview.md", text);
    return true;
}

CollectionWritten write_collection(const fs::path& folder, const Template& scaffold) {
    const Folder project = open_project_folder(folder);
    if (!project.open()) return {};
    const std::vector<std::string> collection_path = {"Agent Assets", scaffold.collection_slug};
    {
        // Looks without creating first, so a call that declines leaves no new collection folders
        // behind. A folder without "_collection.yaml" does not count as a collection and is
        // filled.
        const Folder existing = open_path(project.fd.get(), collection_path, false);
        if (existing.blocked) return {};
        if (existing.open() && entry_exists(existing.fd.get(), "_collection.yaml")) return {};
    }
    const Folder collection = open_path(project.fd.get(), collection_path, true);
    if (!collection.open()) return {};
    const Folder records = open_child(collection.fd.get(), "records", true);
    const Folder views = open_child(collection.fd.get(), "_views", true);
    // Both subfolders are opened before the first file is written, so a blocked one cannot leave a
    // schema without its view and records.
    if (!records.open() || !views.open()) return {};

    CollectionWritten written;
    // This is the file the test above looks for: once it stands, later calls leave the collection
    // alone.
    write_new(collection.fd.get(), "_collection.yaml", scaffold.collection_yaml);
    written.collection = true;
    write_new(views.fd.get(), scaffold.view_slug + ".yaml", scaffold.view_yaml);
    written.view = true;
    for (const ordered_json& record : scaffold.records) {
        const std::string id = wiki::new_ulid();
        std::vector<std::pair<std::string, std::string>> pairs = {{"id", id}};
        std::optional<ordered_json> extra;
        if (record.is_object()) {
            // The title is placed right behind the id, and the other keys follow in their own
            // order: a record with status and title is written as id, title, status. A title that
            // is not a string is left out.
            if (record.contains("title") && record["title"].is_string())
                pairs.emplace_back("title", record["title"].get<std::string>());
            extra = ordered_json::object();
            for (const auto& [key, value] : record.items()) {
                if (key != "title") (*extra)[key] = value;
            }
        }
        // One id serves as both the file's name and the "id" pair.
        write_new(records.fd.get(), id + ".md", frontmatter_doc(pairs, extra, ""));
        ++written.records;
    }
    return written;
}

namespace {

// field_names_literal of a schema, kept for the last schema asked: the schemas are the built-in
// templates' constants, and reading one as YAML costs more than writing all the scaffold's files.
std::string schema_field_names(const std::string& collection_yaml) {
    static std::mutex mutex;
    static std::string last_yaml;
    static std::string last_literal;
    {
        std::lock_guard lock(mutex);
        // An empty literal marks a cache not yet filled; a computed one has at least its brackets.
        if (!last_literal.empty() && last_yaml == collection_yaml) return last_literal;
    }
    // Computed with the mutex free, so two threads may both read the same schema. That costs time
    // only, as both get the same literal, and text and literal are then stored under one lock so
    // that they match.
    std::string literal = field_names_literal(collection_yaml);
    std::lock_guard lock(mutex);
    last_yaml = collection_yaml;
    last_literal = literal;
    return literal;
}

}  // namespace

// Writes the app's source with a card header, a row count and a table over the collection. Texts
// from outside the template language pass through app_string, since a bare quote would end the
// literal early.
std::string app_text(const Template& scaffold, std::string_view storage_slug,
                     std::string_view collection_path, std::string_view challenge) {
    // Besides shortening, this turns line breaks into blanks, which keeps the title on one line of
    // the source.
    std::string title = truncate_words(challenge, 48);
    while (title.ends_with("…")) title.resize(title.size() - std::string_view("…").size());
    // The ellipsis is taken off again, also one the challenge itself ended with. A challenge that
    // leaves nothing falls back to the template's project name.
    title = trimmed(title);
    if (title.empty()) title = scaffold.project_name;
    const std::string label = title_case(scaffold.collection_slug);
    return "root = Stack([header, kpis, table])\n"
           "header = CardHeader(\"" +
           app_string(title) + "\", \"" + app_string(label) +
           " tracker\")\n"
           "kpis = Stack([totalKpi], \"row\", \"m\")\n"
           "totalKpi = Card([TextContent(\"Total\", \"small\"), TextContent(@Count(rows), \"large-heavy\")], "
           "\"sunk\")\n"
           "table = Table(cols, rows)\n"
           "cols = @Each(fieldNames, \"f\", Col(f, f))\n"
           "fieldNames = " +
           schema_field_names(scaffold.collection_yaml) +
           "\n"
           "rows = Query(\"collection.query\", { project: \"" +
           app_string(storage_slug) + "\", collection: \"" + app_string(collection_path) + "\" }, [], 180)\n";
}

// Declines when some folder in "apps" already holds an "app.openui", whatever that folder is
// called, so the scaffold's app is added only where there is none.
bool write_artifact(const fs::path& folder, const Template& scaffold, std::string_view storage_slug,
                    std::string_view collection_path, std::string_view challenge) {
    const Folder project = open_project_folder(folder);
    if (!project.open()) return false;
    {
        const Folder apps = open_child(project.fd.get(), "apps", false);
        if (apps.blocked) return false;
        if (apps.open()) {
            // The listing gets a descriptor of its own, because the directory stream takes over
            // the one it is given while `apps` is still needed for the lookups below.
            UniqueFd listing(::openat(apps.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            DIR* dir = listing ? ::fdopendir(listing.get()) : nullptr;
            if (dir != nullptr) {
                // From here closedir closes the descriptor; keeping it in `listing` too would
                // close it twice.
                listing.release();
                bool found = false;
                while (const dirent* entry = ::readdir(dir)) {
                    const std::string name = entry->d_name;
                    if (name == "." || name == "..") continue;
                    struct ::stat info {};
                    // An entry that is a plain file makes this lookup fail and so does not count;
                    // a link named "app.openui" does count, even a dangling one.
                    if (::fstatat(apps.fd.get(), (name + "/app.openui").c_str(), &info,
                                  AT_SYMLINK_NOFOLLOW) == 0) {
                        found = true;
                        break;
                    }
                }
                ::closedir(dir);
                if (found) return false;
            }
        }
    }
    // Asked for only after the search, so a project that has an app is answered without needing
    // the table.
    const std::string slug = neighbours().app_slug(scaffold.collection_slug);
    const Folder app = open_path(project.fd.get(), {"apps", slug}, true);
    if (!app.open()) return false;
    write_new(app.fd.get(), "app.openui", app_text(scaffold, storage_slug, collection_path, challenge));
    return true;
}

namespace {

// Whether nothing stands in the folder: it is absent, or an empty folder. Anything else (a link, a
// file, a folder that cannot be read) counts as holding something.
bool holds_nothing(const fs::path& folder) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(folder, error);
    // A failed status call yields neither of the types tested here, so it falls through to "holds
    // something" and the project keeps its name.
    if (status.type() == fs::file_type::not_found) return true;
    if (status.type() != fs::file_type::directory) return false;
    const bool empty = fs::is_empty(folder, error);
    return !error && empty;
}

std::string current_name(const db::Pool& pool, const std::string& home_project_id) {
    db::Result row =
        pool.acquire()->exec("select name from home_projects where id = $1", {db::param(home_project_id)});
    if (row.rows() != 1) throw Error("home project not found: " + home_project_id);
    return row.text(0, 0);
}

}  // namespace

// Collects the two slugs an app's query needs: that of the workspace project behind the home
// project, and one made from the home project's name.
QueryNames resolve_query_names(const db::Pool& pool, const std::string& home_project_id) {
    const wiki::WikiProject storage = channels::wiki_project_for_home_project(pool, home_project_id);
    QueryNames names;
    names.storage_slug = workspace::get_project(pool, storage.id).slug;
    // Read from the database at this moment, so a rename has to come first for the slug to match
    // the new name.
    names.project_slug = wiki::slugify(current_name(pool, home_project_id));
    return names;
}

// Creates the template's tasks only for a project whose list is empty. Tasks are an extra: a
// standard exception on the way, a missing table of neighbours included, ends in a count instead
// of reaching the caller.
std::size_t maybe_create_tasks(const db::Pool& pool, const std::string& home_project_id,
                               const Template& scaffold) {
    try {
        const Neighbours cloud = neighbours();
        const wiki::WikiProject storage = channels::wiki_project_for_home_project(pool, home_project_id);
        db::Result row = pool.acquire()->exec("select project_uid, name from home_projects where id = $1",
                                              {db::param(home_project_id)});
        if (row.rows() != 1) return 0;
        const std::string project_uid = row.text(0, 0);
        const std::string name = row.text(0, 1);
        const nlohmann::json listed = cloud.list_tasks(project_uid);
        // Only a reply that is an empty array allows creation. Any other shape might hide existing
        // tasks, and going on could double them.
        if (!listed.is_array() || !listed.empty()) return 0;
        std::size_t created = 0;
        for (const std::string& task : scaffold.tasks) {
            // The keys in alphabetical order, as the service has always received them.
            const ordered_json body = {{"name", task},        {"projectId", storage.id},
                                       {"projectName", name}, {"projectUid", project_uid},
                                       {"prompt", task},      {"triggerMode", "manual"}};
            try {
                cloud.create_task(body);
                ++created;
            } catch (const std::exception&) {
                // A task the service refused is not tried again; the next one may still go.
            }
        }
        // Counts accepted tasks only: of three with the second refused, the answer is 2.
        return created;
    } catch (const std::exception&) {
        return 0;
    }
}

// Runs the whole scaffold and reports which pieces this call made. An error from a writer is
// passed on with the earlier pieces left in place; a repeated call passes over those that stand
// and tries the others.
ScaffoldReport launch_fallback_scaffold(App& app, const db::Pool& pool, const std::string& home_project_id,
                                        std::string_view challenge) {
    // Taken before the first change, so an unconnected scaffold fails with nothing touched. The
    // template is parsed early for the same reason.
    const Neighbours home = neighbours();
    const Template scaffold = parse_template(template_text(categorize(challenge)));
    ScaffoldReport report;
    // The rename moves the project's folder, and the scaffold moves no file it did not write: a
    // folder that already holds something keeps its name.
    if (current_name(pool, home_project_id) == "my-first-project" &&
        holds_nothing(home.resolve_home_project_folder(pool, home_project_id))) {
        try {
            home.rename_home_project(pool, home_project_id, scaffold.project_name);
            report.renamed = true;
        } catch (const std::exception&) {
            // The scaffold goes on under the old name.
        }
        if (report.renamed) {
            try {
                // Has its own guard, apart from the rename's: by now the rename is done, and a
                // failed notice must not change the report.
                app.emit("home://changed");
            } catch (const std::exception&) {
                // The front end reads the home projects again on its next look.
            }
        }
    }
    // Resolved afresh, because a path asked for before the rename may no longer be the project's
    // folder.
    const fs::path folder = home.resolve_home_project_folder(pool, home_project_id);
    report.overview = write_overview(folder, scaffold, challenge);
    const CollectionWritten collection = write_collection(folder, scaffold);
    report.records = collection.records;
    report.collection = collection.collection;
    report.view = collection.view;
    const QueryNames names = resolve_query_names(pool, home_project_id);
    // The path is built from the slug read after the rename and names the folder that
    // write_collection fills, as the app's query refers to it.
    const std::string collection_path = names.project_slug + "/Agent Assets/" + scaffold.collection_slug;
    report.artifact = write_artifact(folder, scaffold, names.storage_slug, collection_path, challenge);
    report.tasks = maybe_create_tasks(pool, home_project_id, scaffold);
    // Listeners are told only when at least one task was really created.
    if (report.tasks > 0) home.emit_tasks_changed(app);
    return report;
}

// Replaces the table as a whole. An incomplete one is accepted here and refused when neighbours()
// is first asked for it.
void set_neighbours(Neighbours neighbours) {
    std::lock_guard lock(neighbours_mutex);
    registered_neighbours() = std::move(neighbours);
}

}  // namespace pelko::launch_scaffold
