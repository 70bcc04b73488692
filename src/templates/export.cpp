#include <sys/stat.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>

#include "agent/manager.hpp"
#include "capabilities/skills.hpp"
#include "channels/storage.hpp"
#include "core/paths.hpp"
#include "formats/wiki.hpp"
#include "home/myspace.hpp"
#include "mcp/mcp.hpp"
#include "templates/templates.hpp"
#include "templates/templates_internal.hpp"
#include "util/atomic_file.hpp"
#include "util/private_dir.hpp"
#include "util/unicode.hpp"
#include "workspace/workspace.hpp"

namespace pelko::templates {

namespace fs = std::filesystem;

namespace {

// Whether a requested path may leave the project folder.
bool outside_project(const std::string& entry) {
    const fs::path path(entry);
    if (path.is_absolute()) return true;
    return std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

// "AGENTS.md", compared component by component so a trailing "/" makes no difference.
bool names_agents_file(const std::string& entry) {
    std::vector<std::string> parts;
    for (const fs::path& part : fs::path(entry)) {
        if (!part.empty()) parts.push_back(part.string());
    }
    return parts.size() == 1 && parts[0] == "AGENTS.md";
}

// A character that may stand inside a folder or project name: a letter, digit, "-", "_" or ".".
bool name_character(char32_t cp) {
    return unicode::is_alphanumeric(cp) || cp == '-' || cp == '_' || cp == '.';
}

char32_t code_point_before(std::string_view text, std::size_t at) {
    std::size_t start = at - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    return unicode::detail::next_code_point(text, start);
}

}  // namespace

// Plain replacement turned every word holding the name ("keynotes" for a project "notes") into
// a placeholder, which each install then filled with its own name.
std::string swap_placeholders(std::string text, const Replacements& pairs) {
    for (const auto& [find, placeholder] : pairs) {
        if (find.empty()) continue;
        std::string out;
        std::size_t from = 0;
        for (std::size_t at = text.find(find); at != std::string::npos; at = text.find(find, at + 1)) {
            const std::size_t end = at + find.size();
            const bool starts = at == 0 || !name_character(code_point_before(text, at));
            const bool ends = end < text.size() && (text[end] == '/' || text[end] == '"');
            if (!starts || !ends || at < from) continue;
            out.append(text, from, at - from);
            out += placeholder;
            from = end;
        }
        out.append(text, from);
        text = std::move(out);
    }
    return text;
}

namespace {

std::string utf8_or_fail(std::string text, const fs::path& path) {
    if (!unicode::is_valid_utf8(text)) throw Error(path.string() + ": stream did not contain valid UTF-8");
    return text;
}

void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw Error("write " + path.string());
}

std::string display(const fs::path& path) { return unicode::decode_lossy(path.string()); }

Error io_failure(const std::string& what) { return Error(what, {std::strerror(errno)}, Error::Origin::Io); }

// A new folder of mode 0700 whatever the file-creation mask; an existing path is refused, so
// the staging folder is always this export's own.
void make_private_folder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0) throw io_failure("create " + folder.string());
    if (::chmod(folder.c_str(), 0700) != 0) throw io_failure("make " + folder.string() + " 0700");
}

// Folders 0700 and files 0600 throughout the staging tree: the writers inside it (copies, the
// zip library, the skill tree) give their own modes, and a package holds the user's content.
// Links are left as they are, never followed.
void make_owner_only(const fs::path& root) {
    std::vector<fs::path> folders{root};
    while (!folders.empty()) {
        const fs::path folder = folders.back();
        folders.pop_back();
        if (::chmod(folder.c_str(), 0700) != 0) throw io_failure("make " + folder.string() + " 0700");
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            const fs::file_status status = entry.symlink_status();
            if (fs::is_directory(status)) {
                folders.push_back(entry.path());
            } else if (fs::is_regular_file(status) && ::chmod(entry.path().c_str(), 0600) != 0) {
                throw io_failure("make " + entry.path().string() + " 0600");
            }
        }
    }
}

// The bytes of a regular file below the project folder, reached without following a link; none
// when it is missing, linked on the way or not a regular file.
std::optional<std::string> read_below(const fs::path& root, const fs::path& relative) {
    Below below = open_below(root, relative);
    if (below.reach != Below::Reach::Found || !below.file) return std::nullopt;
    return read_all(below.file.get(), (root / relative).string());
}

