#include <git2/sys/transport.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "sync/sync_internal.hpp"
#include "util/git.hpp"

namespace pelko::sync::detail {

namespace {

// libgit2's pack builder inflates every object it sends, searches deltas among them and deflates
// each one again with a fresh zlib stream: for a first push of 10,000 small files that is most of
// the push. The objects of a project mostly sit whole in the packs its commits wrote, so their
// compressed entries are copied into the pack sent as they are; only objects kept loose or as
// deltas are read and compressed here. No deltas are searched: the pack is somewhat larger where
// pushed files resemble each other, never wrong.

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

// The objects a remote that holds the commits `hidden` lacks for `head`: the commits between,
// and of each one's tree whatever differs from its first parent's tree. What a parent holds is
// either on the remote or sent for that parent, so nothing the remote needs is left out; an
// object it happens to hold already is sent again at worst.
class ObjectList {
public:
    explicit ObjectList(git_repository* repo) : repo_(repo) {}

    int collect(const git_oid& head, const std::vector<git_oid>& hidden) {
        git_revwalk* walk_raw = nullptr;
        if (int made = git_revwalk_new(&walk_raw, repo_); made < 0) return made;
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
        while ((walked = git_revwalk_next(&next, walk.get())) == 0) {
            if (int added = add_commit(next); added < 0) return added;
        }
        return walked == GIT_ITEROVER ? 0 : walked;
    }

    const std::vector<git_oid>& objects() const { return objects_; }

private:
    bool first_sight(const git_oid& oid) {
        if (!seen_.insert(oid).second) return false;
        objects_.push_back(oid);
        return true;
    }

    int add_commit(const git_oid& id) {
        git_commit* commit_raw = nullptr;
        if (int found = git_commit_lookup(&commit_raw, repo_, &id); found < 0) return found;
        git::Commit commit(commit_raw);
        first_sight(id);
        git_tree* tree_raw = nullptr;
        if (int found = git_commit_tree(&tree_raw, commit.get()); found < 0) return found;
        git::Tree tree(tree_raw);
        git::Tree base;
        if (git_commit_parentcount(commit.get()) > 0) {
            git_commit* parent_raw = nullptr;
            if (int found = git_commit_parent(&parent_raw, commit.get(), 0); found < 0) return found;
            git::Commit parent(parent_raw);
            git_tree* base_raw = nullptr;
            if (int found = git_commit_tree(&base_raw, parent.get()); found < 0) return found;
            base.reset(base_raw);
        }
        if (base && git_oid_equal(git_tree_id(tree.get()), git_tree_id(base.get()))) return 0;
        if (!first_sight(*git_tree_id(tree.get()))) return 0;
        return add_tree(tree.get(), base.get());
    }

    int add_tree(const git_tree* tree, const git_tree* base) {
        const std::size_t count = git_tree_entrycount(tree);
        for (std::size_t at = 0; at < count; ++at) {
            const git_tree_entry* entry = git_tree_entry_byindex(tree, at);
            const git_object_t type = git_tree_entry_type(entry);
            // A submodule's commit lives in another repository.
            if (type != GIT_OBJECT_BLOB && type != GIT_OBJECT_TREE) continue;
            const git_tree_entry* before =
                base != nullptr ? git_tree_entry_byname(base, git_tree_entry_name(entry)) : nullptr;
            if (before != nullptr && git_tree_entry_type(before) == type &&
                git_oid_equal(git_tree_entry_id(before), git_tree_entry_id(entry))) {
                continue;
            }
            if (!first_sight(*git_tree_entry_id(entry)) || type != GIT_OBJECT_TREE) continue;
            git_tree* subtree_raw = nullptr;
            if (int found = git_tree_lookup(&subtree_raw, repo_, git_tree_entry_id(entry)); found < 0) {
                return found;
            }
            git::Tree subtree(subtree_raw);
            git::Tree subbase;
            if (before != nullptr && git_tree_entry_type(before) == GIT_OBJECT_TREE) {
                git_tree* subbase_raw = nullptr;
                if (int found = git_tree_lookup(&subbase_raw, repo_, git_tree_entry_id(before)); found < 0) {
                    return found;
                }
                subbase.reset(subbase_raw);
            }
            if (int added = add_tree(subtree.get(), subbase.get()); added < 0) return added;
        }
        return 0;
    }

