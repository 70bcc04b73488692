#include "index/history_objects.hpp"

#include <git2/sys/odb_backend.h>

#include <cstring>
#include <string>

#include "util/error.hpp"
#include "util/git.hpp"

namespace pelko::watcher {

namespace {

constexpr std::uint32_t TYPE_BITS = 0170000U;
constexpr std::uint32_t FOLDER = 0040000U;
constexpr std::uint32_t LINK = 0120000U;
constexpr std::uint32_t SUBMODULE = 0160000U;

}  // namespace

RawObject::~RawObject() { release(); }

RawObject& RawObject::operator=(RawObject&& other) noexcept {
    if (this != &other) {
        release();
        take(other);
    }
    return *this;
}

void RawObject::take(RawObject& other) noexcept {
    data_ = other.data_;
    size_ = other.size_;
    backend_ = other.backend_;
    object_ = other.object_;
    other.data_ = nullptr;
    other.size_ = 0;
    other.backend_ = nullptr;
    other.object_ = nullptr;
}

void RawObject::release() noexcept {
    if (object_ != nullptr) {
        git_odb_object_free(object_);
    } else if (data_ != nullptr) {
        git_odb_backend_data_free(backend_, data_);
    }
    data_ = nullptr;
    object_ = nullptr;
    backend_ = nullptr;
    size_ = 0;
}

ObjectReader::ObjectReader(git_repository& repo) {
    git::check(git_repository_odb(&odb_, &repo));
    const std::size_t count = git_odb_num_backends(odb_);
    for (std::size_t i = 0; i < count; ++i) {
        git_odb_backend* backend = nullptr;
        if (git_odb_get_backend(&backend, odb_, i) == 0 && backend->read != nullptr)
            backends_.push_back(backend);
    }
}

ObjectReader::~ObjectReader() { git_odb_free(odb_); }

RawObject ObjectReader::read(const git_oid& id, git_object_t type) const {
    RawObject object;
    git_object_t found = GIT_OBJECT_INVALID;
    // In the database's order of its storages, as its own read asks them.
    for (git_odb_backend* backend : backends_) {
        void* data = nullptr;
        std::size_t size = 0;
        const int code = backend->read(&data, &size, &found, backend, &id);
        if (code == GIT_ENOTFOUND || code == GIT_PASSTHROUGH) continue;
        git::check(code);
        object.data_ = data;
        object.size_ = size;
        object.backend_ = backend;
        break;
    }
    if (object.empty()) {
        // None has it: the database's own read looks again for packs written since it opened,
        // and says what is missing.
        git_odb_object* raw = nullptr;
        git::check(git_odb_read(&raw, odb_, &id));
        object.object_ = raw;
        object.data_ = const_cast<void*>(git_odb_object_data(raw));
        object.size_ = git_odb_object_size(raw);
        found = git_odb_object_type(raw);
    }
    if (found != type) throw Error("object " + git::to_hex(id) + " is no " + git_object_type2string(type));
    return object;
}

void read_links(const ObjectReader& reader, const git_oid& id, CommitLinks& links) {
    const RawObject commit = reader.read(id, GIT_OBJECT_COMMIT);
    std::string_view text = commit.data();
    links.parents.clear();
    if (!git::take_id_line(text, "tree ", links.tree))
        throw Error("commit " + git::to_hex(id) + " names no tree");
    git_oid parent;
    while (git::take_id_line(text, "parent ", parent)) links.parents.push_back(parent);
}

git_oid TreeItem::oid() const {
    git_oid out;
    git_oid_fromraw(&out, id);
    return out;
}

bool TreeItem::same_object(const TreeItem& other) const {
    return std::memcmp(id, other.id, GIT_OID_RAWSZ) == 0;
}

std::uint32_t TreeItem::filemode() const {
    if ((mode & TYPE_BITS) == FOLDER) return GIT_FILEMODE_TREE;
    if ((mode & 0100U) != 0) return GIT_FILEMODE_BLOB_EXECUTABLE;
    if ((mode & TYPE_BITS) == SUBMODULE) return GIT_FILEMODE_COMMIT;
    if ((mode & TYPE_BITS) == LINK) return GIT_FILEMODE_LINK;
    return GIT_FILEMODE_BLOB;
}

git_object_t TreeItem::type() const {
    if ((mode & TYPE_BITS) == SUBMODULE) return GIT_OBJECT_COMMIT;
    if ((mode & TYPE_BITS) == FOLDER) return GIT_OBJECT_TREE;
    return GIT_OBJECT_BLOB;
}

void parse_tree(std::string_view data, std::vector<TreeItem>& items) {
    items.clear();
    git::StoredEntry entry;
    while (!data.empty()) {
        if (!git::take_stored_entry(data, entry)) throw Error("failed to parse tree: object is corrupted");
        items.push_back(TreeItem{entry.name, entry.mode, entry.id});
    }
}

const TreeItem* find_item(const std::vector<TreeItem>& items, std::string_view name) {
    for (const TreeItem& item : items) {
        if (item.name == name) return &item;
    }
    return nullptr;
}

bool PathState::operator==(const PathState& other) const {
    return present == other.present && (!present || (mode == other.mode && git_oid_equal(&id, &other.id)));
}

PathStates::PathStates(const ObjectReader& reader, std::string_view path) : reader_(reader) {
    // The path as a C string would be read: up to its first NUL.
    path = path.substr(0, path.find('\0'));
    if (path.ends_with('/')) {
        folder_ = true;
        path.remove_suffix(1);
    }
    while (true) {
        const std::size_t slash = path.find('/');
        Level level;
        level.name = path.substr(0, slash);
        if (level.name.empty()) named_ = false;
        levels_.push_back(level);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
}

PathState PathStates::at(const git_oid* tree) {
    // An empty part names nothing in any tree.
    if (tree == nullptr || !named_) return {};
    git_oid id = *tree;
    for (std::size_t depth = 0; depth < levels_.size(); ++depth) {
        Level& level = levels_[depth];
        const bool last = depth + 1 == levels_.size();
        const Step* step = nullptr;
        for (int i = 0; i < level.count; ++i) {
            if (git_oid_equal(&level.kept[i].tree, &id)) step = &level.kept[i];
        }
        if (step == nullptr) {
            bytes_ = reader_.read(id, GIT_OBJECT_TREE);
            parse_tree(bytes_.data(), items_);
            Step made;
            made.tree = id;
            const TreeItem* item = find_item(items_, level.name);
            // Only a folder has parts below it, or is named with a trailing "/".
            if (item != nullptr && (!last || folder_) && item->type() != GIT_OBJECT_TREE) item = nullptr;
            if (item != nullptr) made.found = PathState{true, item->filemode(), item->oid()};
            const int slot = level.count < 2 ? level.count++ : 1 - level.newest;
            level.kept[slot] = made;
            level.newest = slot;
            step = &level.kept[slot];
        }
        if (last || !step->found.present) return step->found;
        id = step->found.id;
    }
    return {};
}

}  // namespace pelko::watcher
