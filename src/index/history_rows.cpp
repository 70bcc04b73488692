#include "index/history_rows.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "index/binary_copy.hpp"
#include "index/history_objects.hpp"
#include "util/error.hpp"
#include "util/git.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace pelko::watcher {

namespace {

constexpr std::string_view TARGET = "pelko_lib::watcher";

std::optional<git_oid> head_of(git_repository& repo) {
    git_oid id;
    if (git_reference_name_to_id(&id, &repo, "HEAD") != 0) return std::nullopt;
    return id;
}

// The path a row holds for a changed path: the path itself, or for a name that is not valid
// UTF-8 (which no caller can ask for) its nearest folder that is, so the folders above it still
// answer for the change. None when the first part is already invalid.
std::optional<std::string> stored_path(std::string_view path) {
    if (unicode::is_valid_utf8(path)) return std::string(path);
    std::size_t valid_end = 0;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (!unicode::is_valid_utf8(path.substr(start, end - start))) break;
        valid_end = end;
        start = end + 1;
    }
    if (valid_end == 0) return std::nullopt;
    return std::string(path.substr(0, valid_end));
}

// The entries of one tree, held with its bytes.
struct TreeRead {
    RawObject object;
    std::vector<TreeItem> items;
};

// The trees the comparisons of commits read. A commit's own side is kept for the next commit
// compared, whose parent's side it is when a chain is recorded parents first: each tree of the
// chain is read once.
class Trees {
public:
    explicit Trees(const ObjectReader& reader) : reader_(reader) {}

    // A tree of the commit being compared (`after`), or of its parent.
    const TreeRead& read(const git_oid& id, bool after) {
        if (!after) {
            for (const auto& [kept, tree] : previous_) {
                if (git_oid_equal(&kept, &id)) return *tree;
            }
        }
        auto tree = std::make_unique<TreeRead>();
        tree->object = reader_.read(id, GIT_OBJECT_TREE);
        parse_tree(tree->object.data(), tree->items);
        std::vector<Kept>& into = after ? current_ : others_;
        into.emplace_back(id, std::move(tree));
        return *into.back().second;
    }

    // Done with one commit: its own trees become those of the next one's parent.
    void next_commit() {
        previous_ = std::move(current_);
        current_.clear();
        others_.clear();
    }

private:
    using Kept = std::pair<git_oid, std::unique_ptr<TreeRead>>;
    const ObjectReader& reader_;
    std::vector<Kept> previous_;
    std::vector<Kept> current_;
    std::vector<Kept> others_;
};

// The paths a commit changed, and the documents among them that it removed.
struct Changed {
    std::set<std::string> paths;
    std::set<std::string> deleted;
};

void add_path(Changed& changed, const std::string& path, bool removed) {
    if (std::optional<std::string> stored = stored_path(path)) changed.paths.insert(std::move(*stored));
    if (removed && listed_deletion(path)) changed.deleted.insert(path);
}

// Every path at or below the entry, for an entry that came or went whole.
void all_paths(Trees& trees, const TreeItem& entry, std::string& path, Changed& changed, bool removed) {
    if (entry.type() != GIT_OBJECT_TREE) {
        add_path(changed, path, removed);
        return;
    }
    const TreeRead& tree = trees.read(entry.oid(), !removed);
    const std::size_t length = path.size();
    for (const TreeItem& child : tree.items) {
        path.append("/").append(child.name);
        all_paths(trees, child, path, changed, removed);
        path.resize(length);
    }
}

// Git's order of the entries of a tree: by name, a folder's name read as if it ended in "/".
int entry_order(const TreeItem& a, const TreeItem& b) {
    return git::stored_entry_order(a.name, a.type() == GIT_OBJECT_TREE, b.name, b.type() == GIT_OBJECT_TREE);
}

// The kind of an entry, its mode without the permission bits: a file (executable or not), a
// link, a folder or a submodule.
unsigned kind_of(const TreeItem& entry) { return entry.filemode() & 0170000U; }

