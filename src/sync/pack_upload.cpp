#include <git2/sys/transport.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "sync/sync_internal.hpp"
#include "util/git.hpp"
#include "util/memory_trim.hpp"

namespace pelko::sync::detail {

namespace {

// libgit2's pack builder inflates every object it sends, searches deltas among them and deflates
// each one again with a fresh zlib stream: for a first push of 10,000 small files that is most of
// the push. The objects of a project sit in the packs its commits wrote or git's repack left, whole
// or as deltas, so their compressed entries are copied into the pack sent as they are: a delta
// whose base is sent too goes as a delta naming its base by id. Only loose objects (their zlib
// stream holds the loose header, which a pack entry must not) and deltas on a base not sent are
// read and compressed here. No deltas are searched: the pack is somewhat larger where pushed files
// resemble each other, never wrong.

struct OidHash {
    std::size_t operator()(const git_oid& oid) const {
        std::size_t hash = 0;
        std::memcpy(&hash, oid.id, sizeof hash);
        return hash;
    }
};

struct OidEqual {
    bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_equal(&a, &b) != 0; }
};

using OidSet = std::unordered_set<git_oid, OidHash, OidEqual>;

int fail(const char* message) {
    git_error_set_str(GIT_ERROR_NET, message);
    return -1;
}

int malformed(const char* what) {
    git_error_set(GIT_ERROR_OBJECT, "%s", what);
    return -1;
}

// A walk of this many commits leaves enough freed behind it to hand back before the upload.
constexpr std::size_t COMMITS_WORTH_A_TRIM = 1000;

// The commits of `head` that none of the commits `hidden` reaches, newest first.
int walk_commits(git_repository* repo, const git_oid& head, const std::vector<git_oid>& hidden,
                 std::vector<git_oid>& commits) {
    git_revwalk* walk_raw = nullptr;
    if (int made = git_revwalk_new(&walk_raw, repo); made < 0) return made;
    git::Revwalk walk(walk_raw);
    if (int pushed = git_revwalk_push(walk.get(), &head); pushed < 0) return pushed;
    for (const git_oid& oid : hidden) {
        // As libgit2's own push: a remote reference to an object this repository lacks, or
        // to one that is not a commit, hides nothing.
        int hid = git_revwalk_hide(walk.get(), &oid);
        if (hid < 0 && hid != GIT_ENOTFOUND && hid != GIT_EINVALIDSPEC && hid != GIT_EPEEL) return hid;
    }
    git_oid next;
    int walked = 0;
    while ((walked = git_revwalk_next(&next, walk.get())) == 0) commits.push_back(next);
    return walked == GIT_ITEROVER ? 0 : walked;
}

// One entry of a tree as stored: the mode, the name and the id of what it names.
struct RawEntry {
    std::string_view name;
    std::uint32_t mode = 0;
    git_oid id{};

    bool is_tree() const { return mode == 040000; }
    // A submodule's commit (mode 160000) lives in another repository.
    bool is_sent() const { return mode != 0160000; }
};

// Reads the entries of a stored tree one by one; `failed` once bytes that are no entry are met.
class RawEntries {
public:
    explicit RawEntries(std::string_view bytes) : bytes_(bytes) {}

    std::optional<RawEntry> next() {
        if (bytes_.empty()) return std::nullopt;
        git::StoredEntry stored;
        if (!git::take_stored_entry(bytes_, stored)) {
            failed_ = true;
            bytes_ = {};
            return std::nullopt;
        }
        RawEntry entry{stored.name, stored.mode, {}};
        git_oid_fromraw(&entry.id, stored.id);
        return entry;
    }

