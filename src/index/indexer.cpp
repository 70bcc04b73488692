#include "index/indexer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_set>

#include "formats/blocks.hpp"
#include "formats/collections.hpp"
#include "formats/relpath.hpp"
#include "formats/wiki.hpp"
#include "formats/wikilinks.hpp"
#include "index/history_rows.hpp"
#include "index/key_checks.hpp"
#include "index/watcher_commit.hpp"
#include "util/json_nul.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"

namespace pelko::watcher {

namespace {

// JSON parameters are written with invalid UTF-8 replaced rather than refused: a text handed in
// by a caller that did not decode its bytes must not abort the index of the whole file. jsonb
// refuses the escape of U+0000, which YAML can write ("\0"), so a NUL is replaced too.
std::string json_text(const json::Json& value) {
    std::string text = value.dump(-1, ' ', false, json::Json::error_handler_t::replace);
    // The escape also shows up for a text holding a backslash and "u0000"; the copy is then
    // merely unneeded, never wrong.
    if (text.find("\\u0000") == std::string::npos) return text;
    return json::without_nul(value).dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

// A text parameter as the database can take it: libpq would end it at a NUL.
db::Param text_param(std::string_view text) { return unicode::replace_nul(text); }

db::Param optional_param(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    return text_param(*value);
}

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD (a maximal ill-formed
// subpart counts once, as ICU decodes it), and each NUL too, since no text with a NUL can
// reach the index.
std::string decode_lossy(std::string_view bytes) {
    return unicode::replace_nul(unicode::decode_lossy(bytes));
}

// A text[] parameter of texts that may hold a NUL, which no text of the index can.
db::Param text_array_literal(const std::vector<std::string>& elements) {
    std::vector<std::string> texts;
    texts.reserve(elements.size());
    for (const std::string& element : elements) texts.push_back(unicode::replace_nul(element));
    return db::text_array_param(texts);
}

// A key counts as a text (or a boolean) only when the value is an object holding it as one.
const std::string* text_member(const json::Json& value, const char* key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

bool true_member(const json::Json& value, const char* key) {
    if (!value.is_object()) return false;
    auto it = value.find(key);
    return it != value.end() && it->is_boolean() && it->get<bool>();
}

// The file's text when it is a regular file (not followed through a link, and never a FIFO or
// device, which could block the pass) that reads whole as well-formed UTF-8. A NUL is kept, as the
// decoding of a committed document keeps it.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
    std::error_code error;
    if (std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::regular)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !unicode::is_valid_utf8(text)) return std::nullopt;
    return text;
}

void upsert_collection(db::Connection& connection, const std::string& project_id, const std::string& folder,
                       const std::string& name, const json::Json& schema, bool valid,
                       const json::Json& validation_errors, const std::optional<std::string>& owner_doc,
                       bool archived) {
    static constexpr std::string_view SQL =
        R"(insert into collections (project_id, rel_path, name, schema, valid, validation_errors, owner_doc, archived) values ($1, $2, $3, $4, $5, $6, $7, $8) on conflict (project_id, rel_path) do update set name = excluded.name, schema = excluded.schema, valid = excluded.valid, validation_errors = excluded.validation_errors, owner_doc = excluded.owner_doc, archived = excluded.archived, updated_at = now())";
    connection.exec(
        SQL, {db::param(project_id), db::param(folder), text_param(name), json_text(schema), db::param(valid),
              json_text(validation_errors), optional_param(owner_doc), db::param(archived)});
}

void upsert_view(db::Connection& connection, const std::string& collection_id, const std::string& rel_path,
                 const std::string& name, const std::string& type, const json::Json& config) {
    static constexpr std::string_view SQL =
        R"(insert into views (collection_id, rel_path, name, type, config) values ($1, $2, $3, $4, $5) on conflict (collection_id, rel_path) do update set name = excluded.name, type = excluded.type, config = excluded.config)";
    connection.exec(SQL, {db::param(collection_id), db::param(rel_path), text_param(name), text_param(type),
                          json_text(config)});
}

// The candidates of the pages last read, with the figures of the names they were made from (the
// count of the project's pages and the sum of a hash of each one's names, kept in page_names by
// the triggers on pages). A save changes its page's body far more often than any page's names,
// so the next save finds the figures unchanged and resolves against the kept candidates instead
// of reading every page of the project again; the figures are read in the save's own
// transaction, which sees its own page as written. One project's are kept: another project's
// read replaces them.
struct KeptCandidates {
    std::mutex mutex;
    std::string project_id;
    std::string names;
    std::shared_ptr<const LinkCandidates> candidates;
};

KeptCandidates& kept_candidates() {
    // Never destroyed: a detached change task may still index while the process exits.
    static auto* kept = new KeptCandidates;
    return *kept;
}

std::shared_ptr<const LinkCandidates> read_candidates(db::Connection& connection,
                                                      const std::string& project_id) {
    // A project that never had a page has no row yet.
    static constexpr std::string_view NAMES =
        "coalesce((select pages::text || ':' || names::text from page_names where project_id = $1), '0:0')";
    static const std::string NAMES_SQL = fmt::format("select {}", NAMES);
    // The pages and their figures from one snapshot, so the figures kept are those of these rows.
    static const std::string SQL =
        fmt::format("select doc_id, rel_path, title, aliases, {} from pages where project_id = $1", NAMES);
    KeptCandidates& kept = kept_candidates();
    {
        std::unique_lock guard(kept.mutex);
        if (kept.candidates && kept.project_id == project_id) {
            const std::string names = kept.names;
            std::shared_ptr<const LinkCandidates> candidates = kept.candidates;
            guard.unlock();
            if (connection.exec(NAMES_SQL, {db::param(project_id)}).text(0, 0) == names) return candidates;
        }
    }
    const db::Result rows = connection.exec(SQL, {db::param(project_id)});
    const std::vector<CandidatePage> pages = db::map_rows(rows, [](const db::Result& result, int row) {
        std::optional<std::string> aliases = result.get(row, 3);
        return CandidatePage{result.text(row, 0), result.text(row, 1), result.get(row, 2),
                             aliases ? db::parse_text_array(*aliases) : std::vector<std::string>{}};
    });
    auto candidates = std::make_shared<const LinkCandidates>(pages);
    std::lock_guard guard(kept.mutex);
    kept.project_id = project_id;
    kept.names = rows.rows() > 0 ? rows.text(0, 4) : std::string("0:0");
    kept.candidates = candidates;
    return candidates;
}

// The links step of upsert_links, against the given candidates or, without them and when the
// document has any link, against the candidates read once for all of its links.
void replace_links(db::Connection& connection, const std::string& project_id, const std::string& src_doc_id,
                   std::string_view text, const LinkCandidates* given) {
    static constexpr std::string_view DELETE_SQL =
        R"(delete from links where project_id = $1 and src_doc_id = $2)";
    const std::vector<ExtractedLink> links = document_links(text);
    std::vector<db::Statement> statements{
        db::Statement{std::string(DELETE_SQL), {db::param(project_id), text_param(src_doc_id)}}};
    if (!links.empty()) {
        std::shared_ptr<const LinkCandidates> read;
        if (given == nullptr) read = read_candidates(connection, project_id);
        LinkRows rows;
        rows.add(src_doc_id, links, given != nullptr ? *given : *read);
        statements.push_back(rows.insert(project_id));
    }
    connection.exec_pipeline(statements);
}

// Runs `body` on one connection of the pool inside one transaction, so the rows it writes
// land together or not at all.
template <class F>
auto in_transaction(const db::Pool& pool, F&& body) {
    db::Lease connection = pool.acquire();
    return db::transaction(*connection, std::forward<F>(body));
}

using SchemaExists = std::function<bool(const std::string& dir)>;

// How many documents' statements go into one round trip: enough to hide the waits, small enough
// to keep each message and the memory held for it modest.
constexpr std::size_t DOCUMENT_BATCH = 250;
constexpr std::size_t LINK_BATCH = 2000;
// How many files rows a commit writes at least for them to be written without their key checks:
// below that, the checks cost less than the two round trips that spare them.
constexpr std::size_t LARGE_FILES_FROM = 256;

// Adds to `documents` every pages row without a collection that is a record of `folder` by its
// path, read again from disk. Every row added to `documents` before must have been sent.
void relink_orphans(db::Connection& connection, const std::string& project_id,
                    const std::filesystem::path& root, const std::string& folder,
                    const SchemaExists& schema_exists, DocumentRows& documents) {
    static constexpr std::string_view SQL =
        R"(select file_id, rel_path from pages where project_id = $1 and collection_id is null and rel_path like $2 escape '\')";
    const std::string pattern = orphan_records_pattern(folder);
    struct Orphan {
        std::string file_id;
        std::string rel_path;
    };
    const std::vector<Orphan> orphans =
        db::map_rows(connection.exec(SQL, {db::param(project_id), db::param(pattern)}),
                     [](const db::Result& result, int row) {
                         return Orphan{result.text(row, 0), result.text(row, 1)};
                     });
    for (const Orphan& orphan : orphans) {
        // A document deeper below records/, or a record of a collection nested inside this
        // one, matches the pattern but is not a record of this folder.
        const FileKind kind = classify(orphan.rel_path, schema_exists);
        if (kind.tag != FileKind::Tag::Record || kind.dir != folder) continue;
        std::optional<std::string> text = read_utf8_file(root / orphan.rel_path);
        if (!text) continue;
        documents.add(kind, orphan.rel_path, *text, orphan.file_id);
    }
}

// The rows of index_committed, written in the caller's transaction; gives the content hash of the
// first change when it has bytes, else "" (index_file_at's one path), so that a large commit keeps
// no hash beyond its batch of rows.
std::string write_committed(db::Connection& connection, const workspace::Project& project,
                            const std::filesystem::path& root, const std::vector<CommittedChange>& changes,
                            const std::string& commit,
                            FileRows::AtRemote at_remote = FileRows::AtRemote::No) {
    static constexpr std::string_view REMOVE_SQL =
        R"(delete from files where project_id = $1 and rel_path = any($2::text[]))";
    static constexpr std::string_view DROP_PAGES_SQL = R"(delete from pages where file_id = any($1::uuid[]))";
    using Kind = CommittedChange::Kind;

    // Only the last change of a path decides its rows, as if each had been indexed in turn; a
    // removal before it still drops the old row first, so nothing derived from the old file stays.
    // Each change is marked in the one pass that meets its path again, so that a large commit
    // looks each path up once rather than once per step below.
    std::vector<bool> final(changes.size(), true);
    std::unordered_map<std::string_view, std::size_t> last;
    last.reserve(changes.size());
    std::vector<std::string> removed;
    // The collections as the working folder will hold them once the commit is in: a schema the
    // commit brings or removes decides the kind of that folder's records and views.
    std::unordered_map<std::string, bool> schemas;
    for (std::size_t index = 0; index < changes.size(); ++index) {
        const CommittedChange& change = changes[index];
        const auto [earlier, first] = last.try_emplace(change.rel_path, index);
        if (!first) {
            final[earlier->second] = false;
            earlier->second = index;
        }
        if (change.kind == Kind::Removed) removed.push_back(change.rel_path);
        const FileKind kind = classify(change.rel_path, [](const std::string&) { return false; });
        if (kind.tag == FileKind::Tag::CollectionSchema)
            schemas.insert_or_assign(kind.dir, change.kind != Kind::Removed && !change.link);
    }
    const SchemaExists schema_exists = [&](const std::string& dir) {
        auto found = schemas.find(dir);
        return found != schemas.end() ? found->second : collection_schema_exists(root, dir);
    };
    auto is_final = [&](std::size_t index) { return final[index]; };

    if (!removed.empty()) connection.exec(REMOVE_SQL, {db::param(project.id), db::text_array_param(removed)});

    std::string first_hash;
    // Sized for every row at once: grown batch by batch, it would move the ids gathered so far.
    std::unordered_map<std::string, std::string> ids;
    ids.reserve(changes.size() - removed.size());
    FileRows files(at_remote);
    std::size_t next = 0;
    auto gather_batch = [&] {
        for (; next < changes.size() && files.size() < FILE_BATCH; ++next) {
            const CommittedChange& change = changes[next];
            if (change.kind == Kind::Removed || !is_final(next)) continue;
            if (change.kind == Kind::Pointer) {
                files.add(change.rel_path, change.sha256, change.sha256, FileRows::Uploaded::Yes,
                          change.commit);
            } else {
                std::string hash = hash_content(change.bytes);
                if (next == 0) first_hash = hash;
                files.add(change.rel_path, std::move(hash), std::nullopt, FileRows::Uploaded::No,
                          change.commit);
            }
        }
    };
    // Each batch is hashed and built while the server writes the one before it: the server's
    // part of a batch is most of its time, and one connection writes only one batch at a time.
    gather_batch();
    // A files row's one key names the project, whose row is held from here to the commit; the
    // removals above, whose cascades the window would leave out, are done.
    const bool large = changes.size() - removed.size() >= LARGE_FILES_FROM;
    const bool unchecked = large && hold_keys_for_unchecked_rows(connection, project.id);
    if (unchecked) check_keys(connection, false);
    // A large commit's rows are copied in first, under a savepoint: an upsert costs the server a
    // look into the unique index before each row and a lock of its own, and an insert of many rows
    // stores them one at a time, where a copy fills a page at once; nearly all the rows of such a
    // commit come new (a pull of new files, a first commit of a folder). Where a row stands, or
    // another transaction commits one meanwhile, the copy fails, and every row is written again
    // as the upsert, as though the copy had never been tried.
    bool copied = false;
    if (large) {
        connection.exec("savepoint new_files_rows");
        try {
            connection.copy_from(FileRows::COPY, [&](std::string& lines) {
                if (files.empty()) return false;
                files.copy_lines(project.id, commit, lines, ids);
                gather_batch();
                if (files.empty()) FileRows::end_copy(lines);
                return true;
            });
            connection.exec("release savepoint new_files_rows");
            copied = true;
        } catch (const db::StatementError& e) {
            if (!FileRows::path_taken(e)) throw;
            connection.exec("rollback to savepoint new_files_rows");
            files = FileRows(at_remote);
            ids.clear();
            next = 0;
            gather_batch();
        }
    }
    while (!copied && !files.empty()) {
        std::vector<db::Statement> batch;
        batch.push_back(files.statement(project.id, commit));
        connection.exec_pipeline_each(
            batch, gather_batch, [&](std::size_t, const db::Result& rows) { FileRows::add_ids(rows, ids); });
    }
    if (unchecked) check_keys(connection, true);
    auto id_of = [&](const std::string& rel_path) -> const std::string& {
        auto found = ids.find(rel_path);
        if (found == ids.end())
            throw Error("no files row was written for " + rel_path, Error::Origin::Database);
        return found->second;
    };

    // An offloaded file is no document, whatever its path had before.
    std::vector<std::string> offloaded;
    for (std::size_t index = 0; index < changes.size(); ++index) {
        if (changes[index].kind == Kind::Pointer && is_final(index))
            offloaded.push_back(id_of(changes[index].rel_path));
    }
    if (!offloaded.empty()) connection.exec(DROP_PAGES_SQL, {db::text_array_param(offloaded)});

    DocumentRows documents(connection, project.id);
    for (std::size_t index = 0; index < changes.size(); ++index) {
        const CommittedChange& change = changes[index];
        if (change.kind != Kind::Content || !is_final(index)) continue;
        const FileKind kind = classify(change.rel_path, schema_exists);
        if (kind.tag == FileKind::Tag::Other) continue;
        // Well-formed UTF-8 without a NUL, as nearly every text is, is indexed as it is. A document
        // keeps its NUL, so that a front matter holding one is refused as the reader of a document
        // refuses it; the parameters of its rows replace the NUL of any text they are given.
        const bool document = kind.tag == FileKind::Tag::Page || kind.tag == FileKind::Tag::Record;
        std::string decoded;
        const std::string_view text = unicode::is_valid_utf8(change.bytes) &&
                                              (document || change.bytes.find('\0') == std::string_view::npos)
                                          ? change.bytes
                                          : std::string_view(decoded = decode_lossy(change.bytes));
        switch (kind.tag) {
            case FileKind::Tag::CollectionSchema:
                // The records that waited for this schema are found among the rows sent so far.
                documents.flush();
                index_collection(connection, kind.dir, text, project.id);
                documents.forget_collection(kind.dir);
                relink_orphans(connection, project.id, root, kind.dir, schema_exists, documents);
                break;
            case FileKind::Tag::View:
                index_view(connection, kind.dir, change.rel_path, text, project.id);
                break;
            case FileKind::Tag::Record:
            case FileKind::Tag::Page:
                documents.add(kind, change.rel_path, text, id_of(change.rel_path));
                break;
            case FileKind::Tag::Other:
                break;
        }
    }
    documents.write_links();
    return first_hash;
}

}  // namespace

std::vector<ExtractedLink> document_links(std::string_view text) {
    std::vector<ExtractedLink> links = extract_wikilinks(text);
    for (ExtractedLink& link : extract_frontmatter_links(text)) links.push_back(std::move(link));
    return links;
}

std::vector<ExtractedLink> document_links(std::string_view text, const PageRow& row) {
    // A record's row holds its fields as the collection splits them, not the front matter's
    // properties that links are read from.
    if (row.collection_id) return document_links(text);
    std::vector<ExtractedLink> links = extract_wikilinks(text);
    for (ExtractedLink& link : extract_props_links(row.prop_data)) links.push_back(std::move(link));
    return links;
}

void LinkRows::add(const std::string& src_doc_id, const std::vector<ExtractedLink>& links,
                   const LinkCandidates& candidates) {
    // The pages row keeps a NUL of its id as U+FFFD, and so must the links that name it.
    const std::string source = unicode::replace_nul(src_doc_id);
    for (const ExtractedLink& link : links) {
        // A property value may hold a NUL written as a YAML escape; it is resolved and stored as
        // the U+FFFD that every indexed name carries in its place.
        std::string target = unicode::replace_nul(link.target);
        resolved_.push_back(candidates.resolve(target));
        sources_.push_back(source);
        targets_.push_back(std::move(target));
        contexts_.push_back(unicode::replace_nul(link.context));
        prop_keys_.push_back(link.prop_key ? std::optional(unicode::replace_nul(*link.prop_key))
                                           : std::nullopt);
    }
}

db::Statement LinkRows::insert(const std::string& project_id) const {
    // Every row of one transaction would share now() as its creation time; each row takes the
    // moment it is written instead, so the creation times keep the order the links were written in.
    // The rows' ids are drawn here, from one draw of the random source: the server's default draws
    // each row's id with a call of its own, which took a rebuild's server a few per cent. They are
    // time-ordered, so each batch lands at the end of the links' key index.
    static constexpr std::string_view SQL =
        R"(insert into links (id, project_id, src_doc_id, raw_target, dst_doc_id, context, prop_key, created_at) select id, $1::uuid, src_doc_id, raw_target, dst_doc_id, context, prop_key, clock_timestamp() from unnest($7::uuid[], $2::text[], $3::text[], $4::text[], $5::text[], $6::text[]) as link (id, src_doc_id, raw_target, dst_doc_id, context, prop_key))";
    return db::Statement{
        std::string(SQL),
        {db::param(project_id), db::text_array_param(sources_), db::text_array_param(targets_),
         db::text_array_param(resolved_), db::text_array_param(contexts_), db::text_array_param(prop_keys_),
         db::text_array_param(uuid::time_ordered_v7s(sources_.size()))}};
}

void LinkRows::clear() {
    sources_.clear();
    targets_.clear();
    resolved_.clear();
    contexts_.clear();
    prop_keys_.clear();
}

IndexedFile index_file_at(const db::Pool& pool, const workspace::Project& project,
                          const std::filesystem::path& root, const std::string& rel_path,
                          std::string_view bytes, const std::string& commit, git_repository* repo) {
    const std::vector<CommittedChange> changes{
        CommittedChange{CommittedChange::Kind::Content, rel_path, bytes, false, {}, {}}};
    // The files row goes in the same transaction as the rows derived from it: a failure leaves
    // neither, so the file still reads as not indexed and the reconciliation redoes it whole.
    std::string hash = in_transaction(pool, [&](db::Connection& connection) {
        std::string written = write_committed(connection, project, root, changes, commit);
        if (repo != nullptr) record_history_beside(connection, project.id, *repo);
        return written;
    });
    return IndexedFile{project.id, rel_path, std::move(hash), commit, false, std::nullopt, false};
}

void index_committed(const db::Pool& pool, const workspace::Project& project,
                     const std::filesystem::path& root, const std::vector<CommittedChange>& changes,
                     const std::string& commit, git_repository* repo, FileRows::AtRemote at_remote) {
    if (changes.empty()) return;
    in_transaction(pool, [&](db::Connection& connection) {
        write_committed(connection, project, root, changes, commit, at_remote);
        if (repo != nullptr) record_history_beside(connection, project.id, *repo);
    });
}

void relink_orphan_records(const db::Pool& pool, const workspace::Project& project,
                           const std::filesystem::path& root, const std::string& folder) {
    in_transaction(pool, [&](db::Connection& connection) {
        DocumentRows documents(connection, project.id);
        relink_orphans(
            connection, project.id, root, folder,
            [&](const std::string& dir) { return collection_schema_exists(root, dir); }, documents);
        documents.write_links();
    });
}

std::string orphan_records_pattern(const std::string& folder) {
    // Everything below "<folder>/records" is everything below "records" at the project root.
    return like_dir_prefix(folder.empty() ? std::string("records") : folder + "/records");
}

std::optional<PageRow> page_row(const std::string& rel_path, std::string_view text,
                                const std::string& file_id, const std::string& project_id) {
    std::optional<wiki::ReadDoc> doc = wiki::read_doc(text);
    if (!doc || !doc->front.id) return std::nullopt;
    const wiki::Frontmatter* frontmatter = &doc->front;
    auto [valid, findings] = blocks::validate_doc(text);
    PageRow row;
    row.file_id = file_id;
    row.project_id = project_id;
    row.doc_id = *frontmatter->id;
    row.rel_path = rel_path;
    row.title = frontmatter->title;
    row.aliases = frontmatter->aliases;
    row.type = frontmatter->type;
    row.archived = frontmatter->archived.value_or(false);
    row.valid = valid;
    row.validation_errors = std::move(findings);
    row.icon = frontmatter->icon;
    row.icon_color = frontmatter->icon_color;
    row.doc_updated = frontmatter->updated;
    row.prop_data = std::move(doc->props.prop_data);
    row.body = std::move(doc->body);
    return row;
}

std::optional<PageRow> record_row(const CollectionRef& collection, const std::string& rel_path,
                                  std::string_view text, const std::string& project_id,
                                  const std::string& file_id) {
    std::optional<json::Json> frontmatter = wiki::frontmatter_value(text);
    if (!frontmatter) return std::nullopt;
    const std::string* id = text_member(*frontmatter, "id");
    if (id == nullptr) return std::nullopt;
    collections::RecordFrontmatter split = collections::split_record_frontmatter(*frontmatter);
    PageRow row;
    row.file_id = file_id;
    row.project_id = project_id;
    row.doc_id = *id;
    row.rel_path = rel_path;
    row.title = split.title;
    row.archived = true_member(*frontmatter, "archived");
    row.valid = collections::validate_record(collection.schema, split.data).empty();
    row.icon = split.icon;
    row.icon_color = split.icon_color;
    row.collection_id = collection.id;
    row.prop_data = std::move(split.data);
    row.body = wiki::split_body(text);
    return row;
}

bool index_page(const db::Pool& pool, const std::string& rel_path, std::string_view text,
                const std::string& file_id, const std::string& project_id) {
    return in_transaction(pool, [&](db::Connection& connection) {
        DocumentRows documents(connection, project_id);
        const bool written = documents.add(FileKind::page(), rel_path, text, file_id);
        documents.write_links();
        return written;
    });
}

void index_record(const db::Pool& pool, const std::string& folder, const std::string& rel_path,
                  std::string_view text, const std::string& project_id, const std::string& file_id) {
    in_transaction(pool, [&](db::Connection& connection) {
        DocumentRows documents(connection, project_id);
        documents.add(FileKind::record(folder), rel_path, text, file_id);
        documents.write_links();
    });
}

namespace {

// The columns a pages row is written with, in the order of the statements' parameters, and what
// an existing row of the same document takes from the one written.
constexpr std::string_view PAGE_COLUMNS =
    "file_id, project_id, doc_id, rel_path, title, aliases, type, archived, valid, validation_errors, icon, "
    "icon_color, doc_updated, collection_id, prop_data, body_tsv";
constexpr std::size_t PAGE_PARAMS = 16;
constexpr std::string_view PAGE_CONFLICT =
    "on conflict (project_id, doc_id) do update set file_id = excluded.file_id, "
    "rel_path = excluded.rel_path, title = excluded.title, aliases = excluded.aliases, "
    "type = excluded.type, archived = excluded.archived, valid = excluded.valid, "
    "validation_errors = excluded.validation_errors, icon = excluded.icon, icon_color = excluded.icon_color, "
    "doc_updated = excluded.doc_updated, collection_id = excluded.collection_id, "
    "prop_data = excluded.prop_data, body_tsv = excluded.body_tsv, updated_at = now()";

// The rows of `pending` (each document's two statements, as upsert_page_statements makes them) as
// two statements for all of them, which spares the server starting two statements a document
// (about a fifth of a burst's pages time). The delete leaves a row alone whose document an
// earlier one of the batch writes, since one document at a time that row would have moved to
// the earlier document's file before its old file's turn came; the rows are then written in
// their order. None when two documents of the batch share an id or a file, which only one
// statement at a time decides as before. With `fresh` (no row of the project holds the id or the
// file of any of them) the rows are only inserted, as nothing can stand in their way.
std::optional<std::vector<db::Statement>> page_batch(const std::vector<db::Statement>& pending, bool fresh) {
    static const std::string DELETE_SQL =
        "delete from pages p using unnest($1::uuid[], $2::uuid[], $3::text[]) with ordinality as r (file_id, "
        "project_id, doc_id, at) where p.file_id = r.file_id and p.doc_id <> r.doc_id and not exists (select "
        "1 from unnest($2::uuid[], $3::text[]) with ordinality as earlier (project_id, doc_id, at) where "
        "earlier.at < r.at and earlier.project_id = p.project_id and earlier.doc_id = p.doc_id)";
    // A new row's id is one of the batch's time-ordered ids (an existing row keeps its own).
    static const std::string INSERT_SQL = fmt::format(
        "insert into pages (id, {}) select r.id, r.file_id, r.project_id, r.doc_id, r.rel_path, r.title, "
        "r.aliases::text[], r.type, r.archived, r.valid, r.validation_errors::jsonb, r.icon, r.icon_color, "
        "r.doc_updated, r.collection_id, r.prop_data::jsonb, to_tsvector('simple', r.body) from "
        "unnest($1::uuid[], $2::uuid[], $3::text[], $4::text[], $5::text[], $6::text[], $7::text[], "
        "$8::boolean[], $9::boolean[], $10::text[], $11::text[], $12::text[], $13::text[], $14::uuid[], "
        "$15::text[], $16::text[], $17::uuid[]) with ordinality as r (file_id, project_id, doc_id, rel_path, "
        "title, aliases, type, archived, valid, validation_errors, icon, icon_color, doc_updated, "
        "collection_id, prop_data, body, id, at) order by r.at {}",
        PAGE_COLUMNS, PAGE_CONFLICT);
    static const std::string FRESH_INSERT_SQL =
        INSERT_SQL.substr(0, INSERT_SQL.size() - PAGE_CONFLICT.size());
    std::vector<std::vector<std::optional<std::string>>> columns(PAGE_PARAMS);
    std::unordered_set<std::string> files;
    std::unordered_set<std::string> docs;
    for (std::size_t at = 1; at < pending.size(); at += 2) {
        const std::vector<db::Param>& params = pending[at].params;
        if (params.size() != PAGE_PARAMS || !params[0] || !params[2]) return std::nullopt;
        if (!files.insert(*params[0]).second || !docs.insert(*params[2]).second) return std::nullopt;
        for (std::size_t column = 0; column < PAGE_PARAMS; ++column)
            columns[column].push_back(params[column]);
    }
    std::vector<db::Param> arrays;
    arrays.reserve(PAGE_PARAMS + 1);
    for (const auto& column : columns) arrays.push_back(db::text_array_param(column));
    arrays.push_back(db::text_array_param(uuid::time_ordered_v7s(columns[0].size())));
    std::vector<db::Statement> statements;
    if (fresh) {
        statements.push_back(db::Statement{FRESH_INSERT_SQL, std::move(arrays)});
        return statements;
    }
    statements.push_back(db::Statement{DELETE_SQL, {arrays[0], arrays[1], arrays[2]}});
    statements.push_back(db::Statement{INSERT_SQL, std::move(arrays)});
    return statements;
}

}  // namespace

std::vector<db::Statement> upsert_page_statements(const PageRow& row) {
    static constexpr std::string_view DELETE_SQL = R"(delete from pages where file_id = $1 and doc_id <> $2)";
    static const std::string UPSERT_SQL = fmt::format(
        "insert into pages ({}) values ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, "
        "to_tsvector('simple', $16)) {}",
        PAGE_COLUMNS, PAGE_CONFLICT);
    std::vector<db::Statement> statements;
    statements.push_back(
        db::Statement{std::string(DELETE_SQL), {db::param(row.file_id), text_param(row.doc_id)}});
    statements.push_back(db::Statement{
        UPSERT_SQL,
        {db::param(row.file_id), db::param(row.project_id), text_param(row.doc_id), db::param(row.rel_path),
         optional_param(row.title), text_array_literal(row.aliases), optional_param(row.type),
         db::param(row.archived), db::param(row.valid), json_text(row.validation_errors),
         optional_param(row.icon), optional_param(row.icon_color), optional_param(row.doc_updated),
         optional_param(row.collection_id), json_text(row.prop_data),
         text_param(unicode::utf8_prefix(row.body, BODY_SEARCH_LIMIT))}});
    return statements;
}

void upsert_page(const db::Pool& pool, const PageRow& row) {
    in_transaction(pool, [&](db::Connection& connection) { upsert_page(connection, row); });
}

void upsert_page(db::Connection& connection, const PageRow& row) {
    connection.exec_pipeline(upsert_page_statements(row));
}

void upsert_links(const db::Pool& pool, const std::string& project_id, const std::string& src_doc_id,
                  std::string_view text) {
    in_transaction(pool, [&](db::Connection& connection) {
        replace_links(connection, project_id, src_doc_id, text, nullptr);
    });
}

void upsert_links(const db::Pool& pool, const std::string& project_id, const std::string& src_doc_id,
                  std::string_view text, const LinkCandidates& candidates) {
    in_transaction(pool, [&](db::Connection& connection) {
        replace_links(connection, project_id, src_doc_id, text, &candidates);
    });
}

LinkCandidates read_link_candidates(const db::Pool& pool, const std::string& project_id) {
    db::Lease connection = pool.acquire();
    return *read_candidates(*connection, project_id);
}

LinkCandidates read_link_candidates(db::Connection& connection, const std::string& project_id) {
    return *read_candidates(connection, project_id);
}

void index_collection(const db::Pool& pool, const std::string& folder, std::string_view schema_text,
                      const std::string& project_id) {
    db::Lease connection = pool.acquire();
    index_collection(*connection, folder, schema_text, project_id);
}

void index_collection(db::Connection& connection, const std::string& folder, std::string_view schema_text,
                      const std::string& project_id) {
    const json::Json schema = collections::parse_collection_yaml(schema_text);
    const std::string* name = text_member(schema, "name");
    const std::string* owner_doc = text_member(schema, "owner_doc");
    const bool archived = true_member(schema, "archived");
    const std::vector<std::string> messages = collections::validate_schema(schema);
    upsert_collection(connection, project_id, folder, name != nullptr ? *name : folder, schema,
                      messages.empty(), json::Json(messages),
                      owner_doc != nullptr ? std::optional(*owner_doc) : std::nullopt, archived);
}

void index_view(const db::Pool& pool, const std::string& folder, const std::string& rel_path,
                std::string_view view_text, const std::string& project_id) {
    db::Lease connection = pool.acquire();
    index_view(*connection, folder, rel_path, view_text, project_id);
}

void index_view(db::Connection& connection, const std::string& folder, const std::string& rel_path,
                std::string_view view_text, const std::string& project_id) {
    std::optional<CollectionRef> collection = get_collection(connection, project_id, folder);
    if (!collection) return;
    const json::Json config = collections::parse_collection_yaml(view_text);
    const std::string* type = text_member(config, "type");
    const std::string* name = text_member(config, "name");
    upsert_view(connection, collection->id, rel_path, name != nullptr ? *name : rel_path,
                type != nullptr ? *type : std::string("table"), config);
}

std::optional<CollectionRef> get_collection(const db::Pool& pool, const std::string& project_id,
                                            const std::string& folder) {
    db::Lease connection = pool.acquire();
    return get_collection(*connection, project_id, folder);
}

std::optional<CollectionRef> get_collection(db::Connection& connection, const std::string& project_id,
                                            const std::string& folder) {
    static constexpr std::string_view SQL =
        R"(select id, schema from collections where project_id = $1 and rel_path = $2)";
    db::Result result = connection.exec(SQL, {db::param(project_id), db::param(folder)});
    if (result.rows() == 0) return std::nullopt;
    return CollectionRef{result.text(0, 0), json::Json::parse(result.text(0, 1))};
}

DocumentRows::DocumentRows(db::Connection& connection, std::string project_id, EarlierPages earlier)
    : connection_(connection), project_id_(std::move(project_id)), earlier_pages_(earlier) {}

const std::optional<CollectionRef>& DocumentRows::collection_at(const std::string& folder) {
    auto found = collections_.find(folder);
    if (found == collections_.end())
        found = collections_.emplace(folder, get_collection(connection_, project_id_, folder)).first;
    return found->second;
}

std::optional<PreparedDocument> prepare_document(const FileKind& kind, const std::string& rel_path,
                                                 std::string_view text, const std::string& file_id,
                                                 const std::string& project_id,
                                                 const std::optional<CollectionRef>& collection) {
    std::optional<PageRow> row;
    if (kind.tag == FileKind::Tag::Record && collection) {
        row = record_row(*collection, rel_path, text, project_id, file_id);
        if (!row) return std::nullopt;
    }
    // A record whose collection has no row yet waits as an orphan, indexed like any document,
    // until the schema is indexed and re-links it.
    if (!row) row = page_row(rel_path, text, file_id, project_id);
    if (!row) return std::nullopt;
    std::vector<ExtractedLink> links = document_links(text, *row);
    return PreparedDocument{upsert_page_statements(*row), std::move(row->doc_id), std::move(links)};
}

bool DocumentRows::add(const FileKind& kind, const std::string& rel_path, std::string_view text,
                       const std::string& file_id) {
    static const std::optional<CollectionRef> NO_COLLECTION;
    const std::optional<CollectionRef>& collection =
        kind.tag == FileKind::Tag::Record ? collection_at(kind.dir) : NO_COLLECTION;
    std::optional<PreparedDocument> document =
        prepare_document(kind, rel_path, text, file_id, project_id_, collection);
    if (!document) return false;
    add(std::move(*document));
    return true;
}

void DocumentRows::add(PreparedDocument document) {
    for (db::Statement& statement : document.statements) pending_.push_back(std::move(statement));
    if (links_by_doc_.insert_or_assign(document.doc_id, std::move(document.links)).second)
        doc_order_.push_back(std::move(document.doc_id));
    if (++pending_documents_ >= DOCUMENT_BATCH) flush();
}

void DocumentRows::flush() {
    if (pending_.empty()) return;
    // The statements of a batch are planned for their own arrays each time.
    const bool fresh = earlier_pages_ == EarlierPages::AlreadyDeleted && pending_are_new();
    std::optional<std::vector<db::Statement>> batch;
    if (pending_documents_ > 1 || fresh) batch = page_batch(pending_, fresh);
    if (batch) {
        for (const db::Statement& statement : *batch)
            connection_.exec_planned(statement.sql, statement.params);
    } else {
        connection_.exec_pipeline(pending_);
    }
    note_sent();
    pending_.clear();
    pending_documents_ = 0;
}

// The file and the doc id of a pending document are the first and third parameters of its
// upsert, the second of its two statements.
bool DocumentRows::pending_are_new() const {
    for (std::size_t at = 1; at < pending_.size(); at += 2) {
        const std::vector<db::Param>& params = pending_[at].params;
        if (params.size() != PAGE_PARAMS || !params[0] || !params[2]) return false;
        if (sent_files_.contains(*params[0]) || sent_docs_.contains(*params[2])) return false;
    }
    return true;
}

void DocumentRows::note_sent() {
    if (earlier_pages_ != EarlierPages::AlreadyDeleted) return;
    for (std::size_t at = 1; at < pending_.size(); at += 2) {
        const std::vector<db::Param>& params = pending_[at].params;
        if (params.size() < 3) continue;
        if (params[0]) sent_files_.insert(*params[0]);
        if (params[2]) sent_docs_.insert(*params[2]);
    }
}

void DocumentRows::forget_collection(const std::string& folder) { collections_.erase(folder); }

void DocumentRows::write_links(EarlierLinks earlier) {
    static constexpr std::string_view DELETE_SQL =
        R"(delete from links where project_id = $1 and src_doc_id = any($2::text[]))";
    flush();
    std::vector<db::Statement> statements;
    if (earlier == EarlierLinks::Delete && !doc_order_.empty()) {
        statements.push_back(
            db::Statement{std::string(DELETE_SQL), {db::param(project_id_), text_array_literal(doc_order_)}});
    }
    const bool any_link = std::any_of(links_by_doc_.begin(), links_by_doc_.end(),
                                      [](const auto& entry) { return !entry.second.empty(); });
    // The links go in the order of their source's id, the key of links_by_src: each batch then adds
    // to one stretch of that index, where the documents' own order (by path) has nothing to do with
    // their ids and spread every batch over all of it; once the index outgrows the server's cache,
    // scattered entries have each batch read, dirty and write back pages all over it.
    std::sort(doc_order_.begin(), doc_order_.end());
    // Read after every page was sent, so each link resolves against all of them; the links written
    // here change no page, so the waiting links resolve against the same candidates.
    std::shared_ptr<const LinkCandidates> candidates;
    if (any_link) candidates = read_candidates(connection_, project_id_);
    // The rows go a batch at a time, the next made while the server inserts the one before: the
    // server starts on the first batch at once instead of waiting for every link of the project to
    // be resolved, and only a batch's rows are held as statements. A document's links are let go
    // once they are in a batch; a failure ends this writer with its transaction.
    std::size_t next_doc = 0;
    std::optional<db::Statement> batch;
    auto make_batch = [&] {
        batch.reset();
        if (!candidates) return;
        LinkRows rows;
        while (next_doc < doc_order_.size() && rows.size() < LINK_BATCH) {
            auto found = links_by_doc_.find(doc_order_[next_doc++]);
            rows.add(found->first, found->second, *candidates);
            links_by_doc_.erase(found);
        }
        if (!rows.empty()) batch = rows.insert(project_id_);
    };
    make_batch();
    if (batch) statements.push_back(std::move(*batch));
    while (!statements.empty()) {
        connection_.exec_pipeline_each(statements, make_batch, {});
        statements.clear();
        if (batch) statements.push_back(std::move(*batch));
    }
    // A rebuild writes every link after every page, so none can wait for a page written later.
    if (earlier == EarlierLinks::Delete && !doc_order_.empty()) resolve_waiting_links(std::move(candidates));
    links_by_doc_.clear();
    doc_order_.clear();
}

// A link written before its target (`[[Risks]]` before any "Risks") is stored unresolved; once
// a page is created, retitled or given an alias it may name, the project's unresolved links that
// now resolve are pointed at it, so backlinks, the graph and a later rename see them. Only the
// rows change: the documents keep their text.
void DocumentRows::resolve_waiting_links(std::shared_ptr<const LinkCandidates> read) {
    static constexpr std::string_view WAITING_SQL =
        R"(select distinct raw_target from links where project_id = $1 and dst_doc_id is null and not (src_doc_id = any($2::text[])))";
    static constexpr std::string_view RESOLVE_SQL =
        R"(update links set dst_doc_id = resolved.dst_doc_id from unnest($2::text[], $3::text[]) as resolved (raw_target, dst_doc_id) where links.project_id = $1 and links.dst_doc_id is null and links.raw_target = resolved.raw_target)";
    const std::vector<std::string> waiting =
        db::map_rows(connection_.exec(WAITING_SQL, {db::param(project_id_), text_array_literal(doc_order_)}),
                     [](const db::Result& result, int row) { return result.text(row, 0); });
    if (waiting.empty()) return;
    const std::shared_ptr<const LinkCandidates> candidates =
        read ? std::move(read) : read_candidates(connection_, project_id_);
    std::vector<std::optional<std::string>> targets;
    std::vector<std::optional<std::string>> resolved;
    for (const std::string& target : waiting) {
        std::optional<std::string> doc_id = candidates->resolve(target);
        if (!doc_id) continue;
        targets.emplace_back(target);
        resolved.push_back(std::move(doc_id));
    }
    if (targets.empty()) return;
    connection_.exec(RESOLVE_SQL,
                     {db::param(project_id_), db::text_array_param(targets), db::text_array_param(resolved)});
}

}  // namespace pelko::watcher