void export_entry(const fs::path& project, const fs::path& content, const fs::path& relative,
                  const Replacements& pairs, std::vector<ExportedFile>& files) {
    const fs::path source = project / relative;
    Below below = open_below(project, relative);
    if (below.reach == Below::Reach::Linked) throw Error(display(relative) + ": symlinks are not exportable");
    if (below.reach == Below::Reach::Missing) throw Error(display(relative) + ": not found");
    if (S_ISDIR(below.mode)) {
        for (const fs::directory_entry& entry : fs::directory_iterator(source)) {
            const std::string name = unicode::decode_lossy(entry.path().filename().string());
            if (name == ".DS_Store" || name == ".git" || name == "_inline") continue;
            const fs::path child = relative / entry.path().filename();
            if (!export_denied(child)) export_entry(project, content, child, pairs, files);
        }
        return;
    }
    if (!below.file) throw Error(display(relative) + ": not a regular file", Error::Origin::Io);
    std::string bytes = read_all(below.file.get(), source.string());
    const std::string extension = relative.extension().string();
    if (extension == ".md") {
        const std::string text = utf8_or_fail(std::move(bytes), source);
        std::vector<std::string> warnings = scan_red_flags(text);
        if (role_of(relative) == ContentRole::Record) {
            // A record's file name is its id: a fresh one, so two installs never share records.
            const std::string ulid = wiki::new_ulid();
            const fs::path renamed = relative.parent_path() / (ulid + ".md");
            write_file(content / renamed, refresh_identity(text, ulid).first);
            files.push_back(ExportedFile{renamed.string(), std::move(warnings)});
        } else {
            write_file(content / relative,
                       swap_placeholders(refresh_identity(text, std::nullopt).first, pairs));
            files.push_back(ExportedFile{relative.string(), std::move(warnings)});
        }
    } else if (extension == ".openui") {
        write_file(content / relative, swap_placeholders(utf8_or_fail(std::move(bytes), source), pairs));
        files.push_back(ExportedFile{relative.string(), {}});
    } else {
        write_file(content / relative, bytes);
        files.push_back(ExportedFile{relative.string(), {}});
    }
}

void export_agents_file(const fs::path& project, const fs::path& content, const Replacements& pairs,
                        ExportReport& report) {
    const std::optional<std::string> bytes = read_below(project, fs::path(".agents") / "AGENTS.md");
    if (!bytes) {
        report.skipped.push_back("AGENTS.md: the agent has no context file yet");
        return;
    }
    std::string text = swap_placeholders(
        refresh_identity(utf8_or_fail(*bytes, project / ".agents" / "AGENTS.md"), std::nullopt).first, pairs);
    // The first-run conversation is this project's own history, not the template's.
    if (const std::size_t cut = text.find("\n## First conversation"); cut != std::string::npos) {
        text = text.substr(0, cut) + "\n";
    }
    std::vector<std::string> warnings = scan_red_flags(text);
    write_file(content / "AGENTS.md", text);
    report.files.push_back(ExportedFile{"AGENTS.md", std::move(warnings)});
}

// A skill's SKILL.md, reached from the project folder (or from the skill scope when that lies
// elsewhere) without following a link; none when it is missing or linked on the way.
std::optional<std::string> skill_file(const fs::path& project, const fs::path& anchor,
                                      const fs::path& folder) {
    fs::path relative = folder.lexically_relative(project);
    if (relative.empty() || *relative.begin() == "..") {
        return read_below(anchor, folder.lexically_relative(anchor) / "SKILL.md");
    }
    return read_below(project, relative / "SKILL.md");
}

void export_skills(const db::Pool& pool, const ExportSpec& spec, const fs::path& project,
                   const fs::path& package, ExportReport& report) {
    if (spec.skills.empty() && !spec.setup_from_skill) return;
    db::Result exists = pool.acquire()->exec("select exists (select 1 from home_projects where id = $1)",
                                             {db::param(spec.home_project_id)});
    if (!exists.boolean(0, 0)) throw Error("skills can only live in managed (home) projects");
    const fs::path anchor = agent::home_project_skill_anchor(pool, spec.home_project_id);
    for (const std::string& name : spec.skills) {
        const fs::path folder = skills::skill_dir_in(anchor, name);
        if (!skill_file(project, anchor, folder)) {
            report.skipped.push_back("skill " + name + ": not found");
            continue;
        }
        skills::copy_skill_tree(folder, package / "capabilities" / "skills" / name);
        report.files.push_back(ExportedFile{"capabilities/skills/" + name, {}});
    }
    if (spec.setup_from_skill) {
        const fs::path folder = skills::skill_dir_in(anchor, *spec.setup_from_skill);
        if (const std::optional<std::string> setup = skill_file(project, anchor, folder)) {
            write_file(package / "setup" / "SETUP.md", *setup);
            report.files.push_back(ExportedFile{"setup/SETUP.md", {}});
        } else {
            report.skipped.push_back("setup skill " + *spec.setup_from_skill + ": not found");
        }
    }
}