    bool failed() const { return failed_; }

private:
    std::string_view bytes_;
    bool failed_ = false;
};

// git's order of tree entries: by name, a tree's name compared as if it ended in '/'.
int entry_order(const RawEntry& a, const RawEntry& b) {
    return git::stored_entry_order(a.name, a.is_tree(), b.name, b.is_tree());
}

// The tree and first parent a stored commit names.
struct RawCommit {
    git_oid tree{};
    std::optional<git_oid> parent;
};

std::optional<RawCommit> parse_commit(std::string_view bytes) {
    RawCommit commit;
    if (!git::take_id_line(bytes, "tree ", commit.tree)) return std::nullopt;
    if (git_oid parent; git::take_id_line(bytes, "parent ", parent)) commit.parent = parent;
    return commit;
}

// The objects a remote that holds the commits `hidden` lacks for `head`: the commits between,
// and of each one's tree whatever differs from its first parent's tree. What a parent holds is
// either on the remote or sent for that parent, so nothing the remote needs is left out; an
// object it happens to hold already is sent again at worst. Commits and trees are read through
// `packs` and compared as stored, so no parsed object is kept for the rest of the push.
class ObjectList {
public:
    explicit ObjectList(LocalPacks& packs) : packs_(packs) {}

    // `commits` newest first, as the walk gives them.
    int collect(const std::vector<git_oid>& commits) {
        for (const git_oid& commit : commits) {
            if (int added = add_commit(commit); added < 0) return added;
        }
        return 0;
    }

    const std::deque<git_oid>& objects() const { return objects_; }
    bool holds(const git_oid& oid) const { return seen_.contains(oid); }

private:
    bool first_sight(const git_oid& oid) {
        if (!seen_.insert(oid).second) return false;
        objects_.push_back(oid);
        return true;
    }

    int read(const git_oid& id, git_object_t type, LocalPacks::Object& out) {
        if (int found = packs_.read(id, out); found < 0) return found;
        if (out.type != type) return malformed("a pushed commit names an object of another type");
        return 0;
    }

    int read_commit(const git_oid& id, RawCommit& out) {
        LocalPacks::Object commit;
        if (int found = read(id, GIT_OBJECT_COMMIT, commit); found < 0) return found;
        std::optional<RawCommit> parsed = parse_commit(*commit.data);
        if (!parsed) return malformed("a pushed commit names no tree");
        out = *parsed;
        return 0;
    }

    int add_commit(const git_oid& id) {
        RawCommit commit;
        if (int found = read_commit(id, commit); found < 0) return found;
        first_sight(id);
        std::optional<git_oid> base;
        if (commit.parent) {
            RawCommit parent;
            if (int found = read_commit(*commit.parent, parent); found < 0) return found;
            base = parent.tree;
        }
        if (base && git_oid_equal(&commit.tree, &*base)) return 0;
        if (!first_sight(commit.tree)) return 0;
        return add_tree(commit.tree, base);
    }

    int add_tree(const git_oid& id, const std::optional<git_oid>& base_id) {
        LocalPacks::Object tree;
        if (int found = read(id, GIT_OBJECT_TREE, tree); found < 0) return found;
        LocalPacks::Object base;
        if (base_id) {
            if (int found = read(*base_id, GIT_OBJECT_TREE, base); found < 0) return found;
        }
        // Both trees are in git's order, so one pass over each pairs the entries of a name.
        RawEntries entries(*tree.data);
        RawEntries before_entries(base.data ? std::string_view(*base.data) : std::string_view());
        std::optional<RawEntry> before = before_entries.next();
        while (std::optional<RawEntry> entry = entries.next()) {
            while (before && entry_order(*before, *entry) < 0) before = before_entries.next();
            if (!entry->is_sent()) continue;
            const bool same_name = before && before->name == entry->name;
            if (same_name && before->is_tree() == entry->is_tree() &&
                git_oid_equal(&before->id, &entry->id)) {
                continue;
            }
            if (!first_sight(entry->id) || !entry->is_tree()) continue;
            std::optional<git_oid> subbase;
            if (same_name && before->is_tree()) subbase = before->id;
            if (int added = add_tree(entry->id, subbase); added < 0) return added;
        }
        if (entries.failed() || before_entries.failed()) return malformed("a pushed tree cannot be read");
        return 0;
    }

    LocalPacks& packs_;
    OidSet seen_;
    // A push of many commits lists some hundred thousand objects: a vector that doubled would
    // hold the old and the new copy at once as it grew.
    std::deque<git_oid> objects_;
};

// Pack entry type of a delta that names its base by id, which may stand anywhere in the pack.
constexpr unsigned REF_DELTA = 7;

// Writes the pack of `list` to `stream`: header, entries, and the SHA-1 of all before it.
class PackWriter {
public:
    PackWriter(LocalPacks& packs, git_smart_subtransport_stream* stream) : packs_(packs), stream_(stream) {}
    ~PackWriter() {
        if (deflating_) deflateEnd(&zlib_);
    }
    PackWriter(const PackWriter&) = delete;
    PackWriter& operator=(const PackWriter&) = delete;