// How many bytes `a` and `b` begin with alike.
std::size_t common_prefix(std::string_view a, std::string_view b) {
    const std::size_t size = std::min(a.size(), b.size());
    std::size_t at = 0;
    for (; at + sizeof(std::uint64_t) <= size; at += sizeof(std::uint64_t)) {
        std::uint64_t x = 0;
        std::uint64_t y = 0;
        std::memcpy(&x, a.data() + at, sizeof x);
        std::memcpy(&y, b.data() + at, sizeof y);
        if (x != y) break;
    }
    while (at < size && a[at] == b[at]) ++at;
    return at;
}

// The paths whose entry differs between the two trees (the first may be none), as a diff of them
// without rename detection names them: a file turned folder is the file and every path below the
// folder, and the file is deleted, as is a file whose entry becomes a link or a submodule. One pass over both
// trees' sorted entries, and a folder whose id is the same on both sides is not opened, so a commit's cost
// follows its change more than the project's size.
void changed_paths(Trees& trees, const TreeRead* before_tree, const TreeRead& after_tree, std::string& prefix,
                   Changed& changed) {
    const std::vector<TreeItem>* before = before_tree == nullptr ? nullptr : &before_tree->items;
    const std::vector<TreeItem>* after = &after_tree.items;
    const std::size_t length = prefix.size();
    auto path_of = [&](const TreeItem& entry) -> std::string& {
        prefix.resize(length);
        if (length > 0) prefix += '/';
        prefix += entry.name;
        return prefix;
    };
    const std::size_t before_count = before == nullptr ? 0 : before->size();
    const std::size_t after_count = after->size();
    std::size_t i = 0;
    // The entries the two trees lead with byte for byte alike (in a folder's tree one commit apart,
    // all before the changed one) are the same entries in both: passed over without comparing them
    // one by one.
    if (before_tree != nullptr) {
        const std::string_view before_bytes = before_tree->object.data();
        const std::size_t alike = common_prefix(before_bytes, after_tree.object.data());
        while (i < before_count && i < after_count &&
               static_cast<std::size_t>(reinterpret_cast<const char*>((*before)[i].id) + GIT_OID_RAWSZ -
                                        before_bytes.data()) <= alike)
            ++i;
    }
    std::size_t j = i;
    while (i < before_count || j < after_count) {
        const TreeItem* was = i < before_count ? &(*before)[i] : nullptr;
        const TreeItem* now = j < after_count ? &(*after)[j] : nullptr;
        const int order = was == nullptr ? 1 : (now == nullptr ? -1 : entry_order(*was, *now));
        if (order < 0) {
            all_paths(trees, *was, path_of(*was), changed, true);
            ++i;
            continue;
        }
        if (order > 0) {
            all_paths(trees, *now, path_of(*now), changed, false);
            ++j;
            continue;
        }
        ++i;
        ++j;
        if (was->filemode() == now->filemode() && was->same_object(*now)) continue;
        std::string& path = path_of(*now);
        if (was->type() == GIT_OBJECT_TREE && now->type() == GIT_OBJECT_TREE) {
            const TreeRead& old_tree = trees.read(was->oid(), false);
            const TreeRead& new_tree = trees.read(now->oid(), true);
            changed_paths(trees, &old_tree, new_tree, path, changed);
        } else {
            // A change of kind (file, link, submodule) is a deletion and an addition to a diff.
            const bool kind_changed = kind_of(*was) != kind_of(*now);
            add_path(changed, path, kind_changed);
        }
    }
    prefix.resize(length);
}

// What the commit read as `record` changed against its first parent, whose tree (if it has a
// parent) is `parent_tree`.
Changed changes_of(Trees& trees, const CommitRecord& record, const git_oid* parent_tree) {
    Changed changed;
    const TreeRead* parent = parent_tree == nullptr ? nullptr : &trees.read(*parent_tree, false);
    const TreeRead& tree = trees.read(record.tree, true);
    std::string prefix;
    changed_paths(trees, parent, tree, prefix, changed);
    trees.next_commit();
    return changed;
}