// The project's tool servers travel with their variable names only: the values (tokens,
// keys) are the user's and never leave the machine.
void export_servers(const db::Pool& pool, const ExportSpec& spec, const fs::path& package,
                    ExportReport& report) {
    db::Result refs = pool.acquire()->exec(
        R"(select capability_ref from capability_attachment where workspace_id = $1 and capability_kind = 'mcp' and scope_kind = 'project' and scope_id = $2 and state = 'active')",
        {db::param(spec.workspace_id), db::param(spec.home_project_id)});
    std::set<std::string> attached;
    for (int row = 0; row < refs.rows(); ++row) attached.insert(refs.text(row, 0));
    if (attached.empty()) return;
    nlohmann::json servers = nlohmann::json::object();
    for (const mcp::McpServerView& server : mcp::list(pool, spec.workspace_id)) {
        if (!attached.contains(server.id)) continue;
        nlohmann::json env = nlohmann::json::object();
        for (const mcp::EnvVarView& variable : server.env) env[variable.key] = "";
        servers[server.name] = {
            {"args", server.args},
            {"command", server.command ? nlohmann::json(*server.command) : nlohmann::json()},
            {"env", std::move(env)}};
    }
    if (servers.empty()) return;
    write_file(package / "capabilities" / "mcp.json", nlohmann::json{{"mcpServers", servers}}.dump(2));
    report.files.push_back(
        ExportedFile{"capabilities/mcp.json", {"env values were stripped; users fill their own"}});
}

std::vector<std::string> export_images(const ExportSpec& spec, const fs::path& project,
                                       const fs::path& package, ExportReport& report) {
    std::vector<std::string> manifest_images;
    for (const std::string& entry : spec.images) {
        if (outside_project(entry)) {
            report.skipped.push_back(entry + ": outside the project");
            continue;
        }
        std::optional<std::string> bytes = read_below(project, entry);
        if (!bytes) {
            report.skipped.push_back(entry + ": not found");
            continue;
        }
        std::string extension = unicode::to_lower(fs::path(entry).extension().string());
        if (extension != ".png" && extension != ".jpg" && extension != ".jpeg" && extension != ".webp") {
            report.skipped.push_back(entry + ": images must be png/jpg/webp");
            continue;
        }
        std::string file = fs::path(entry).filename().string();
        if (file.empty() || !unicode::is_valid_utf8(file)) file = "image.png";
        write_file(package / "assets" / file, *bytes);
        manifest_images.push_back("assets/" + file);
        report.files.push_back(ExportedFile{"assets/" + file, {}});
    }
    return manifest_images;
}

void write_manifest(const ExportSpec& spec, const fs::path& package, const std::vector<std::string>& images) {
    // nlohmann's default object keeps its keys sorted, which is the order the file is written in.
    nlohmann::json manifest = nlohmann::json::object();
    std::vector<std::string> apps;
    for (const std::string& app : spec.apps) apps.push_back(unicode::to_lower(app));
    nlohmann::json tasks = nlohmann::json::array();
    for (const std::string& title : spec.tasks) tasks.push_back({{"title", title}});
    manifest["apps"] = apps;
    manifest["author"] = "Tavlin";
    manifest["category"] = spec.category;
    manifest["color"] = spec.color;
    manifest["contents"] = nlohmann::json(content_counts(package / "content"));
    manifest["description"] = spec.description;
    manifest["featured"] = spec.featured;
    manifest["icon"] = spec.icon;
    manifest["images"] = images;
    manifest["name"] = spec.name;
    manifest["skills"] = spec.skills;
    manifest["slug"] = spec.slug;
    manifest["tasks"] = std::move(tasks);
    manifest["version"] = spec.version;
    write_file(package / "template.json", manifest.dump(2));
}