    int write(const ObjectList& list) {
        if (hash_ == nullptr || EVP_DigestInit_ex(hash_.get(), EVP_sha1(), nullptr) != 1) {
            return fail("cannot hash the pack");
        }
        const auto count = static_cast<std::uint32_t>(list.objects().size());
        const unsigned char header[12] = {'P',
                                          'A',
                                          'C',
                                          'K',
                                          0,
                                          0,
                                          0,
                                          2,
                                          static_cast<unsigned char>(count >> 24),
                                          static_cast<unsigned char>(count >> 16),
                                          static_cast<unsigned char>(count >> 8),
                                          static_cast<unsigned char>(count)};
        if (int sent = send(reinterpret_cast<const char*>(header), sizeof header); sent < 0) return sent;
        for (const git_oid& oid : list.objects()) {
            if (int sent = write_object(list, oid); sent < 0) return sent;
        }
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(hash_.get(), digest.data(), &length) != 1 || length != 20) {
            return fail("cannot hash the pack");
        }
        return stream_->write(stream_, reinterpret_cast<const char*>(digest.data()), length);
    }

private:
    struct FreeHash {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };

    int send(const char* data, std::size_t length) {
        if (EVP_DigestUpdate(hash_.get(), data, length) != 1) return fail("cannot hash the pack");
        return stream_->write(stream_, data, length);
    }

    // An entry's header into `entry_`: the type and the size's low four bits, then seven bits a
    // byte.
    void start_entry(unsigned type, std::uint64_t size) {
        entry_.clear();
        std::uint64_t rest = size >> 4;
        const auto first = static_cast<unsigned char>((type << 4) | (size & 0x0f));
        entry_.push_back(static_cast<char>(rest != 0 ? first | 0x80 : first));
        while (rest != 0) {
            const auto low = static_cast<unsigned char>(rest & 0x7f);
            rest >>= 7;
            entry_.push_back(static_cast<char>(rest != 0 ? low | 0x80 : low));
        }
    }

    int write_object(const ObjectList& list, const git_oid& oid) {
        if (std::optional<LocalPacks::Stored> stored = packs_.stored_entry(oid)) {
            if (!stored->delta_base) return send(stored->entry.data(), stored->entry.size());
            // The receiver can rebuild the delta only from a base in this pack: anything the
            // remote may hold already is no promise that it does.
            if (list.holds(*stored->delta_base)) {
                start_entry(REF_DELTA, stored->size);
                entry_.append(reinterpret_cast<const char*>(stored->delta_base->id), GIT_OID_RAWSZ);
                if (int sent = send(entry_.data(), entry_.size()); sent < 0) return sent;
                const std::string_view compressed = stored->entry.substr(stored->header_size);
                return send(compressed.data(), compressed.size());
            }
        }
        LocalPacks::Object object;
        if (int read = packs_.read(oid, object); read < 0) return read;
        const auto* data = reinterpret_cast<const unsigned char*>(object.data->data());
        const std::size_t size = object.data->size();

        start_entry(static_cast<unsigned>(object.type), size);
        if (!deflating_) {
            if (deflateInit(&zlib_, Z_DEFAULT_COMPRESSION) != Z_OK) return fail("cannot compress the pack");
            deflating_ = true;
        } else if (deflateReset(&zlib_) != Z_OK) {
            return fail("cannot compress the pack");
        }
        const std::size_t header_size = entry_.size();
        entry_.resize(header_size + deflateBound(&zlib_, size));
        zlib_.next_in = const_cast<unsigned char*>(data);
        zlib_.avail_in = static_cast<uInt>(size);
        zlib_.next_out = reinterpret_cast<unsigned char*>(entry_.data() + header_size);
        zlib_.avail_out = static_cast<uInt>(entry_.size() - header_size);
        if (size > UINT32_MAX || deflate(&zlib_, Z_FINISH) != Z_STREAM_END) {
            return fail("cannot compress the pack");
        }
        entry_.resize(header_size + zlib_.total_out);
        return send(entry_.data(), entry_.size());
    }