// A COPY of rows into one table on the connection (in the caller's transaction), in binary form:
// one statement for any number of rows, without the per-row work of a statement's parameters or
// of the text form's parsing of each field. Rows are added to a buffer of its own and sent in
// pieces by pump(), which on a connection in nonblocking mode sends only what the connection takes
// at once, so the caller goes on with its own work while the server stores rows. Until the copy is
// stored nothing is; a copy given up is failed on purpose, which fails the transaction as any
// failed statement does.
class CopyIn {
public:
    CopyIn(PGconn* conn, const char* sql) : conn_(conn) {
        PGresult* result = PQexec(conn_, sql);
        const bool started = PQresultStatus(result) == PGRES_COPY_IN;
        std::string message = started ? std::string() : PQresultErrorMessage(result);
        PQclear(result);
        if (!started) throw Error("record the history: " + message);
        binary_copy::header(pending_);
    }
    ~CopyIn() {
        if (state_ == State::Stored) return;
        if (state_ == State::Open) PQputCopyEnd(conn_, "the recording was given up");
        while (PGresult* result = PQgetResult(conn_)) PQclear(result);
    }
    CopyIn(const CopyIn&) = delete;
    CopyIn& operator=(const CopyIn&) = delete;

    // Starts a row of `fields` fields, each added by the calls below.
    void row(std::uint16_t fields) { binary_copy::row(pending_, fields); }
    void text(std::string_view value) { binary_copy::bytes(pending_, value); }
    void int8(std::int64_t value) { binary_copy::int8(pending_, value); }
    // A uuid as its 16 bytes.
    void uuid(const std::string& bytes) { text(bytes); }

    // No more rows: the trailer, a row of -1 fields, then the copy's end once all is sent.
    void end() {
        binary_copy::trailer(pending_);
        ending_ = true;
        pump();
    }

    // Sends what was added in pieces, as far as the connection takes them without waiting.
    void pump() {
        while (state_ == State::Open && (pending_.size() > sent_ || ending_)) {
            const int flushed = PQflush(conn_);
            if (flushed < 0) fail();
            if (flushed > 0) return;
            if (pending_.size() > sent_) {
                const std::size_t piece = std::min(PIECE_BYTES, pending_.size() - sent_);
                if (PQputCopyData(conn_, pending_.data() + sent_, static_cast<int>(piece)) != 1) fail();
                sent_ += piece;
                if (sent_ == pending_.size()) {
                    pending_.clear();
                    sent_ = 0;
                }
            } else {
                if (PQputCopyEnd(conn_, nullptr) != 1) fail();
                state_ = State::Ended;
            }
        }
        if (state_ == State::Ended && PQflush(conn_) < 0) fail();
    }

    // Whether the server has stored the rows of an ended copy, asked without waiting; throws what
    // failed.
    bool stored() {
        pump();
        if (state_ == State::Stored) return true;
        if (state_ != State::Ended || PQflush(conn_) != 0) return false;
        if (PQconsumeInput(conn_) != 1) fail();
        if (PQisBusy(conn_)) return false;
        collect();
        return true;
    }

    // Ends the copy and waits until its rows are stored; throws what failed.
    void finish() {
        if (!ending_) end();
        while (state_ == State::Open) {
            pollfd socket{PQsocket(conn_), POLLOUT | POLLIN, 0};
            if (::poll(&socket, 1, -1) < 0 && errno != EINTR) fail();
            // An answer waiting is read in, so the server is never stuck sending it.
            if ((socket.revents & POLLIN) != 0 && PQconsumeInput(conn_) != 1) fail();
            pump();
        }
        if (state_ == State::Ended) collect();
    }

private:
    enum class State { Open, Ended, Stored };

    // Each piece well below the size after which the pool closes a connection rather than keep
    // its swollen send buffer.
    static constexpr std::size_t PIECE_BYTES = 64 * 1024;

    // The copy's answer (PQgetResult sends what is left and waits for it).
    void collect() {
        std::string failure;
        while (PGresult* result = PQgetResult(conn_)) {
            if (failure.empty() && PQresultStatus(result) != PGRES_COMMAND_OK)
                failure = PQresultErrorMessage(result);
            PQclear(result);
        }
        state_ = State::Stored;
        if (!failure.empty()) throw Error("record the history: " + failure);
    }

    [[noreturn]] void fail() { throw Error(std::string("record the history: ") + PQerrorMessage(conn_)); }

    PGconn* conn_;
    std::string pending_;
    std::size_t sent_ = 0;
    bool ending_ = false;
    State state_ = State::Open;
};