// Counts the non-overlapping matches of an ICU pattern (Unicode \d, \s and \b).
// ICU's \b already takes every Unicode letter, mark and digit for a word character.
std::size_t count_matches(std::string_view text, const char* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse_error;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, parse_error, status));
    if (U_FAILURE(status)) throw Error(std::string("red-flag pattern: ") + u_errorName(status));
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
    std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(input, status));
    std::size_t count = 0;
    while (U_SUCCESS(status) && matcher->find(status)) ++count;
    return count;
}

}  // namespace

bool export_denied(const fs::path& relative) {
    for (const fs::path& part : relative) {
        if (part == ".") continue;
        return part == ".git" || part == "memory" || part == ".agents" || part == "MEMORY.md";
    }
    return false;
}

std::vector<std::string> scan_red_flags(std::string_view text) {
    std::vector<std::string> warnings;
    if (const std::size_t emails = count_matches(text, R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})")) {
        warnings.push_back("contains " + std::to_string(emails) + " email address(es)");
    }
    if (count_matches(text, R"(\b(?:sk-[A-Za-z0-9]{8,}|ghp_[A-Za-z0-9]{8,}|AKIA[A-Z0-9]{8,}))") > 0) {
        warnings.push_back("contains what looks like an API key");
    }
    if (const std::size_t amounts = count_matches(text, R"([$€£]\s?\d[\d,.]*|\bR\$\s?\d[\d,.]*)")) {
        warnings.push_back("contains " + std::to_string(amounts) + " money amount(s)");
    }
    return warnings;
}

ExportReport export_package(const db::Pool& pool, const ExportSpec& spec) {
    if (!is_kebab_slug(spec.slug)) throw Error("slug must be lowercase kebab-case");
    const fs::path project = myspace::resolve_home_project_folder(pool, spec.home_project_id);
    std::error_code error;
    if (!fs::is_directory(project, error)) throw Error("project folder not found");

    const fs::path staging = private_dir::runtime_dir(paths::app_data_dir() / "run") /
                             (std::string(EXPORT_FOLDER_PREFIX) + "-" + wiki::new_ulid());
    make_private_folder(staging);
    const fs::path package = staging / spec.slug;
    fs::create_directories(package);
    ExportReport report;

    const channels::WikiProject storage = channels::wiki_project_for_home_project(pool, spec.home_project_id);
    const workspace::Project storage_row = workspace::get_project(pool, storage.id);
    db::Result name = pool.acquire()->exec("select name from home_projects where id = $1",
                                           {db::param(spec.home_project_id)});
    if (name.rows() == 0)
        throw Error(workspace::home_project_not_found(spec.home_project_id), Error::Origin::Database);
    const Replacements pairs{{wiki::slugify(name.text(0, 0)), "__TAVLIN_FOLDER__"},
                             {storage_row.slug, "__TAVLIN_PROJECT__"}};

    const fs::path content = package / "content";
    for (const std::string& entry : spec.include) {
        if (outside_project(entry)) {
            report.skipped.push_back(entry + ": outside the project");
        } else if (names_agents_file(entry)) {
            export_agents_file(project, content, pairs, report);
        } else if (export_denied(entry)) {
            report.skipped.push_back(entry + ": never exported (memory/agents internals)");
        } else if (const Below below = open_below(project, entry); below.reach == Below::Reach::Linked) {
            throw Error(entry + ": symlinks are not exportable");
        } else if (below.reach == Below::Reach::Missing) {
            report.skipped.push_back(entry + ": not found");
        } else {
            export_entry(project, content, entry, pairs, report.files);
        }
    }
    export_skills(pool, spec, project, package, report);
    export_servers(pool, spec, package, report);
    const std::vector<std::string> images = export_images(spec, project, package, report);
    write_manifest(spec, package, images);

    load_package(package);
    const fs::path zip = staging / (spec.slug + ".zip");
    zip_dir(package, zip);
    // A package the catalog would refuse is refused here, before anyone reviews it.
    if (fs::file_size(zip) > MAX_PACKAGE_BYTES) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        throw Error(PACKAGE_TOO_LARGE);
    }
    make_owner_only(staging);
    remember_export(zip);
    report.package_path = zip.string();
    return report;
}

}  // namespace pelko::templates