    LocalPacks& packs_;
    git_smart_subtransport_stream* stream_;
    std::unique_ptr<EVP_MD_CTX, FreeHash> hash_{EVP_MD_CTX_new()};
    z_stream zlib_{};
    bool deflating_ = false;
    std::string entry_;
};

// What the remote answers a push: its progress text, the unpack verdict and the status of the
// one reference sent, read as libgit2 reads them and failing in its words.
class Report {
public:
    explicit Report(PushReport& report) : report_(report) {}

    // 1 once the answer is complete, 0 while more is needed, below 0 on a failure.
    int take(std::string_view bytes) {
        outer_.append(bytes);
        std::size_t at = 0;
        int state = 0;
        while (state == 0) {
            std::string_view line;
            const int cut = next_line(outer_, at, line);
            if (cut <= 0) {
                state = cut;
                break;
            }
            if (cut == FLUSH) {
                state = 1;
            } else if (line.empty()) {
                continue;
            } else if (line[0] == 1) {
                inner_.append(line.substr(1));
                state = take_inner();
            } else if (line[0] == 2) {
                if (line.size() > 1) report_.remote_text.append(line.substr(1));
            } else if (line[0] == 3) {
                state = error_reported(line.substr(1));
            } else if (line.starts_with("ERR")) {
                state = error_reported(line.substr(std::min<std::size_t>(4, line.size())));
            } else {
                state = take_status(line);
            }
        }
        outer_.erase(0, at);
        return state;
    }

    // The verdict once the answer is complete: below 0 with the error set, or 0 with the
    // reference's refusal (if any) in the push report.
    int verdict(const std::string& ref) const {
        if (!unpack_ok_) return fail("unpacking the sent packfile failed on the remote");
        if (statuses_ != 1 || status_ref_ != ref) return fail("report-status: protocol error");
        if (refusal_) report_.rejection = status_ref_ + ": " + *refusal_;
        return 0;
    }

private:
    static constexpr int LINE = 1;
    static constexpr int FLUSH = 2;

    // Cuts the next pkt-line out of `buffer` from `at`: LINE with its payload, FLUSH for a flush,
    // 0 when more bytes are needed, below 0 when its length is not one.
    static int next_line(const std::string& buffer, std::size_t& at, std::string_view& line) {
        if (buffer.size() - at < 4) return 0;
        std::size_t length = 0;
        for (std::size_t digit = 0; digit < 4; ++digit) {
            const char c = buffer[at + digit];
            int value = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (value < 0) return fail("invalid packet line");
            length = length * 16 + static_cast<std::size_t>(value);
        }
        if (length != 0 && length < 4) return fail("invalid packet line");
        if (length == 0) {
            at += 4;
            return FLUSH;
        }
        if (buffer.size() - at < length) return 0;
        line = std::string_view(buffer).substr(at + 4, length - 4);
        at += length;
        return LINE;
    }

    int take_inner() {
        std::size_t at = 0;
        int state = 0;
        while (state == 0) {
            std::string_view line;
            const int cut = next_line(inner_, at, line);
            if (cut <= 0) {
                state = cut;
                break;
            }
            state = cut == FLUSH ? 1 : take_status(line);
        }
        inner_.erase(0, at);
        return state;
    }

    int take_status(std::string_view line) {
        if (line.ends_with('\n')) line.remove_suffix(1);
        if (line.starts_with("unpack")) {
            unpack_ok_ = line.substr(std::min<std::size_t>(7, line.size())).starts_with("ok");
            return 0;
        }
        if (line.starts_with("ok ")) {
            ++statuses_;
            status_ref_ = std::string(line.substr(3));
            return 0;
        }
        if (line.starts_with("ng ")) {
            line.remove_prefix(3);
            const std::size_t space = line.find(' ');
            if (space == std::string_view::npos) return fail("invalid packet line");
            ++statuses_;
            status_ref_ = std::string(line.substr(0, space));
            refusal_ = std::string(line.substr(space + 1));
            return 0;
        }
        return fail("report-status: protocol error");
    }

    static int error_reported(std::string_view text) {
        git_error_set(GIT_ERROR_NET, "report-status: Error reported: %.*s", static_cast<int>(text.size()),
                      text.data());
        return -1;
    }