// The connection in nonblocking mode while it lives, so that a copy's data goes out while the
// caller works instead of waiting for the server to take it; back in blocking mode once nothing
// is left to send, as every other user of the connection expects.
class NonBlocking {
public:
    explicit NonBlocking(PGconn* conn) : conn_(conn) {
        if (PQsetnonblocking(conn_, 1) != 0)
            throw Error(std::string("record the history: ") + PQerrorMessage(conn_));
    }
    ~NonBlocking() {
        // The copies were stored or given up before this, their answers read: only a connection
        // already lost has anything left to send, and the switch back then fails as it does.
        while (PQflush(conn_) == 1) {
            pollfd socket{PQsocket(conn_), POLLOUT, 0};
            if (::poll(&socket, 1, 1000) <= 0) break;
        }
        PQsetnonblocking(conn_, 0);
    }
    NonBlocking(const NonBlocking&) = delete;
    NonBlocking& operator=(const NonBlocking&) = delete;

private:
    PGconn* conn_;
};

// A uuid's 16 bytes from its text form.
std::string uuid_bytes(std::string_view text) {
    std::optional<std::string> bytes = binary_copy::uuid_bytes(text);
    if (!bytes) throw Error("record the history: no project id: " + std::string(text));
    return std::move(*bytes);
}

// One commit of a recording, as read.
struct Walked {
    git_oid id{};
    CommitRecord record;
};

// The rows of the commits being recorded, one copy at a time on the connection: the commits'
// first, all known before their trees are compared, then their paths' while the comparisons go
// on, so that the server stores the rows of both while the trees are read; the few deletions last.
class Rows {
public:
    Rows(db::Connection& connection, const std::string& project_id)
        : conn_(connection.raw()), nonblocking_(conn_), project_(uuid_bytes(project_id)) {}

    // The commits' rows, numbered from `first_seq` on.
    void commits(const std::vector<Walked>& commits, std::int64_t first_seq) {
        commits_ = std::make_unique<CopyIn>(
            conn_,
            "copy history_commits (project_id, seq, sha, author, email, message, committed_at) "
            "from stdin (format binary)");
        std::int64_t seq = first_seq;
        for (const Walked& commit : commits) {
            const CommitRecord& record = commit.record;
            CopyIn& out = *commits_;
            out.row(7);
            out.uuid(project_);
            out.int8(seq++);
            out.text(git::to_hex(commit.id));
            out.text(record.author);
            out.text(record.email);
            out.text(record.summary);
            out.int8(record.time);
        }
        commits_->end();
    }

    // The paths of the commit numbered `seq`.
    void paths(std::int64_t seq, const Changed& changed) {
        for (const std::string& path : changed.paths) path_rows_.emplace_back(path, seq);
        for (const std::string& path : changed.deleted) deleted_.emplace_back(path, seq);
        // Asked now and then only: each question is a system call.
        if (++unpumped_ < PUMP_EVERY) return;
        unpumped_ = 0;
        if (commits_ && commits_->stored()) {
            commits_.reset();
            paths_ = std::make_unique<CopyIn>(conn_, PATHS_SQL);
        }
        if (paths_) {
            put_paths();
            paths_->pump();
        } else if (commits_) {
            commits_->pump();
        }
    }

    // Stores every row added.
    void finish() {
        if (commits_) {
            commits_->finish();
            commits_.reset();
        }
        if (!paths_ && !path_rows_.empty()) paths_ = std::make_unique<CopyIn>(conn_, PATHS_SQL);
        if (paths_) {
            put_paths();
            paths_->finish();
            paths_.reset();
        }
        if (deleted_.empty()) return;
        // In the order of the table's key, so that each row goes in beside the one before it.
        std::sort(deleted_.begin(), deleted_.end());
        CopyIn copy(conn_, "copy history_deletions (project_id, rel_path, seq) from stdin (format binary)");
        for (const auto& [path, seq] : deleted_) put_path(copy, path, seq);
        copy.finish();
    }

private:
    using PathRows = std::vector<std::pair<std::string, std::int64_t>>;
    static constexpr const char* PATHS_SQL =
        "copy history_paths (project_id, rel_path, seq) from stdin (format binary)";
    static constexpr int PUMP_EVERY = 128;

    void put_path(CopyIn& copy, const std::string& path, std::int64_t seq) {
        copy.row(3);
        copy.uuid(project_);
        copy.text(path);
        copy.int8(seq);
    }