    git_repository* repo_;
    OidSet seen_;
    std::vector<git_oid> objects_;
};

int fail(const char* message) {
    git_error_set_str(GIT_ERROR_NET, message);
    return -1;
}

// Writes the pack of `objects` to `stream`: header, entries, and the SHA-1 of all before it.
class PackWriter {
public:
    PackWriter(git_repository* repo, LocalPacks& packs, git_smart_subtransport_stream* stream)
        : repo_(repo), packs_(packs), stream_(stream) {}
    ~PackWriter() {
        if (deflating_) deflateEnd(&zlib_);
    }
    PackWriter(const PackWriter&) = delete;
    PackWriter& operator=(const PackWriter&) = delete;

    int write(const std::vector<git_oid>& objects) {
        if (hash_ == nullptr || EVP_DigestInit_ex(hash_.get(), EVP_sha1(), nullptr) != 1) {
            return fail("cannot hash the pack");
        }
        git_odb* odb_raw = nullptr;
        if (int found = git_repository_odb(&odb_raw, repo_); found < 0) return found;
        odb_.reset(odb_raw);
        const auto count = static_cast<std::uint32_t>(objects.size());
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
        for (const git_oid& oid : objects) {
            if (int sent = write_object(oid); sent < 0) return sent;
        }
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(hash_.get(), digest.data(), &length) != 1 || length != 20) {
            return fail("cannot hash the pack");
        }
        return stream_->write(stream_, reinterpret_cast<const char*>(digest.data()), length);
    }

private:
    struct FreeOdb {
        void operator()(git_odb* odb) const { git_odb_free(odb); }
    };
    struct FreeHash {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };

    int send(const char* data, std::size_t length) {
        if (EVP_DigestUpdate(hash_.get(), data, length) != 1) return fail("cannot hash the pack");
        return stream_->write(stream_, data, length);
    }

    int write_object(const git_oid& oid) {
        if (std::optional<std::string_view> entry = packs_.whole_entry(oid)) {
            return send(entry->data(), entry->size());
        }
        git_odb_object* object_raw = nullptr;
        if (int read = git_odb_read(&object_raw, odb_.get(), &oid); read < 0) return read;
        std::unique_ptr<git_odb_object, decltype(&git_odb_object_free)> object(object_raw,
                                                                               &git_odb_object_free);
        const auto* data = static_cast<const unsigned char*>(git_odb_object_data(object.get()));
        const std::size_t size = git_odb_object_size(object.get());

        // The entry header: the type and the size's low four bits, then seven bits a byte.
        entry_.clear();
        std::size_t rest = size >> 4;
        unsigned char first =
            static_cast<unsigned char>((git_odb_object_type(object.get()) << 4) | (size & 0x0f));
        entry_.push_back(static_cast<char>(rest != 0 ? first | 0x80 : first));
        while (rest != 0) {
            const auto low = static_cast<unsigned char>(rest & 0x7f);
            rest >>= 7;
            entry_.push_back(static_cast<char>(rest != 0 ? low | 0x80 : low));
        }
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

    git_repository* repo_;
    LocalPacks& packs_;
    git_smart_subtransport_stream* stream_;
    std::unique_ptr<git_odb, FreeOdb> odb_;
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

    // The objects are listed and read through a repository of their own over the same packs,
    // whose cache of delta bases stays small however many packs the commits were written to.
    LocalPacks packs(repo);
    git_repository* reading_raw = nullptr;
    if (int made = packs.reading_repository(&reading_raw, repo); made < 0) return made;
    git::Repository reading(reading_raw);
    ObjectList list(reading.get());
    if (int collected = list.collect(head, hidden); collected < 0) return collected;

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

    PackWriter pack(reading.get(), packs, stream.get());
    if (int sent = pack.write(list.objects()); sent < 0) return sent;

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
