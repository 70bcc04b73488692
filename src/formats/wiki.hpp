#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "util/error.hpp"
#include "util/yaml.hpp"

// The document file format: an optional byte-order mark, a "---" line, a YAML front
// matter holding one mapping, a "---" line, then the Markdown body. Every reader and
// writer of documents goes through these helpers so that all documents on disk have the
// same shape. They are pure functions apart from the clock and the id generator.
namespace pelko::wiki {

using Json = nlohmann::json;

// The keys that belong to the document itself; every other front-matter key is a
// property of the document. Compared exactly, case included.
bool is_reserved_key(std::string_view key);

// The typed view of a front matter. Keys outside these nine are skipped.
struct Frontmatter {
    std::optional<std::string> id;
    std::optional<std::string> type;
    std::optional<std::string> title;
    std::vector<std::string> aliases;
    std::optional<bool> archived;
    std::optional<std::string> icon;
    std::optional<std::string> icon_color;
    std::optional<std::string> created;
    std::optional<std::string> updated;
};

// The typed front matter as it is written, keys in this order.
struct FrontmatterOut {
    std::string id;
    std::string type;
    std::string title;
    std::vector<std::string> aliases;  // left out when empty
    std::optional<bool> archived;      // written only as true
    std::optional<std::string> icon;
    std::optional<std::string> icon_color;
    std::string created;
    std::string updated;
};

// A front matter that is present but cannot be read as the record it should be: the reason, then
// the position in the text read where the reader stopped, when it names one.
class FrontmatterError : public Error {
public:
    explicit FrontmatterError(std::string reason, std::optional<yaml::TextPosition> where = std::nullopt)
        : Error(reason + yaml::position_text(where)), reason_(std::move(reason)), where_(where) {}
    const std::string& reason() const { return reason_; }
    const std::optional<yaml::TextPosition>& where() const { return where_; }

private:
    std::string reason_;
    std::optional<yaml::TextPosition> where_;
};

struct SplitDoc {
    std::optional<std::string> frontmatter;  // none: the document has no front matter
    std::string body;
    // The file's line (from 1) that holds the front matter's first line: the one after the opening
    // "---", which a byte-order mark before it shares.
    int frontmatter_line = 0;
};

// Cuts a document into front-matter text (each line ending in a line feed) and body.
SplitDoc split_doc(std::string_view text);
std::string split_body(std::string_view text);

// Reads front-matter text (the YAML between the "---" lines) as the typed record.
// Throws FrontmatterError with the reader's message.
Frontmatter read_frontmatter(std::string_view yaml_text);

// ---- Typed YAML records ----
// The value rules of the front matter, which every typed record the wiki reads from YAML
// follows. Each throws FrontmatterError with the reader's message.

// Loads the YAML text of one record, named `record` in messages ("struct Frontmatter"). One of
// `fields` given twice at the top fails with "duplicate field `{}`"; a text holding anything but
// a mapping is a type error. An empty text (or one of comments only) gives the null node.
yaml::Node load_record(std::string_view yaml_text, std::string_view record,
                       std::span<const std::string_view> fields);
// Any scalar as the text that stands in the file; null gives none.
std::optional<std::string> read_text_field(std::string_view key, const yaml::Node& value);
// A YAML boolean (true/True/TRUE, false/False/FALSE); null gives none.
std::optional<bool> read_bool_field(std::string_view key, const yaml::Node& value);

// The front matter as a JSON value (keys in ascending byte order); none when there is
// no front matter or it cannot be read.
std::optional<Json> frontmatter_value(std::string_view text);

// The typed front matter; none when there is none or it cannot be read.
std::optional<Frontmatter> parse_frontmatter(std::string_view text);

// As parse_frontmatter, but a front matter that is present and unreadable throws, so
// that a rewrite never replaces a front matter it could not read. The error names the line of
// the document's text where the reader stopped (read_frontmatter's names the front matter's).
std::optional<Frontmatter> parse_frontmatter_strict(std::string_view text);

struct Props {
    Json props;      // the value under "props", an empty list when absent
    Json prop_data;  // every non-reserved key with its value; always a map
};
Props extract_props(std::string_view text);

// A document split once and its front matter loaded once: what parse_frontmatter,
// extract_props and split_doc give, for a reader that wants all three. None where
// parse_frontmatter gives none.
struct ReadDoc {
    Frontmatter front;
    Props props;
    std::string body;
};
std::optional<ReadDoc> read_doc(std::string_view text);

// The YAML of the typed front matter: one block mapping ending in a line feed.
std::string write_frontmatter(const FrontmatterOut& out);

// The document text in its canonical form.
std::string assemble(const std::string& id, const std::string& type, const std::string& title,
                     const std::vector<std::string>& aliases, bool archived,
                     const std::optional<std::string>& icon, const std::optional<std::string>& icon_color,
                     const std::string& created, const std::string& updated, const Json& props,
                     const Json& prop_data, std::string_view body);

// The current UTC time as "YYYY-MM-DDTHH:MM:SS[.fraction]Z"; empty when out of range.
std::string now_rfc3339();
// The same form of any time.
std::string rfc3339(std::chrono::system_clock::time_point time);

// A new ULID in its 26-character upper-case text form.
std::string new_ulid();

// Four random lower-case characters (the end of a fresh ULID) that keep new names apart.
std::string short_suffix();

// ---- Naming and path helpers ----

// The file-name slug of a title: lower-cased letters and digits of any script, one "-"
// between runs of them; never empty, and never a reserved device name.
std::string slugify(std::string_view title);

// The rel path with "-" and four random characters before its extension.
std::string with_suffix(std::string_view rel_path);

// The rel path of `name` inside the folder `dir`.
std::string join_rel(std::string_view dir, std::string_view name);

// The folder part of a rel path.
std::string dir_of(std::string_view rel_path);

// The name of the folder that directly holds a file; none at the top.
std::optional<std::string> parent_dir_name(std::string_view rel_path);

// The safe name under which an uploaded file is stored.
std::string sanitize_upload_name(std::string_view name);

// ---- Skill files as documents ----

// The text of a skill file (SKILL.md) given document identity: a new id, type "skill", a
// title from its "name", and its own keys kept as properties. None when the file needs no
// adoption (another file name, a path under ".agents" or ".pelko", an id already present)
// or cannot be adopted without losing its front matter.
std::optional<std::string> adopt_skill_content(std::string_view rel_path, std::string_view content);

// The inverse for a skill file that must not carry document identity: the skill's own keys
// ("name", "description", then the rest in ascending order) and its body. None when the
// text has no readable front matter with an id.
std::optional<std::string> restore_pristine_skill(std::string_view content);

// ---- Folder of a home project ----

// The storage project of a home project: the managed project mirroring the cloud Space that
// the home project's cloud channel is anchored to, where the home project's files live.
struct WikiProject {
    std::string id;
    std::string name;
    // The project's own root when set, else the workspace root joined with its slug.
    std::filesystem::path root;
};

// Finding a home project's storage project takes its cloud channel and the Space mirrored from
// it, both owned by the areas above the wiki: the channels area registers its lookup at
// start-up. Until then no home project has one, and asking fails with "no storage lookup for
// home projects".
using StorageLookup = std::function<WikiProject(const db::Pool& pool, const std::string& home_project_id)>;
void set_storage_lookup(StorageLookup lookup);
// The registered lookup's answer, or its error.
WikiProject storage_project(const db::Pool& pool, const std::string& home_project_id);

// The folder name of a home project inside its storage project: the slug of its name. A name
// without a letter or digit takes the slug of the home project's `project_uid` (of its id when
// that has none either), so the folder stays the same from call to call. A home project id
// without a row fails with "home project not found: {id}".
std::string home_project_slug(const db::Pool& pool, const std::string& home_project_id);
// The same folder name for a name the home project does not carry yet (a rename's target).
std::string home_project_slug(std::string_view name, std::string_view project_uid,
                              std::string_view home_project_id);

// The storage project's folder joined with the home project's slug; neither looked at nor
// created. Fails with the storage lookup's error or the slug's.
std::filesystem::path home_project_folder(const db::Pool& pool, const std::string& home_project_id);

}  // namespace pelko::wiki