    PushReport& report_;
    std::string outer_;
    std::string inner_;
    bool unpack_ok_ = false;
    int statuses_ = 0;
    std::string status_ref_;
    std::optional<std::string> refusal_;
};

struct FreeStream {
    void operator()(git_smart_subtransport_stream* stream) const { stream->free(stream); }
};

}  // namespace

int push_fast_forward(git_repository* repo, git_remote* remote, PushReport& report, const git_oid& head,
                      const std::string& ref) {
    if (report.upload == nullptr) return NOT_A_FAST_FORWARD;
    const git_remote_head** heads = nullptr;
    std::size_t head_count = 0;
    if (int listed = git_remote_ls(&heads, &head_count, remote); listed < 0) return listed;

    std::optional<git_oid> theirs;
    std::vector<git_oid> hidden;
    for (std::size_t at = 0; at < head_count; ++at) {
        if (git_oid_is_zero(&heads[at]->oid)) continue;
        hidden.push_back(heads[at]->oid);
        if (ref == heads[at]->name) theirs = heads[at]->oid;
    }
    // Anything but a new branch or a fast-forward goes through libgit2's own push, which
    // refuses in its own words what it must refuse and sends the rest.
    if (theirs && (git_oid_equal(&*theirs, &head) || git_graph_descendant_of(repo, &head, &*theirs) != 1)) {
        return NOT_A_FAST_FORWARD;
    }

    // The objects are listed and read through the packs' own reader, whose cache of delta bases
    // stays small however many packs the commits were written to. The walk of the commits reads
    // them through a repository over the same reader, freed with what it cached before the
    // commits' trees are read.
    LocalPacks packs(repo);
    std::vector<git_oid> commits;
    {
        git_repository* reading_raw = nullptr;
        if (int made = packs.reading_repository(&reading_raw, repo); made < 0) return made;
        git::Repository reading(reading_raw);
        if (int walked = walk_commits(reading.get(), head, hidden, commits); walked < 0) return walked;
    }
    // What a long walk cached (about one commit's worth for each), and the rows the marks were read
    // from, are let go by now; the list and the pack are held from here to the end of the upload,
    // which takes a while for many commits. The trim costs the pages it hands back their faults
    // when they are used again, which a push of a few commits need not pay.
    if (commits.size() >= COMMITS_WORTH_A_TRIM) memory::trim_now();
    ObjectList list(packs);
    if (int collected = list.collect(commits); collected < 0) return collected;
    commits = {};

    const char* url =
        git_remote_pushurl(remote) != nullptr ? git_remote_pushurl(remote) : git_remote_url(remote);
    git_smart_subtransport_stream* stream_raw = nullptr;
    if (int opened = report.upload->action(&stream_raw, report.upload, url, GIT_SERVICE_RECEIVEPACK);
        opened < 0) {
        return opened;
    }
    std::unique_ptr<git_smart_subtransport_stream, FreeStream> stream(stream_raw);

    // The command for the one reference, with the capabilities libgit2 asks for.
    static constexpr std::string_view ZERO = "0000000000000000000000000000000000000000";
    std::string command = std::string(theirs ? git::to_hex(*theirs) : std::string(ZERO)) + " " +
                          git::to_hex(head) + " " + ref + '\0' + " report-status side-band-64k\n";
    char length[5];
    std::snprintf(length, sizeof length, "%04zx", command.size() + 4);
    command.insert(0, length);
    command += "0000";
    if (int sent = stream->write(stream.get(), command.data(), command.size()); sent < 0) return sent;

    PackWriter pack(packs, stream.get());
    if (int sent = pack.write(list); sent < 0) return sent;

    Report answer(report);
    std::string buffer(64 * 1024, '\0');
    for (;;) {
        std::size_t read = 0;
        if (int received = stream->read(stream.get(), buffer.data(), buffer.size(), &read); received < 0) {
            return received;
        }
        if (read == 0) {
            git_error_set_str(GIT_ERROR_NET, "early EOF");
            return GIT_EEOF;
        }
        int state = answer.take(std::string_view(buffer.data(), read));
        if (state < 0) return state;
        if (state > 0) break;
    }
    return answer.verdict(ref);
}

}  // namespace pelko::sync::detail
