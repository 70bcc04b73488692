#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "formats/wiki.hpp"
#include "templates/templates.hpp"
#include "util/atomic_file.hpp"
#include "util/unicode.hpp"

namespace pelko::templates {

namespace fs = std::filesystem;

namespace {

std::string read_utf8(const fs::path& path) {
    std::string text = atomic_file::read_contents(path);
    if (!unicode::is_valid_utf8(text)) throw Error(path.string() + ": stream did not contain valid UTF-8");
    return text;
}

void write_text(const fs::path& path, std::string_view text) { atomic_file::replace_contents(path, text); }

// A package file copied as it is, with its permission bits, through a file beside the target as
// every file a catch-up may read is written: the target never holds a cut copy.
void copy_whole(const fs::path& from, const fs::path& to) {
    const std::string bytes = atomic_file::read_contents(from);
    atomic_file::Options options;
    options.mode = static_cast<mode_t>(fs::status(from).permissions() & fs::perms::mask);
    if (const std::optional<atomic_file::Failure> failure = atomic_file::try_replace(to, bytes, options))
        throw Error("write " + to.string() + ": " + std::strerror(failure->code));
}

// One content file into the project, by its role.
void write_one(const fs::path& source, const fs::path& destination, const fs::path& relative,
               const Replacements& pairs) {
    const fs::path from = source / relative;
    switch (role_of(relative)) {
        case ContentRole::Record: {
            // A record's file name is its id: a fresh one, so two installs never share records.
            const std::string ulid = wiki::new_ulid();
            write_text(destination / relative.parent_path() / (ulid + ".md"),
                       refresh_identity(read_utf8(from), ulid).first);
            return;
        }
        case ContentRole::Document: {
            const std::string text = fill_in(refresh_identity(read_utf8(from), std::nullopt).first, pairs);
            if (relative == "AGENTS.md") {
                fs::create_directories(destination / ".agents");
                write_text(destination / ".agents" / "AGENTS.md", text);
            } else {
                write_text(destination / relative, text);
            }
            return;
        }
        case ContentRole::Other:
            if (relative.extension() == ".openui") {
                write_text(destination / relative, fill_in(read_utf8(from), pairs));
                return;
            }
            break;
        case ContentRole::Schema:
        case ContentRole::View:
            break;
    }
    copy_whole(from, destination / relative);
}

}  // namespace

std::string fill_in(std::string text, const Replacements& pairs) {
    for (const auto& [find, replacement] : pairs) {
        if (find.empty()) continue;
        std::string out;
        std::size_t from = 0;
        for (std::size_t at = text.find(find); at != std::string::npos; at = text.find(find, from)) {
            out.append(text, from, at - from);
            out += replacement;
            from = at + find.size();
        }
        out.append(text, from);
        text = std::move(out);
    }
    return text;
}

void write_content(const fs::path& source, const fs::path& destination, const Replacements& pairs) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(source, error))) return;
    std::vector<fs::path> folders{fs::path()};
    while (!folders.empty()) {
        const fs::path folder = folders.back();
        folders.pop_back();
        fs::create_directories(destination / folder);
        for (const fs::directory_entry& entry : fs::directory_iterator(source / folder)) {
            const fs::file_status status = entry.symlink_status();
            const fs::path relative = folder / entry.path().filename();
            if (fs::is_symlink(status)) continue;
            if (fs::is_directory(status)) {
                folders.push_back(relative);
                continue;
            }
            write_one(source, destination, relative, pairs);
        }
    }
}

std::string vacant_project_name(const std::string& name, const std::vector<std::string>& taken,
                                const fs::path& folder) {
    const std::string base = wiki::slugify(name);
    std::vector<std::string> taken_slugs;
    taken_slugs.reserve(taken.size());
    for (const std::string& other : taken) taken_slugs.push_back(wiki::slugify(other));
    const auto is_taken = [&](const std::string& candidate) {
        if (std::find(taken_slugs.begin(), taken_slugs.end(), candidate) != taken_slugs.end()) return true;
        // Anything at the path, a dangling link included; a path the system cannot report on is free.
        struct stat info {};
        return ::lstat((folder / candidate).c_str(), &info) == 0;
    };
    if (!is_taken(base)) return base;
    for (int number = 2; number <= 99; ++number) {
        std::string candidate = base + "-" + std::to_string(number);
        if (!is_taken(candidate)) return candidate;
    }
    return base + "-" + unicode::to_lower(wiki::new_ulid());
}

}  // namespace pelko::templates
