#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/db.hpp"
#include "util/record.hpp"

// The knowledge layer of an agent's working folder: four document types, the Knowledge/ tree
// with its log, the maintenance skill, and for a home project a nightly cloud task that runs
// the skill. A marker in the folder records what was done, so each piece is made once; no
// existing file is ever read or overwritten.
namespace pelko::knowledge {

// ".pelko/knowledge.json". Keys in order: "seeded", "seeded_at", "task_seeded".
struct Marker {
    bool seeded = false;
    std::optional<std::string> seeded_at;
    bool task_seeded = false;

    static constexpr std::string_view NAME = "Marker";
    static constexpr auto FIELDS = std::tuple{
        record::field("seeded", &Marker::seeded).or_default(),
        record::field("seeded_at", &Marker::seeded_at),
        record::field("task_seeded", &Marker::task_seeded).or_default(),
    };
    bool operator==(const Marker&) const = default;
};

// The marker, or none for a missing or unreadable file, invalid JSON, a key of the wrong type
// or a key given twice.
std::optional<Marker> read_marker(const std::filesystem::path& path);
// Creates the parent folders and writes the marker, indented by two spaces, no final line feed.
void write_marker(const std::filesystem::path& path, const Marker& marker);

// The missing type files under ".pelko/types/": person, organization, concept, decision.
void seed_types(const std::filesystem::path& root);
// The four Knowledge/ folders, then Knowledge/Log.md when missing.
void seed_knowledge_dir(const std::filesystem::path& root);
// ".agents/skills/knowledge-maintenance/SKILL.md" when missing.
void seed_skill(const std::filesystem::path& root);

// A seeded document: a new id, type "doc", the title, the icon and colour when given, the extra
// front matter when given, "created" and "updated" from one reading of the clock (UTC,
// "+00:00"), then the body without trailing white space and one line feed.
std::string frontmatter_doc(const std::string& title,
                            const std::optional<std::pair<std::string, std::string>>& icon,
                            const std::optional<std::string>& extra, const std::string& body);

// The zone name after "zoneinfo/" in the target of the link `localtime`; none when it is no
// link, or names no zone.
std::optional<std::string> local_iana_timezone(const std::filesystem::path& localtime = "/etc/localtime");

// The cloud's tasks belong to an area above this one, which registers how a task is created
// (and the cloud's reply answered) at start-up. Until then the nightly task cannot be made:
// asking fails with "no task service", and the marker keeps "task_seeded" false.
using TaskCreator = std::function<nlohmann::json(const nlohmann::ordered_json& task)>;
void set_task_creator(TaskCreator creator);

// Creates the nightly maintenance task of the home project in the cloud.
void ensure_nightly_task(const db::Pool& pool, const std::string& home_project_id,
                         const std::filesystem::path& localtime = "/etc/localtime");

// The session-start step: seeds the folder unless its marker says so, then, for a home project
// whose task is not made yet, tries to make it (a failure only leaves "task_seeded" false), and
// writes the marker, always with a "seeded_at" time. Throws the first file-system failure.
void bootstrap(const db::Pool& pool, const std::filesystem::path& root,
               const std::optional<std::string>& home_project_id,
               const std::filesystem::path& localtime = "/etc/localtime");

}  // namespace pelko::knowledge
