/*
 * Keeps one files row per project and path, holding plain, offloaded or local-only content, and
 * reads those rows back. The kinds share the row through upserts keyed by project and path, so
 * writing one kind resets the markers of the others. Single writes lease a connection or use the
 * one the caller holds. Batches gather in FileRows and leave either as one multi-row statement or
 * as binary COPY data for the caller to send. The commit observers sit in one process-wide list,
 * filled at start-up and called in order after a commit.
 */
#include "index/watcher.hpp"

#include <algorithm>

#include "core/record_row.hpp"
#include "index/binary_copy.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"

namespace pelko::watcher {

namespace {

// Filled once at start-up, before any other thread runs, and only read afterwards.
std::vector<CommitObserver>& observers() {
    // Built on the first call, so registration works however early in start-up it comes; every
    // caller gets a reference to this same vector.
    static std::vector<CommitObserver> registered;
    return registered;
}

// Called after the offloaded and local-only upserts, on their connection and with the id they
// returned; upsert_file leaves the pages row alone. A file without a pages row matches nothing,
// which is no error.
void delete_page_of(db::Connection& connection, const std::string& file_id) {
    static constexpr std::string_view SQL = R"(delete from pages where file_id = $1)";
    connection.exec(SQL, {db::param(file_id)});
}

}  // namespace

std::string upsert_file(const db::Pool& pool, const std::string& project_id, const std::string& rel_path,
                        const std::string& content_hash, const std::string& last_commit) {
    db::Lease connection = pool.acquire();
    return upsert_file(*connection, project_id, rel_path, content_hash, last_commit);
}

std::string upsert_file(db::Connection& connection, const std::string& project_id,
                        const std::string& rel_path, const std::string& content_hash,
                        const std::string& last_commit) {
    // Because the conflict updates instead of doing nothing, `returning id` answers with exactly
    // one row for new and existing files alike, and the read of row 0 below relies on that.
    // synced_commit is not in the list, so an existing row keeps it.
    static constexpr std::string_view SQL =
        R"(insert into files (project_id, rel_path, content_hash, last_commit) values ($1, $2, $3, $4) on conflict (project_id, rel_path) do update set content_hash = excluded.content_hash, last_commit = excluded.last_commit, local_only = false, local_only_reason = null, blob_sha256 = null, blob_uploaded = false, updated_at = now() returning id)";
    db::Result result = connection.exec(
        SQL, {db::param(project_id), db::param(rel_path), db::param(content_hash), db::param(last_commit)});
    return result.text(0, 0);
}

// The five vectors run in parallel: one index is one row, so each call must append to all of them.
// An empty `commit` marks the row as taking the commit named when the batch is written.
void FileRows::add(std::string rel_path, std::string content_hash, std::optional<std::string> blob_sha256,
                   Uploaded uploaded, std::string commit) {
    commits_.push_back(std::move(commit));
    paths_.push_back(std::move(rel_path));
    hashes_.push_back(std::move(content_hash));
    blobs_.push_back(std::move(blob_sha256));
    // Kept as PostgreSQL's text for a boolean, since the values travel as a text array that the
    // statement casts to boolean[].
    uploaded_.push_back(uploaded == Uploaded::Yes ? "t" : "f");
}

namespace {

// A row of a commit the remote holds (`$7`) is written synced; any other keeps what its row held.
// A new row takes its id from `$8`, time-ordered ids, so that a batch lands at the end of the ids'
// index (an existing row keeps its own).
constexpr std::string_view FILE_ROWS_INSERT =
    "insert into files (id, project_id, rel_path, content_hash, last_commit, blob_sha256, blob_uploaded, "
    "synced_commit) select id, $1::uuid, rel_path, content_hash, last_commit, blob_sha256, blob_uploaded, "
    "case when $7 then last_commit end from unnest($2::text[], $3::text[], $4::text[], $5::text[], "
    "$6::boolean[], $8::uuid[]) as committed (rel_path, content_hash, last_commit, blob_sha256, "
    "blob_uploaded, id) ";
// The coalesce keeps the old synced_commit when the new row brings none. A row with last_commit
// and synced_commit both a1, rewritten by a local commit b2, ends with last_commit b2 and
// synced_commit a1; with `$7` true both become b2. PostgreSQL refuses to update one row twice in a
// statement, so a path may be gathered only once per batch.
constexpr std::string_view FILE_ROWS_UPDATE =
    "on conflict (project_id, rel_path) do update set content_hash = excluded.content_hash, last_commit = "
    "excluded.last_commit, local_only = false, local_only_reason = null, blob_sha256 = excluded.blob_sha256, "
    "blob_uploaded = excluded.blob_uploaded, synced_commit = coalesce(excluded.synced_commit, "
    "files.synced_commit), updated_at = now() ";
constexpr std::string_view FILE_ROWS_RETURNING = "returning rel_path, id";

// Both texts take the same eight parameters in the same order, which is what lets upsert()
// exchange one for the other. They are built once and handed out by reference.
const std::string& file_rows_sql(FileRows::Existing existing) {
    static const std::string UPSERT =
        std::string(FILE_ROWS_INSERT) + std::string(FILE_ROWS_UPDATE) + std::string(FILE_ROWS_RETURNING);
    static const std::string INSERT(FILE_ROWS_INSERT);
    return existing == FileRows::Existing::None ? INSERT : UPSERT;
}

}  // namespace

// Only the text changes: the parameters, ids included, stay as statement() bound them, so the
// retry works although the FileRows has already forgotten its rows.
void FileRows::upsert(db::Statement& statement) { statement.sql = file_rows_sql(Existing::May); }

db::Statement FileRows::statement(const std::string& project_id, const std::string& commit,
                                  Existing existing) {
    // Rows that came with a commit of their own keep it; the rest take the batch's, so that the
    // array sent as `$4` has no empty entry unless `commit` itself is empty.
    for (std::string& own : commits_) {
        if (own.empty()) own = commit;
    }
    // The order here is that of `$1` to `$8`. The arrays must be equally long, because unnest
    // fills a shorter one up with nulls; hence one new id per path, even for paths whose existing
    // row will keep its own.
    db::Statement statement{
        file_rows_sql(existing),
        {db::param(project_id), db::text_array_param(paths_), db::text_array_param(hashes_),
         db::text_array_param(commits_), db::text_array_param(blobs_), db::text_array_param(uploaded_),
         db::param(at_remote_ == AtRemote::Yes),
         db::text_array_param(uuid::time_ordered_v7s(paths_.size()))}};
    // The values are in the statement by now, so the object can gather the next batch. at_remote_
    // stays as constructed.
    paths_.clear();
    hashes_.clear();
    blobs_.clear();
    uploaded_.clear();
    commits_.clear();
    return statement;
}

// Names the one constraint on project and path, so that a unique violation of another key is not
// mistaken for a path already taken.
bool FileRows::path_taken(const std::exception& failure) {
    return db::violates(failure, "files_project_id_rel_path_key");
}

void FileRows::add_ids(const db::Result& rows, std::unordered_map<std::string, std::string>& ids) {
    // Grown by at least half at a time: making room for just one more batch would move every id
    // gathered so far once per batch.
    const std::size_t needed = ids.size() + static_cast<std::size_t>(rows.rows());
    // With 3000 ids held and 1000 arriving, needed is 4000 and the reserve is max(4000, 4500) =
    // 4500. With 1000 held and 1000 arriving it is max(2000, 1500) = 2000, so the batch at hand
    // fits in either case.
    if (static_cast<float>(needed) > static_cast<float>(ids.bucket_count()) * ids.max_load_factor())
        ids.reserve(std::max(needed, ids.size() + ids.size() / 2));
    // Columns 0 and 1 are the path and the id, as the returning clause orders them. emplace leaves
    // an id already gathered for a path untouched.
    for (int row = 0; row < rows.rows(); ++row) ids.emplace(rows.text(row, 0), rows.text(row, 1));
}

namespace {

// Must equal the number of columns that COPY names. copy_lines writes one field for each of them,
// nulls included, in that same order.
constexpr std::uint16_t FILE_ROW_FIELDS = 8;

// The sixteen bytes of a UUID in its text form.
std::string uuid_bytes(std::string_view text) {
    std::optional<std::string> bytes = binary_copy::uuid_bytes(text);
    if (!bytes) throw Error("not a UUID: " + std::string(text));
    return std::move(*bytes);
}

}  // namespace

// Only appends to `lines` and sends nothing, so the ids it hands out name stored rows only once
// the caller's copy has succeeded. They are made here because COPY returns no rows to read them
// from.
void FileRows::copy_lines(const std::string& project_id, const std::string& commit, std::string& lines,
                          std::unordered_map<std::string, std::string>& ids) {
    // In PostgreSQL's binary format, where the text format has the server look for escapes in
    // every value and read each UUID from its digits, which is most of what storing a narrow row
    // costs it.
    if (!copy_begun_) {
        // Written once per object, even when the first batch is empty. No method resets the flag,
        // so one FileRows feeds one copy, over as many batches as needed.
        binary_copy::header(lines);
        copy_begun_ = true;
    }
    // Converted once, outside the loop, as every row of the batch carries the same project.
    const std::string project = uuid_bytes(project_id);
    std::vector<std::string> made = uuid::time_ordered_v7s(paths_.size());
    for (std::size_t at = 0; at < paths_.size(); ++at) {
        binary_copy::row(lines, FILE_ROW_FIELDS);
        if (!binary_copy::uuid(lines, made[at])) throw Error("not a UUID: " + made[at]);
        binary_copy::bytes(lines, project);
        binary_copy::bytes(lines, paths_[at]);
        binary_copy::bytes(lines, hashes_[at]);
        // The same fallback as in statement(), here without changing commits_.
        const std::string& own_commit = commits_[at].empty() ? commit : commits_[at];
        binary_copy::bytes(lines, own_commit);
        if (blobs_[at]) {
            binary_copy::bytes(lines, *blobs_[at]);
        } else {
            binary_copy::null(lines);
        }
        binary_copy::boolean(lines, uploaded_[at] == "t");
        // The binary counterpart of the `case when $7` in the insert: the row is synced at its own
        // commit, or the field is null.
        if (at_remote_ == AtRemote::Yes) {
            binary_copy::bytes(lines, own_commit);
        } else {
            binary_copy::null(lines);
        }
        // Must come last in the loop, since it moves the path and the id out after both have been
        // written to `lines`.
        ids.emplace(std::move(paths_[at]), std::move(made[at]));
    }
    // Nothing stays here for a second attempt: when the copy fails on a taken path, the caller has
    // to gather the rows again to send them as upserts.
    paths_.clear();
    hashes_.clear();
    blobs_.clear();
    uploaded_.clear();
    commits_.clear();
}

// Expects that copy_lines has run at least once on the same `lines`, for otherwise the trailer
// would stand without a header.
void FileRows::end_copy(std::string& lines) { binary_copy::trailer(lines); }

std::unordered_map<std::string, std::string> FileRows::write(db::Connection& connection,
                                                             const std::string& project_id,
                                                             const std::string& commit) {
    std::unordered_map<std::string, std::string> ids;
    // An empty batch sends no statement and gives an empty map.
    if (paths_.empty()) return ids;
    const db::Statement sent = statement(project_id, commit);
    add_ids(connection.exec(sent.sql, sent.params), ids);
    return ids;
}

namespace {

// The row of an offloaded file, its bytes known to be in the object store or not yet.
void upsert_offloaded(const db::Pool& pool, const std::string& project_id, const std::string& rel_path,
                      const std::string& sha256, const std::string& last_commit, bool uploaded) {
    // `$3` is bound twice: for an offloaded file the content hash and the blob's sha256 are the
    // same value.
    static constexpr std::string_view SQL =
        R"(insert into files (project_id, rel_path, content_hash, last_commit, blob_sha256, blob_uploaded) values ($1, $2, $3, $4, $3, $5) on conflict (project_id, rel_path) do update set content_hash = excluded.content_hash, last_commit = excluded.last_commit, local_only = false, local_only_reason = null, blob_sha256 = excluded.blob_sha256, blob_uploaded = excluded.blob_uploaded, updated_at = now() returning id)";
    db::Lease connection = pool.acquire();
    db::Result result = connection->exec(SQL, {db::param(project_id), db::param(rel_path), db::param(sha256),
                                               db::param(last_commit), db::param(uploaded)});
    delete_page_of(*connection, result.text(0, 0));
}

}  // namespace

IndexedFile upsert_blob_file(const db::Pool& pool, const std::string& project_id, const std::string& rel_path,
                             const std::string& sha256, const std::string& last_commit) {
    // The false also overwrites a true in an existing row, so the file counts as not uploaded
    // again after each call.
    upsert_offloaded(pool, project_id, rel_path, sha256, last_commit, false);
    // Put together from the arguments and not read back, so it has to agree with what the upsert
    // writes.
    return IndexedFile{project_id, rel_path, sha256, last_commit, false, sha256, false};
}

void index_pointer_at(const db::Pool& pool, const std::string& project_id, const std::string& rel_path,
                      const std::string& sha256, const std::string& commit) {
    upsert_offloaded(pool, project_id, rel_path, sha256, commit, true);
}

IndexedFile upsert_local_only(const db::Pool& pool, const std::string& project_id,
                              const std::string& rel_path, const std::string& content_hash,
                              const std::string& reason) {
    // last_commit becomes null because no commit holds this content, and the blob markers go for
    // the same reason as in upsert_file. The reason is stored in the row only; the IndexedFile
    // returned has no field for it.
    static constexpr std::string_view SQL =
        R"(insert into files (project_id, rel_path, content_hash, last_commit, local_only, local_only_reason) values ($1, $2, $3, null, true, $4) on conflict (project_id, rel_path) do update set content_hash = excluded.content_hash, last_commit = null, local_only = true, local_only_reason = excluded.local_only_reason, blob_sha256 = null, blob_uploaded = false, updated_at = now() returning id)";
    db::Lease connection = pool.acquire();
    db::Result result = connection->exec(
        SQL, {db::param(project_id), db::param(rel_path), db::param(content_hash), db::param(reason)});
    delete_page_of(*connection, result.text(0, 0));
    return IndexedFile{project_id, rel_path, content_hash, std::nullopt, true, std::nullopt, false};
}

std::optional<std::string> get_file_id(const db::Pool& pool, const std::string& project_id,
                                       const std::string& rel_path) {
    static constexpr std::string_view SQL = R"(select id from files where project_id = $1 and rel_path = $2)";
    db::Lease connection = pool.acquire();
    db::Result result = connection->exec(SQL, {db::param(project_id), db::param(rel_path)});
    if (result.rows() == 0) return std::nullopt;
    return result.text(0, 0);
}

std::optional<IndexedFile> get_indexed_file(const db::Pool& pool, const std::string& project_id,
                                            const std::string& rel_path) {
    // Selects the seven columns that IndexedFile::FIELDS names; a field added there needs its
    // column in each of the three selects that read an IndexedFile.
    static constexpr std::string_view SQL =
        R"(select project_id, rel_path, content_hash, last_commit, local_only, blob_sha256, blob_uploaded from files where project_id = $1 and rel_path = $2)";
    db::Lease connection = pool.acquire();
    db::Result result = connection->exec(SQL, {db::param(project_id), db::param(rel_path)});
    if (result.rows() == 0) return std::nullopt;
    return record::read_row<IndexedFile>(result, 0);
}

std::vector<IndexedFile> get_indexed_files(const db::Pool& pool, const std::string& project_id,
                                           const std::vector<std::string>& rel_paths) {
    static constexpr std::string_view SQL =
        R"(select project_id, rel_path, content_hash, last_commit, local_only, blob_sha256, blob_uploaded from files where project_id = $1 and rel_path = any($2::text[]))";
    // Returns before a connection is leased. Otherwise the answer has no set order and leaves out
    // paths without a row, so callers must match by rel_path and not by position.
    if (rel_paths.empty()) return {};
    db::Lease connection = pool.acquire();
    // Planned each time: a prepared plan made while the project had few files filters every row
    // of the project through the list instead of looking each path up by the key.
    return record::read_rows<IndexedFile>(
        connection->exec_planned(SQL, {db::param(project_id), db::text_array_param(rel_paths)}));
}

void remove_indexed_file(const db::Pool& pool, const std::string& project_id, const std::string& rel_path) {
    static constexpr std::string_view SQL = R"(delete from files where project_id = $1 and rel_path = $2)";
    db::Lease connection = pool.acquire();
    connection->exec(SQL, {db::param(project_id), db::param(rel_path)});
}

std::vector<IndexedFile> list_files(const db::Pool& pool, const std::string& project_id) {
    static constexpr std::string_view SQL =
        R"(select project_id, rel_path, content_hash, last_commit, local_only, blob_sha256, blob_uploaded from files where project_id = $1 order by rel_path)";
    db::Lease connection = pool.acquire();
    return record::read_rows<IndexedFile>(connection->exec(SQL, {db::param(project_id)}));
}

std::int64_t local_only_count(const db::Pool& pool, const std::string& project_id) {
    static constexpr std::string_view SQL =
        R"(select count(*) from files where project_id = $1 and local_only)";
    db::Lease connection = pool.acquire();
    // count(*) answers with one row even when nothing matches, so row 0 exists and reads 0 then.
    return connection->exec(SQL, {db::param(project_id)}).int64(0, 0);
}

std::optional<workspace::Project> find_project(const db::Pool& pool, const std::string& workspace_id,
                                               const std::string& slug) {
    static constexpr std::string_view SQL =
        R"(select id, workspace_id, name, slug, mode, root_path, space_kind from projects where workspace_id = $1 and slug = $2)";
    db::Lease connection = pool.acquire();
    db::Result result = connection->exec(SQL, {db::param(workspace_id), db::param(slug)});
    if (result.rows() == 0) return std::nullopt;
    return workspace::project_from_row(result, 0);
}

// Growing the vector can move its elements, which would break a loop running over
// commit_observers() at that moment; this is why registration has to be over before other threads
// start.
void add_commit_observer(CommitObserver observer) { observers().push_back(std::move(observer)); }

const std::vector<CommitObserver>& commit_observers() { return observers(); }

void tell_committed(const std::string& project_id) {
    for (const CommitObserver& observer : observers()) {
        // Calling an empty std::function throws std::bad_function_call, hence the test. Nothing is
        // caught here: an exception from a hook reaches the caller, and the observers after it are
        // not called.
        if (observer.committed) observer.committed(project_id);
    }
}

}  // namespace pelko::watcher
