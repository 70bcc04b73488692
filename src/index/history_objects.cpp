#include "index/history_objects.hpp"

#include <git2/sys/odb_backend.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "util/error.hpp"
#include "util/git.hpp"
#include "util/unicode.hpp"

namespace pelko::watcher {

namespace {

constexpr std::uint32_t TYPE_BITS = 0170000U;
constexpr std::uint32_t FOLDER = 0040000U;
constexpr std::uint32_t LINK = 0120000U;
constexpr std::uint32_t SUBMODULE = 0160000U;

// git's whitespace (git__isspace): no byte of a multi-byte character is one.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string valid_or_empty(std::string_view text) {
    return unicode::is_valid_utf8(text) ? std::string(text) : std::string();
}

// The line `header` begins at the start of `text`, without its header and line end, moving `text`
// past it; false when `text` does not start with the header or the line has no end.
bool take_line(std::string_view& text, std::string_view header, std::string_view& line) {
    if (!text.starts_with(header)) return false;
    const std::size_t end = text.find('\n', header.size());
    if (end == std::string_view::npos) return false;
    line = text.substr(header.size(), end - header.size());
    text.remove_prefix(end + 1);
    return true;
}

// A signature of the plain form "Name <email> 1234567890 +0100": one "<" after a space, one ">",
// name and e-mail without whitespace at either end (which libgit2 trims), no NUL (where libgit2's
// copies end), seconds as digits and an offset of a sign and four digits. False for any other
// form, which only libgit2's parse answers for.
bool plain_signature(std::string_view line, std::string_view& name, std::string_view& email,
                     std::int64_t& time) {
    const std::size_t open = line.find('<');
    const std::size_t close = line.find('>');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open || open < 2)
        return false;
    if (line.find('<', open + 1) != std::string_view::npos ||
        line.find('>', close + 1) != std::string_view::npos)
        return false;
    if (line.find('\0') != std::string_view::npos || line[open - 1] != ' ') return false;
    name = line.substr(0, open - 1);
    email = line.substr(open + 1, close - open - 1);
    if (is_space(name.front()) || is_space(name.back())) return false;
    if (!email.empty() && (is_space(email.front()) || is_space(email.back()))) return false;
    std::string_view rest = line.substr(close + 1);
    if (!rest.starts_with(' ')) return false;
    rest.remove_prefix(1);
    std::size_t digits = 0;
    time = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
        time = time * 10 + (rest[digits] - '0');
        ++digits;
    }
    // At most 18 digits: no overflow for libgit2 to refuse.
    if (digits == 0 || digits > 18) return false;
    rest.remove_prefix(digits);
    if (rest.size() != 6 || rest[0] != ' ' || (rest[1] != '+' && rest[1] != '-')) return false;
    for (std::size_t i = 2; i < rest.size(); ++i) {
        if (rest[i] < '0' || rest[i] > '9') return false;
    }
    return true;
}

// The summary libgit2 gives a message whose first paragraph is one line: the line without the
// whitespace at its end. False for a paragraph of more lines, whose lines libgit2 joins.
bool one_line_summary(std::string_view message, std::string_view& summary) {
    // libgit2 keeps the message as a C string, and skips the line ends it starts with.
    message = message.substr(0, message.find('\0'));
    const std::size_t start = message.find_first_not_of('\n');
    if (start == std::string_view::npos) {
        summary = {};
        return true;
    }
    message.remove_prefix(start);
    const std::size_t end = message.find('\n');
    if (end != std::string_view::npos && end + 1 < message.size() && message[end + 1] != '\n') return false;
    summary = message.substr(0, end);
    while (!summary.empty() && is_space(summary.back())) summary.remove_suffix(1);
    return true;
}

// A commit's first lines, its tree's and its parents' ids, moving `text` past them; false when it
// names no tree.
bool take_tree_and_parents(std::string_view& text, git_oid& tree, std::vector<git_oid>& parents) {
    parents.clear();
    if (!git::take_id_line(text, "tree ", tree)) return false;
    git_oid parent;
    while (git::take_id_line(text, "parent ", parent)) parents.push_back(parent);
    return true;
}

// read_commit's quick parse of a commit's stored bytes; false when they are not of the usual form.
bool read_plain_commit(std::string_view text, CommitRecord& record) {
    if (!take_tree_and_parents(text, record.tree, record.parents)) return false;
    std::string_view author_line;
    std::string_view committer_line;
    std::string_view name;
    std::string_view email;
    std::string_view ignored_name;
    std::string_view ignored_email;
    std::int64_t ignored_time = 0;
    if (!take_line(text, "author ", author_line) || !plain_signature(author_line, name, email, ignored_time))
        return false;
    if (!take_line(text, "committer ", committer_line) ||
        !plain_signature(committer_line, ignored_name, ignored_email, record.time))
        return false;
    // The headers end at the first empty line, looked for from the committer's line end on; a
    // commit without one has an empty message.
    const std::string_view from(text.data() - 1, text.size() + 1);
    std::string_view summary;
    const std::size_t blank = from.find("\n\n");
    if (!one_line_summary(blank == std::string_view::npos ? std::string_view() : from.substr(blank + 2),
                          summary))
        return false;
    record.author = valid_or_empty(name);
    record.email = valid_or_empty(email);
    record.summary = unicode::decode_lossy(summary);
    return true;
}

}  // namespace