    void put_paths() {
        for (const auto& [path, seq] : path_rows_) put_path(*paths_, path, seq);
        path_rows_.clear();
    }

    PGconn* conn_;
    // Declared before the copies, so that it outlives them.
    NonBlocking nonblocking_;
    const std::string project_;
    std::unique_ptr<CopyIn> commits_;
    std::unique_ptr<CopyIn> paths_;
    PathRows path_rows_;  // not yet in a copy
    PathRows deleted_;
    int unpumped_ = 0;
};

// Whether the mark names a commit HEAD descends from (or HEAD itself), so that only the commits
// between the two are missing.
bool extends(git_repository& repo, const git_oid& head, const std::string& mark, git_oid& mark_id) {
    if (mark.size() != GIT_OID_HEXSZ || git_oid_fromstr(&mark_id, mark.c_str()) != 0) return false;
    return git_graph_descendant_of(&repo, &head, &mark_id) == 1;
}

// The commits from `head` back to `stop` (none: to the first commit) along first parents, newest
// first, each read once; none when a merge is among them, whose other parents bring in commits
// only a walk of the graph finds.
std::optional<std::vector<Walked>> first_parents(const ObjectReader& reader, git_repository& repo,
                                                 const git_oid& head, const git_oid* stop) {
    std::vector<Walked> chain;
    git_oid cursor = head;
    while (true) {
        Walked& commit = chain.emplace_back();
        commit.id = cursor;
        read_commit(reader, repo, cursor, commit.record);
        const std::size_t parents = commit.record.parents.size();
        if (parents > 1) return std::nullopt;
        if (parents == 0) return chain;
        cursor = commit.record.parents.front();
        if (stop != nullptr && git_oid_equal(&cursor, stop)) return chain;
    }
}

// The trees of the commits recorded so far, for their children's comparisons: a child comes after
// its parents in a recording, but the first commit past the mark has its parent outside it.
class ParentTrees {
public:
    explicit ParentTrees(const ObjectReader& reader) : reader_(reader) {}

    // The tree of the first parent of `record`, or none for a first commit.
    const git_oid* of(const CommitRecord& record) {
        if (record.parents.empty()) return nullptr;
        const git_oid& parent = record.parents.front();
        auto found = trees_.find(parent);
        if (found == trees_.end()) {
            CommitLinks links;
            read_links(reader_, parent, links);
            found = trees_.emplace(parent, links.tree).first;
        }
        return &found->second;
    }

    void add(const git_oid& id, const git_oid& tree) { trees_.emplace(id, tree); }

private:
    struct Hash {
        std::size_t operator()(const git_oid& id) const {
            std::size_t out;
            std::memcpy(&out, id.id, sizeof out);
            return out;
        }
    };
    struct Equal {
        bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_equal(&a, &b) != 0; }
    };
    const ObjectReader& reader_;
    std::unordered_map<git_oid, git_oid, Hash, Equal> trees_;
};

