#include "util/walker.hpp"

#include <algorithm>
#include <system_error>

#include "util/glob.hpp"
#include "util/unicode.hpp"

namespace pelko::walker {

namespace {

namespace fs = std::filesystem;

// The rules of one ignore file, and how to turn a path below the walk's root into a path
// relative to the folder the file sits in: drop `strip` (the folder's own place below the
// root) or put `prepend` (the root's place below a parent folder) in front.
struct Layer {
    glob::IgnoreRules rules;
    std::string strip;
    std::string prepend;
};

class Walk {
public:
    Walk(const fs::path& root, const Options& options, const std::function<void(const Entry&)>& visit)
        : root_(root), options_(options), visit_(visit) {}

    void run() {
        add_outer_layers();
        add_folder_layers(root_, "");
        descend(root_, "", 1);
    }

private:
    // The enclosing repository's exclude file, then the ignore files of the parent folders from
    // the farthest to the nearest, so that nearer files take precedence.
    void add_outer_layers() {
        std::error_code error;
        fs::path absolute = fs::absolute(root_, error);
        if (error) return;
        absolute = absolute.lexically_normal();
        if (!absolute.has_filename()) absolute = absolute.parent_path();

        // The chain of folders from the root upwards, stopping at the repository's top folder
        // (the first that holds ".git") or at the file-system root.
        std::vector<fs::path> chain;
        std::optional<fs::path> repository;
        for (fs::path folder = absolute;; folder = folder.parent_path()) {
            chain.push_back(folder);
            if (fs::symlink_status(folder / ".git", error).type() != fs::file_type::not_found && !error) {
                repository = folder;
                break;
            }
            if (folder == folder.parent_path()) break;
        }

        if (options_.git_ignore && repository) {
            if (auto rules = glob::IgnoreRules::read(*repository / ".git" / "info" / "exclude")) {
                layers_.push_back({std::move(*rules), "", relative_prefix(*repository, absolute)});
            }
        }
        if (!options_.parents) return;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            if (*it == absolute) continue;
            std::string prefix = relative_prefix(*it, absolute);
            if (options_.git_ignore) {
                if (auto rules = glob::IgnoreRules::read(*it / ".gitignore")) {
                    layers_.push_back({std::move(*rules), "", prefix});
                }
            }
            if (options_.dot_ignore) {
                if (auto rules = glob::IgnoreRules::read(*it / ".ignore")) {
                    layers_.push_back({std::move(*rules), "", prefix});
                }
            }
        }
    }

    static std::string relative_prefix(const fs::path& ancestor, const fs::path& root) {
        std::string prefix = root.lexically_relative(ancestor).generic_string();
        if (prefix.empty() || prefix == ".") return {};
        return prefix + "/";
    }

    // Pushes the folder's own ignore files; ".ignore" goes on top, so it is asked first.
    std::size_t add_folder_layers(const fs::path& folder, const std::string& raw_rel) {
        std::size_t added = 0;
        const std::string strip = raw_rel.empty() ? std::string() : raw_rel + "/";
        if (options_.git_ignore) {
            if (auto rules = read_regular(folder / ".gitignore")) {
                layers_.push_back({std::move(*rules), strip, ""});
                ++added;
            }
        }
        if (options_.dot_ignore) {
            if (auto rules = read_regular(folder / ".ignore")) {
                layers_.push_back({std::move(*rules), strip, ""});
                ++added;
            }
        }
        return added;
    }

    // Ignore files inside the walked tree are read only when they are regular files: a link
    // there is never followed.
    static std::optional<glob::IgnoreRules> read_regular(const fs::path& file) {
        std::error_code error;
        if (fs::symlink_status(file, error).type() != fs::file_type::regular) return std::nullopt;
        return glob::IgnoreRules::read(file);
    }

    bool ignored(const std::string& raw_rel, bool is_dir) const {
        for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
            if (!raw_rel.starts_with(it->strip)) continue;
            std::string relative = it->prepend + raw_rel.substr(it->strip.size());
            switch (it->rules.check(relative, is_dir)) {
                case glob::Verdict::Ignore:
                    return true;
                case glob::Verdict::Include:
                    return false;
                case glob::Verdict::None:
                    break;
            }
        }
        return false;
    }

    // The entry's own type, a link not followed, as the listing gave it: only where the file
    // system names no type in its listing is the entry looked at. A stat of every entry cost a
    // sweep of a large project as much as the rest of its walk.
    static fs::file_type type_of(const fs::directory_entry& entry, std::error_code& error) {
        if (entry.is_symlink(error)) return fs::file_type::symlink;
        if (error) return fs::file_type::none;
        // No link: its type as listed, or (when none was) as a look at the entry gives it.
        if (entry.is_directory(error)) return fs::file_type::directory;
        if (error) return fs::file_type::none;
        if (entry.is_regular_file(error)) return fs::file_type::regular;
        if (error) return fs::file_type::none;
        return fs::file_type::unknown;
    }

    void descend(const fs::path& folder, const std::string& raw_rel, int depth) {
        struct Child {
            std::string name;
            fs::file_type type;
        };
        std::vector<Child> children;
        std::error_code error;
        fs::directory_iterator it(folder, error);
        for (fs::directory_iterator end; !error && it != end; it.increment(error)) {
            std::error_code status_error;
            const fs::file_type type = type_of(*it, status_error);
            if (status_error) continue;
            children.push_back({it->path().filename().string(), type});
        }
        if (error) {
            if (options_.unreadable) options_.unreadable(folder, error);
            return;
        }
        std::sort(children.begin(), children.end(),
                  [](const Child& a, const Child& b) { return a.name < b.name; });

        for (const Child& child : children) {
            const std::string child_raw = raw_rel.empty() ? child.name : raw_rel + "/" + child.name;
            Entry entry;
            entry.path = folder / child.name;
            entry.name = lossy(child.name);
            entry.rel_path = lossy(child_raw);
            entry.depth = depth;
            switch (child.type) {
                case fs::file_type::symlink:
                    entry.type = EntryType::Symlink;
                    break;
                case fs::file_type::directory:
                    entry.type = EntryType::Dir;
                    break;
                case fs::file_type::regular:
                    entry.type = EntryType::File;
                    break;
                default:
                    entry.type = EntryType::Other;
                    break;
            }
            const bool is_dir = entry.type == EntryType::Dir;
            if (ignored(child_raw, is_dir)) continue;
            if (options_.filter && !options_.filter(entry)) continue;
            visit_(entry);
            if (is_dir) {
                std::size_t added = add_folder_layers(entry.path, child_raw);
                descend(entry.path, child_raw, depth + 1);
                layers_.resize(layers_.size() - added);
            }
        }
    }

    static std::string lossy(const std::string& bytes) { return unicode::decode_lossy(bytes); }

    const fs::path& root_;
    const Options& options_;
    const std::function<void(const Entry&)>& visit_;
    std::vector<Layer> layers_;
};

}  // namespace

void walk(const std::filesystem::path& root, const Options& options,
          const std::function<void(const Entry&)>& visit) {
    Walk(root, options, visit).run();
}

std::vector<Entry> walk(const std::filesystem::path& root, const Options& options) {
    std::vector<Entry> entries;
    walk(root, options, [&entries](const Entry& entry) { entries.push_back(entry); });
    return entries;
}

}  // namespace pelko::walker