bool CommitRecord::operator==(const CommitRecord& other) const {
    return git_oid_equal(&tree, &other.tree) && parents.size() == other.parents.size() &&
           std::equal(parents.begin(), parents.end(), other.parents.begin(),
                      [](const git_oid& a, const git_oid& b) { return git_oid_equal(&a, &b); }) &&
           author == other.author && email == other.email && summary == other.summary && time == other.time;
}

void read_commit(const ObjectReader& reader, git_repository& repo, const git_oid& id, CommitRecord& record) {
    const RawObject commit = reader.read(id, GIT_OBJECT_COMMIT);
    if (!read_plain_commit(commit.data(), record)) read_commit_by_library(repo, id, record);
}

void read_commit_by_library(git_repository& repo, const git_oid& id, CommitRecord& record) {
    git::Commit commit = git::lookup_commit(repo, id);
    record.tree = *git_commit_tree_id(commit.get());
    record.parents.clear();
    for (unsigned i = 0; i < git_commit_parentcount(commit.get()); ++i)
        record.parents.push_back(*git_commit_parent_id(commit.get(), i));
    record.author.clear();
    record.email.clear();
    if (const git_signature* author = git_commit_author(commit.get())) {
        record.author = author->name == nullptr ? std::string() : valid_or_empty(author->name);
        record.email = author->email == nullptr ? std::string() : valid_or_empty(author->email);
    }
    const char* summary = git_commit_summary(commit.get());
    record.summary = summary == nullptr ? std::string() : unicode::decode_lossy(summary);
    record.time = static_cast<std::int64_t>(git_commit_time(commit.get()));
}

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
    shared_ = std::move(other.shared_);
    other.data_ = nullptr;
    other.size_ = 0;
    other.backend_ = nullptr;
    other.object_ = nullptr;
}

void RawObject::release() noexcept {
    if (object_ != nullptr) {
        git_odb_object_free(object_);
    } else if (shared_) {
        shared_.reset();
    } else if (data_ != nullptr) {
        git_odb_backend_data_free(backend_, const_cast<void*>(data_));
    }
    data_ = nullptr;
    object_ = nullptr;
    backend_ = nullptr;
    size_ = 0;
}

ObjectReader::ObjectReader(git_repository& repo) : repo_(repo) {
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
    // A commit and its trees, as the commit path records, cost no listing of the packs.
    constexpr std::size_t FEW_READS = 64;
    if (!packs_ && ++reads_ > FEW_READS)
        packs_ = std::make_unique<LocalPacks>(&repo_, LocalPacks::Access::Mapped);
    if (packs_) {
        LocalPacks::Object read;
        git::check(packs_->read(id, read));
        found = read.type;
        object.data_ = read.data->data();
        object.size_ = read.data->size();
        object.shared_ = std::move(read.data);
    }
    // In the database's order of its storages, as its own read asks them.
    for (std::size_t at = 0; object.empty() && at < backends_.size(); ++at) {
        git_odb_backend* backend = backends_[at];
        void* data = nullptr;
        std::size_t size = 0;
        const int code = backend->read(&data, &size, &found, backend, &id);
        if (code == GIT_ENOTFOUND || code == GIT_PASSTHROUGH) continue;
        git::check(code);
        object.data_ = data;
        object.size_ = size;
        object.backend_ = backend;
    }
    if (object.empty()) {
        // None has it: the database's own read looks again for packs written since it opened,
        // and says what is missing.
        git_odb_object* raw = nullptr;
        git::check(git_odb_read(&raw, odb_, &id));
        object.object_ = raw;
        object.data_ = git_odb_object_data(raw);
        object.size_ = git_odb_object_size(raw);
        found = git_odb_object_type(raw);
    }
    if (found != type) throw Error("object " + git::to_hex(id) + " is no " + git_object_type2string(type));
    return object;
}

void read_links(const ObjectReader& reader, const git_oid& id, CommitLinks& links) {
    const RawObject commit = reader.read(id, GIT_OBJECT_COMMIT);
    std::string_view text = commit.data();
    if (!take_tree_and_parents(text, links.tree, links.parents))
        throw Error("commit " + git::to_hex(id) + " names no tree");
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