void record_up_to(db::Connection& connection, const std::string& project_id, git_repository& repo,
                  const git_oid& head) {
    const std::string head_hex = git::to_hex(head);
    connection.exec(R"(insert into history_marks (project_id, head_sha, next_seq, merges)
                       values ($1, '', 0, false) on conflict (project_id) do nothing)",
                    {db::param(project_id)});
    db::Result mark = connection.exec(
        R"(select head_sha, next_seq, merges from history_marks where project_id = $1 for update)",
        {db::param(project_id)});
    if (mark.text(0, 0) == head_hex) return;
    std::int64_t next_seq = mark.int64(0, 1);
    bool merges = mark.boolean(0, 2);

    git_oid mark_id;
    const bool extended = extends(repo, head, mark.text(0, 0), mark_id);
    if (!extended) {
        connection.exec("delete from history_paths where project_id = $1", {db::param(project_id)});
        connection.exec("delete from history_deletions where project_id = $1", {db::param(project_id)});
        connection.exec("delete from history_commits where project_id = $1", {db::param(project_id)});
        next_seq = 0;
        merges = false;
    }
    const ObjectReader reader(repo);
    // Parents before children, so the numbers follow the history.
    std::vector<Walked> commits;
    std::optional<std::vector<Walked>> chain =
        first_parents(reader, repo, head, extended ? &mark_id : nullptr);
    const bool along_chain = chain.has_value();
    if (chain) {
        commits.assign(std::make_move_iterator(chain->rbegin()), std::make_move_iterator(chain->rend()));
        chain.reset();
    } else {
        git_revwalk* raw = nullptr;
        git::check(git_revwalk_new(&raw, &repo));
        git::Revwalk walker(raw);
        git::check(git_revwalk_sorting(walker.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_REVERSE));
        git::check(git_revwalk_push(walker.get(), &head));
        if (extended) git::check(git_revwalk_hide(walker.get(), &mark_id));
        git_oid id;
        int code = 0;
        while ((code = git_revwalk_next(&id, walker.get())) == 0) {
            Walked& commit = commits.emplace_back();
            commit.id = id;
            read_commit(reader, repo, id, commit.record);
            merges = merges || commit.record.parents.size() > 1;
        }
        if (code != GIT_ITEROVER) git::check(code);
    }
    Rows rows(connection, project_id);
    rows.commits(commits, next_seq);
    Trees trees(reader);
    ParentTrees parent_trees(reader);
    const Walked* previous = nullptr;
    for (const Walked& commit : commits) {
        // Along a chain each commit's parent is the one compared before it (the first's, the mark).
        const git_oid* parent_tree =
            along_chain && previous != nullptr ? &previous->record.tree : parent_trees.of(commit.record);
        rows.paths(next_seq++, changes_of(trees, commit.record, parent_tree));
        if (!along_chain) parent_trees.add(commit.id, commit.record.tree);
        previous = &commit;
    }
    rows.finish();
    connection.exec(
        R"(update history_marks set head_sha = $2, next_seq = $3, merges = $4 where project_id = $1)",
        {db::param(project_id), db::param(head_hex), db::param(next_seq), db::param(merges)});
}

// What the rows hold of one question, with the mark they were read at; one statement, so the rows
// and the mark are of one moment. No mark when the project has none yet.
template <class Row>
struct Answer {
    std::optional<std::string> mark;
    bool merges = false;
    std::vector<Row> rows;
};

// The answer of a statement whose columns 0 and 1 are the mark's head and merges, and whose column 2
// is a commit's sha, null on the one row of a mark with nothing joined; `row_of` (sha, row) makes the
// rest of a row.
template <class Row, class RowOf>
Answer<Row> answer_of(const db::Result& result, RowOf&& row_of) {
    Answer<Row> answer;
    if (result.rows() == 0) return answer;
    answer.mark = result.text(0, 0);
    answer.merges = result.boolean(0, 1);
    for (int row = 0; row < result.rows(); ++row) {
        std::optional<std::string> sha = result.get(row, 2);
        if (!sha) continue;
        answer.rows.push_back(row_of(std::move(*sha), row));
    }
    return answer;
}

// The commits touching `path`, newest recorded first, at most `limit` of them (none: all).
Answer<HistoryRow> read_rows(db::Connection& connection, const std::string& project_id,
                             const std::string& path, std::optional<std::int64_t> limit) {
    // The paths below a folder are those between "folder/" and "folder0" ("0" follows "/") in the
    // byte order the column sorts by, a range of its index.
    static constexpr std::string_view SQL = R"(
        select m.head_sha, m.merges, c.sha, c.author, c.email, c.message, c.committed_at
        from history_marks m
        left join lateral (
            select c.* from history_commits c
            where c.project_id = m.project_id and c.seq in (
                select seq from history_paths where project_id = $1 and rel_path = $2
                union
                select seq from history_paths
                where project_id = $1 and rel_path > $3 and rel_path < $4)
            order by c.seq desc
            limit $5) c on true
        where m.project_id = $1
        order by c.seq desc)";
    db::Result result =
        connection.exec(SQL, {db::param(project_id), db::param(path), db::param(path + "/"),
                              db::param(path + "0"), limit ? db::param(*limit) : db::Param()});
    return answer_of<HistoryRow>(result, [&](std::string sha, int row) {
        return HistoryRow{std::move(sha), result.text(row, 3), result.text(row, 4), result.text(row, 5),
                          result.int64(row, 6)};
    });
}

// Every recorded deletion of a document, newest recorded commit first and by path within one.
Answer<DeletionRow> read_deletions(db::Connection& connection, const std::string& project_id) {
    static constexpr std::string_view SQL = R"(
        select m.head_sha, m.merges, c.sha, d.rel_path
        from history_marks m
        left join history_deletions d on d.project_id = m.project_id
        left join history_commits c on c.project_id = d.project_id and c.seq = d.seq
        where m.project_id = $1
        order by d.seq desc, d.rel_path)";
    db::Result result = connection.exec(SQL, {db::param(project_id)});
    return answer_of<DeletionRow>(result, [&](std::string sha, int row) {
        return DeletionRow{std::move(sha), result.text(row, 3)};
    });
}

// The rows in the order of a walk from the mark, rows of one commit in the order they came: the
// order of their numbers is that walk's only while the history has no merge, whose side branches
// interleave by commit time.
template <class Row>
std::vector<Row> in_walk_order(git_repository& repo, const std::string& mark, std::vector<Row> rows) {
    std::unordered_map<std::string, std::size_t> position;
    for (const Row& row : rows) position.emplace(row.sha, 0);
    std::size_t unplaced = position.size();
    git_oid mark_id;
    git::check(git_oid_fromstr(&mark_id, mark.c_str()));
    git_revwalk* raw = nullptr;
    git::check(git_revwalk_new(&raw, &repo));
    git::Revwalk walker(raw);
    git::check(git_revwalk_sorting(walker.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME));
    git::check(git_revwalk_push(walker.get(), &mark_id));
    git_oid id;
    int code = 0;
    std::size_t step = 0;
    while (unplaced > 0 && (code = git_revwalk_next(&id, walker.get())) == 0) {
        ++step;
        auto found = position.find(git::to_hex(id));
        if (found == position.end()) continue;
        found->second = step;
        --unplaced;
    }
    if (code != 0 && code != GIT_ITEROVER) git::check(code);
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const Row& a, const Row& b) { return position.at(a.sha) < position.at(b.sha); });
    return rows;
}

// The rows `read` (connection, whether every row is wanted) gives once the project's rows reach
// HEAD, in the order of a walk from HEAD. Empty for a repository without HEAD. A read that may
// leave rows out (`limited`) is read whole where the history has merges, as its newest numbers
// need not be the walk's first rows there.
template <class Row, class Read>
std::vector<Row> read_at_head(const db::Pool& pool, const std::string& project_id, git_repository& repo,
                              bool limited, Read read) {
    std::optional<git_oid> head = head_of(repo);
    if (!head) return {};
    db::Lease connection = pool.acquire();
    Answer<Row> answer = read(*connection, false);
    // The usual case: the watcher recorded every commit as it made it.
    if (answer.mark != git::to_hex(*head)) {
        db::transaction(*connection,
                        [&](db::Connection& held) { record_up_to(held, project_id, repo, *head); });
        answer = read(*connection, false);
    }
    if (!answer.merges) return std::move(answer.rows);
    if (limited) answer = read(*connection, true);
    if (answer.rows.size() < 2) return std::move(answer.rows);
    return in_walk_order(repo, *answer.mark, std::move(answer.rows));
}

// How many commits past the mark the watcher records itself.
constexpr int SHORT_WAY = 16;

// Whether `mark` is reached from `head` within SHORT_WAY first parents, none of them a merge.
bool short_way_to(git_repository& repo, const git_oid& head, const std::string& mark) {
    git_oid cursor = head;
    for (int step = 0; step < SHORT_WAY; ++step) {
        git::Commit commit = git::lookup_commit(repo, cursor);
        if (git_commit_parentcount(commit.get()) != 1) return false;
        cursor = *git_commit_parent_id(commit.get(), 0);
        if (git::to_hex(cursor) == mark) return true;
    }
    return false;
}

}  // namespace

void record_history(db::Connection& connection, const std::string& project_id, git_repository& repo) {
    std::optional<git_oid> head = head_of(repo);
    if (!head) return;
    record_up_to(connection, project_id, repo, *head);
}

void record_history_beside(db::Connection& connection, const std::string& project_id, git_repository& repo) {
    // The usual case, one commit on top of the recorded ones, in one round trip: the mark moves
    // only while it still names the commit's parent, and the commit's rows go in with it. The
    // statement also gives the mark as it stood, for the other cases.
    static constexpr std::string_view NEXT_SQL = R"(
        with mark as (
            update history_marks set head_sha = $2, next_seq = next_seq + 1
            where project_id = $1 and head_sha = $3
            returning next_seq - 1 as seq),
        commit_row as (
            insert into history_commits (project_id, seq, sha, author, email, message, committed_at)
            select $1, seq, $2, $4, $5, $6, $7 from mark
            returning seq),
        path_rows as (
            insert into history_paths (project_id, rel_path, seq)
            select $1, path, seq from commit_row, unnest($8::text[]) as path),
        deletion_rows as (
            insert into history_deletions (project_id, rel_path, seq)
            select $1, path, seq from commit_row, unnest($9::text[]) as path)
        select (select seq from mark), (select head_sha from history_marks where project_id = $1))";
    std::optional<git_oid> head;
    CommitRecord record;
    std::optional<Changed> next;
    std::string parent;
    try {
        head = head_of(repo);
        if (!head) return;
        const ObjectReader reader(repo);
        read_commit(reader, repo, *head, record);
        // A merge brings in its other parents' commits too, which only a walk finds.
        if (record.parents.size() == 1) {
            parent = git::to_hex(record.parents.front());
            Trees trees(reader);
            ParentTrees parent_trees(reader);
            next = changes_of(trees, record, parent_trees.of(record));
        }
    } catch (const std::exception& e) {
        log::warn(TARGET, "record the history of {}: {}", project_id, full_message(e));
        return;
    }
    try {
        std::optional<std::string> mark;
        if (next) {
            std::vector<std::string> paths(next->paths.begin(), next->paths.end());
            std::vector<std::string> deleted(next->deleted.begin(), next->deleted.end());
            std::vector<db::Result> results = connection.exec_pipeline(
                {{"savepoint history_rows", {}},
                 {std::string(NEXT_SQL),
                  {db::param(project_id), db::param(git::to_hex(*head)), db::param(parent),
                   db::param(record.author), db::param(record.email), db::param(record.summary),
                   db::param(record.time), db::text_array_param(paths), db::text_array_param(deleted)}},
                 {"release savepoint history_rows", {}}});
            if (results[1].get(0, 0)) return;
            mark = results[1].get(0, 1);
        }
        // A few commits past the mark (made outside, or left unrecorded by a killed run) are
        // recorded here; a longer way (a run of commits published at once, a merge, no mark yet,
        // history rewritten) is left to the next reader, so that the commit path never pays for a
        // walk that grows with the history.
        if (!mark || !short_way_to(repo, *head, *mark)) return;
        connection.exec("savepoint history_rows");
        record_history(connection, project_id, repo);
        connection.exec("release savepoint history_rows");
    } catch (const std::exception& e) {
        connection.exec("rollback to savepoint history_rows");
        log::warn(TARGET, "record the history of {}: {}", project_id, full_message(e));
    }
}

bool history_rows_answer(std::string_view path) {
    if (path.empty() || !unicode::is_valid_utf8(path)) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t end = path.find('/', start);
        std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

bool listed_deletion(std::string_view path) {
    return unicode::is_valid_utf8(path) && path.ends_with(".md") && !path.starts_with(".pelko/");
}

std::vector<HistoryRow> history_rows(const db::Pool& pool, const std::string& project_id,
                                     git_repository& repo, const std::string& path) {
    return read_at_head<HistoryRow>(pool, project_id, repo, false, [&](db::Connection& connection, bool) {
        return read_rows(connection, project_id, path, std::nullopt);
    });
}

std::optional<HistoryRow> last_history_row(const db::Pool& pool, const std::string& project_id,
                                           git_repository& repo, const std::string& path) {
    std::vector<HistoryRow> rows =
        read_at_head<HistoryRow>(pool, project_id, repo, true, [&](db::Connection& connection, bool whole) {
            return read_rows(connection, project_id, path,
                             whole ? std::nullopt : std::optional<std::int64_t>(1));
        });
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::vector<DeletionRow> deletion_rows(const db::Pool& pool, const std::string& project_id,
                                       git_repository& repo) {
    return read_at_head<DeletionRow>(pool, project_id, repo, false, [&](db::Connection& connection, bool) {
        return read_deletions(connection, project_id);
    });
}

}  // namespace pelko::watcher
