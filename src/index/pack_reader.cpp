#include "index/pack_reader.hpp"

#include <fcntl.h>
#include <git2/sys/odb_backend.h>
#include <git2/sys/repository.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/git.hpp"
#include "util/unique_fd.hpp"

namespace pelko::watcher {

namespace fs = std::filesystem;

namespace {

// The commit path stores each tree as a delta against the tree of its folder one commit before.
// libgit2 keeps every delta base it rebuilds in a cache of up to 16 MB per pack file, held
// until the pack is closed; a push that read the trees of 40,000 commits, one pack a batch,
// held some 300 MB of them at once. The packs a push sends from are read here instead, with one
// cache of bases for all of them, small and bounded.
constexpr std::size_t DELTA_BASE_BYTES = 4 * 1024 * 1024;

// No chain of deltas the program writes or git writes comes near this; a longer one is damage
// (or a loop of reference deltas), and its object is left to libgit2.
constexpr std::size_t MOST_CHAIN_STEPS = 10'000;

// Pack entry types beside the four object types.
constexpr int OFS_DELTA = 6;
constexpr int REF_DELTA = 7;

bool is_whole(int type) { return type >= GIT_OBJECT_COMMIT && type <= GIT_OBJECT_TAG; }

// A read-only mapping of a whole file; empty when the file cannot be opened or mapped.
class Mapped {
public:
    explicit Mapped(const fs::path& path)
        : Mapped(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)).get()) {}
    // The file open as `fd`, which may be closed once mapped.
    explicit Mapped(int fd) {
        struct stat info {};
        if (fd < 0 || ::fstat(fd, &info) != 0 || info.st_size <= 0) return;
        void* at = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (at == MAP_FAILED) return;
        data_ = static_cast<const unsigned char*>(at);
        size_ = static_cast<std::size_t>(info.st_size);
    }
    ~Mapped() {
        if (data_ != nullptr) ::munmap(const_cast<unsigned char*>(data_), size_);
    }
    Mapped(const Mapped&) = delete;
    Mapped& operator=(const Mapped&) = delete;

    const unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

std::uint32_t big_endian_32(const unsigned char* at) {
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

// One entry of a pack as its header describes it: its type, the size of what its compressed
// bytes inflate to, how long the header is (the compressed bytes follow it), and for a delta the
// offset of its base in the same pack.
struct PackEntry {
    int type = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    std::size_t header_size = 0;
    std::uint64_t base_offset = 0;
};

class LocalPack;

// How much of a pack the writer of a push reads at once: it copies the entries of a pack mostly
// in the order they are stored, and one read for each of 10,000 small entries took longer than
// the rest of writing the pack.
constexpr std::uint64_t READ_AHEAD_BYTES = 64 * 1024;

// The bytes of a pack read ahead of the entry asked for, from `from` on.
struct ReadAhead {
    const LocalPack* pack = nullptr;
    std::uint64_t from = 0;
    std::string bytes;
};

// One local pack and its index (version 2, the only one git has written for years; a pack with
// an older index is passed over and its objects are read through the object database). The
// index is mapped; the pack is read entry by entry, or mapped too (see LocalPacks::Access).
class LocalPack {
public:
    LocalPack(const fs::path& index_path, const fs::path& pack_path, LocalPacks::Access access)
        : index_(index_path), pack_(::open(pack_path.c_str(), O_RDONLY | O_CLOEXEC)) {
        static constexpr unsigned char MAGIC[] = {0xff, 't', 'O', 'c'};
        const unsigned char* at = index_.data();
        struct stat info {};
        if (at == nullptr || index_.size() < 8 + 256 * 4 + 40 || std::memcmp(at, MAGIC, 4) != 0 ||
            big_endian_32(at + 4) != 2 || !pack_ || ::fstat(pack_.get(), &info) != 0 ||
            info.st_size < 12 + 20) {
            return;
        }
        count_ = big_endian_32(at + 8 + 255 * 4);
        const std::size_t small_offsets_end = 8 + 256 * 4 + std::size_t{count_} * (20 + 4 + 4);
        if (small_offsets_end + 40 > index_.size()) {
            count_ = 0;
            return;
        }
        large_offsets_ = (index_.size() - 40 - small_offsets_end) / 8;
        // The entries end where the pack's closing checksum begins.
        entries_end_ = static_cast<std::uint64_t>(info.st_size) - 20;
        if (access == LocalPacks::Access::Mapped) {
            mapped_ = std::make_unique<Mapped>(pack_.get());
            // A pack that cannot be mapped, or has changed since it was measured, is read entry by
            // entry.
            if (mapped_->data() == nullptr || mapped_->size() != static_cast<std::uint64_t>(info.st_size))
                mapped_.reset();
        }
        valid_ = true;
    }

    std::optional<std::uint64_t> offset_of(const git_oid& oid) const {
        if (!valid_) return std::nullopt;
        const unsigned char* fanout = index_.data() + 8;
        const std::uint32_t first = oid.id[0] == 0 ? 0 : big_endian_32(fanout + (oid.id[0] - 1) * 4);
        std::uint32_t low = first;
        std::uint32_t high = std::min(big_endian_32(fanout + oid.id[0] * 4), count_);
        while (low < high) {
            const std::uint32_t middle = low + (high - low) / 2;
            const int order = std::memcmp(names() + std::size_t{middle} * 20, oid.id, 20);
            if (order == 0) return offset_at(middle);
            if (order < 0) {
                low = middle + 1;
            } else {
                high = middle;
            }
        }
        return std::nullopt;
    }

    // The entry at `offset`, read whole into `bytes` (its header, then its compressed bytes), and
    // what its header says; none when it is not one this reader can follow. With `ahead`, a small
    // entry is taken from the bytes read ahead there, read anew from `offset` on when they do not
    // hold it.
    std::optional<PackEntry> entry_at(std::uint64_t offset, std::string& bytes, ReadAhead* ahead = nullptr) {
        if (!valid_ || offset < 12 || offset >= entries_end_) return std::nullopt;
        const std::uint64_t entry_end = end_of(offset);
        // An entry larger than what is read ahead is read on its own, so it is not held twice.
        if (ahead == nullptr || entry_end - offset > READ_AHEAD_BYTES) {
            if (!read_bytes(offset, entry_end, bytes)) return std::nullopt;
        } else {
            if (ahead->pack != this || offset < ahead->from ||
                entry_end > ahead->from + ahead->bytes.size()) {
                ahead->pack = nullptr;
                if (!read_bytes(offset, std::min(entries_end_, offset + READ_AHEAD_BYTES), ahead->bytes)) {
                    return std::nullopt;
                }
                ahead->pack = this;
                ahead->from = offset;
            }
            bytes.assign(ahead->bytes, offset - ahead->from, entry_end - offset);
        }
        return header_of(offset, bytes);
    }

    // The entry at `offset` and what its header says, for rebuilding its object: `bytes` is its
    // header and then its compressed bytes, followed in a mapped pack by the rest of the pack
    // (the compressed stream says where it ends), else read into `scratch`.
    std::optional<PackEntry> entry_view(std::uint64_t offset, std::string& scratch, std::string_view& bytes) {
        if (!mapped_) {
            std::optional<PackEntry> entry = entry_at(offset, scratch);
            bytes = scratch;
            return entry;
        }
        if (!valid_ || offset < 12 || offset >= entries_end_) return std::nullopt;
        bytes =
            std::string_view(reinterpret_cast<const char*>(mapped_->data()) + offset, entries_end_ - offset);
        return header_of(offset, bytes);
    }

    // What the header at the start of `bytes`, the entry at `offset`, says; none when it is not
    // one this reader can follow.
    std::optional<PackEntry> header_of(std::uint64_t offset, std::string_view bytes) const {
        PackEntry entry;
        entry.offset = offset;
        const auto* const start = reinterpret_cast<const unsigned char*>(bytes.data());
        const unsigned char* at = start;
        const unsigned char* const end = start + bytes.size();
        if (at == end) return std::nullopt;
        unsigned char byte = *at++;
        entry.type = (byte >> 4) & 7;
        entry.size = byte & 0x0f;
        for (int shift = 4; (byte & 0x80) != 0; shift += 7) {
            if (at == end || shift > 57) return std::nullopt;
            byte = *at++;
            entry.size |= std::uint64_t{byte & 0x7fu} << shift;
        }
        if (entry.type == OFS_DELTA) {
            // The distance back to the base, seven bits a byte, each byte after the first adding
            // one before the shift so that no distance has two spellings.
            if (at == end) return std::nullopt;
            byte = *at++;
            std::uint64_t distance = byte & 0x7f;
            while ((byte & 0x80) != 0) {
                if (at == end || distance > (UINT64_MAX >> 8)) return std::nullopt;
                byte = *at++;
                distance = ((distance + 1) << 7) | (byte & 0x7f);
            }
            if (distance == 0 || distance > offset) return std::nullopt;
            entry.base_offset = offset - distance;
        } else if (entry.type == REF_DELTA) {
            if (end - at < 20) return std::nullopt;
            git_oid base{};
            std::memcpy(base.id, at, 20);
            at += 20;
            // A base in another pack (which only a thin pack kept as it came would hold) is left
            // to libgit2.
            std::optional<std::uint64_t> base_offset = offset_of(base);
            if (!base_offset) return std::nullopt;
            entry.base_offset = *base_offset;
        } else if (!is_whole(entry.type)) {
            return std::nullopt;
        }
        entry.header_size = static_cast<std::size_t>(at - start);
        return entry;
    }

    // The id of the object whose entry starts at `offset`; none when no entry does.
    std::optional<git_oid> id_at(std::uint64_t offset) {
        const std::vector<Placed>& placed = by_offset();
        auto found =
            std::lower_bound(placed.begin(), placed.end(), offset,
                             [](const Placed& entry, std::uint64_t at) { return entry.offset < at; });
        if (found == placed.end() || found->offset != offset) return std::nullopt;
        git_oid id;
        std::memcpy(id.id, names() + std::size_t{found->position} * 20, 20);
        return id;
    }

    // The pack's bytes from `from` to `to` into `bytes`.
    bool read_bytes(std::uint64_t from, std::uint64_t to, std::string& bytes) const {
        if (to < from || to > entries_end_) return false;
        bytes.resize(to - from);
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t got = ::pread(pack_.get(), bytes.data() + done, bytes.size() - done,
                                        static_cast<off_t>(from + done));
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

private:
    const unsigned char* names() const { return index_.data() + 8 + 256 * 4; }
    const unsigned char* small_offsets() const { return names() + std::size_t{count_} * (20 + 4); }
    const unsigned char* large_offsets() const { return small_offsets() + std::size_t{count_} * 4; }

    std::optional<std::uint64_t> offset_at(std::uint32_t position) const {
        const std::uint32_t small = big_endian_32(small_offsets() + std::size_t{position} * 4);
        if ((small & 0x80000000u) == 0) return small;
        const std::size_t large = small & 0x7fffffffu;
        if (large >= large_offsets_) return std::nullopt;
        const unsigned char* at = large_offsets() + large * 8;
        return (std::uint64_t{big_endian_32(at)} << 32) | big_endian_32(at + 4);
    }

    // Where the entry at `offset` ends: at the next entry, or at the pack's checksum.
    std::uint64_t end_of(std::uint64_t offset) {
        const std::vector<Placed>& placed = by_offset();
        auto next = std::upper_bound(placed.begin(), placed.end(), offset,
                                     [](std::uint64_t at, const Placed& entry) { return at < entry.offset; });
        return next == placed.end() ? entries_end_ : std::min(next->offset, entries_end_);
    }

    // Each entry's offset with its position in the index, in the order of the offsets: the
    // index lists the entries by id only.
    struct Placed {
        std::uint64_t offset;
        std::uint32_t position;
    };

    const std::vector<Placed>& by_offset() {
        if (by_offset_.empty()) {
            by_offset_.reserve(count_);
            for (std::uint32_t position = 0; position < count_; ++position) {
                if (std::optional<std::uint64_t> at = offset_at(position))
                    by_offset_.push_back({*at, position});
            }
            std::sort(by_offset_.begin(), by_offset_.end(),
                      [](const Placed& a, const Placed& b) { return a.offset < b.offset; });
        }
        return by_offset_;
    }

    Mapped index_;
    UniqueFd pack_;
    std::unique_ptr<Mapped> mapped_;  // the pack, when it is read mapped
    std::uint32_t count_ = 0;
    std::size_t large_offsets_ = 0;
    std::uint64_t entries_end_ = 0;
    bool valid_ = false;
    std::vector<Placed> by_offset_;
};

using PackObject = LocalPacks::Object;

// Delta bases rebuilt from the packs, the least recently used let go once they hold more than
// DELTA_BASE_BYTES. A push reads each commit's trees beside its parent's, so the base a tree
// needs is nearly always one of the last few rebuilt.
class DeltaBases {
public:
    const PackObject* find(std::size_t pack, std::uint64_t offset) {
        auto found = where_.find(Key{pack, offset});
        if (found == where_.end()) return nullptr;
        order_.splice(order_.begin(), order_, found->second);
        return &found->second->object;
    }

    void keep(std::size_t pack, std::uint64_t offset, const PackObject& object) {
        const std::size_t size = object.data->size();
        if (size > DELTA_BASE_BYTES / 4 || where_.contains(Key{pack, offset})) return;
        order_.push_front(Item{Key{pack, offset}, object});
        where_.emplace(Key{pack, offset}, order_.begin());
        bytes_ += size;
        while (bytes_ > DELTA_BASE_BYTES) {
            bytes_ -= order_.back().object.data->size();
            where_.erase(order_.back().key);
            order_.pop_back();
        }
    }

private:
    struct Key {
        std::size_t pack;
        std::uint64_t offset;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const {
            return std::hash<std::uint64_t>()(key.offset) ^ key.pack;
        }
    };
    struct Item {
        Key key;
        PackObject object;
    };

    std::list<Item> order_;
    std::unordered_map<Key, std::list<Item>::iterator, KeyHash> where_;
    std::size_t bytes_ = 0;
};

// What `delta` makes of `base`; none when the delta does not fit the base.
std::optional<std::string> apply_delta(std::string_view base, std::string_view delta) {
    std::size_t at = 0;
    auto size_field = [&](std::uint64_t& value) {
        value = 0;
        for (int shift = 0;; shift += 7) {
            if (at >= delta.size() || shift > 63) return false;
            const auto byte = static_cast<unsigned char>(delta[at++]);
            value |= std::uint64_t{byte & 0x7fu} << shift;
            if ((byte & 0x80) == 0) return true;
        }
    };
    std::uint64_t base_size = 0;
    std::uint64_t result_size = 0;
    if (!size_field(base_size) || !size_field(result_size) || base_size != base.size()) return std::nullopt;
    std::string result;
    result.reserve(result_size);
    while (at < delta.size()) {
        const auto op = static_cast<unsigned char>(delta[at++]);
        if ((op & 0x80) != 0) {
            // Copy from the base: the bits 0-3 say which bytes of the offset follow, 4-6 which
            // of the size; a size of 0 means 64 KiB.
            std::uint64_t offset = 0;
            std::uint64_t size = 0;
            for (int bit = 0; bit < 7; ++bit) {
                if ((op & (1u << bit)) == 0) continue;
                if (at >= delta.size()) return std::nullopt;
                const std::uint64_t byte = static_cast<unsigned char>(delta[at++]);
                if (bit < 4) {
                    offset |= byte << (8 * bit);
                } else {
                    size |= byte << (8 * (bit - 4));
                }
            }
            if (size == 0) size = 0x10000;
            if (offset > base.size() || size > base.size() - offset || size > result_size - result.size()) {
                return std::nullopt;
            }
            result.append(base.substr(offset, size));
        } else if (op != 0) {
            if (op > delta.size() - at || op > result_size - result.size()) return std::nullopt;
            result.append(delta.substr(at, op));
            at += op;
        } else {
            return std::nullopt;
        }
    }
    if (result.size() != result_size) return std::nullopt;
    return result;
}

}  // namespace

struct LocalPacks::State {
    std::vector<std::unique_ptr<LocalPack>> packs;
    DeltaBases bases;
    z_stream zlib{};
    bool inflating = false;
    // The compressed bytes of the entry being read, the last entry handed out to be copied, and
    // the bytes read ahead of it.
    std::string compressed;
    std::string entry;
    ReadAhead ahead;
    // The repository's own database, for what no pack gives.
    std::unique_ptr<git_odb, decltype(&git_odb_free)> odb{nullptr, &git_odb_free};

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (inflating) inflateEnd(&zlib);
    }

    // The `size` bytes that the compressed bytes of the entry, `bytes` after its header, inflate
    // to; none when they do not.
    std::optional<std::string> inflated(const PackEntry& entry, std::string_view bytes) {
        if (entry.size >= UINT_MAX) return std::nullopt;
        if (!inflating) {
            if (inflateInit(&zlib) != Z_OK) return std::nullopt;
            inflating = true;
        } else if (inflateReset(&zlib) != Z_OK) {
            return std::nullopt;
        }
        // One byte more than the header says, so a stream that would run longer shows.
        std::string out(entry.size + 1, '\0');
        // zlib takes its input as modifiable, but does not write to it.
        zlib.next_in = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()) + entry.header_size);
        zlib.avail_in = static_cast<uInt>(std::min<std::size_t>(bytes.size() - entry.header_size, UINT_MAX));
        zlib.next_out = reinterpret_cast<unsigned char*>(out.data());
        zlib.avail_out = static_cast<uInt>(out.size());
        if (inflate(&zlib, Z_FINISH) != Z_STREAM_END || zlib.total_out != entry.size) return std::nullopt;
        out.resize(entry.size);
        return out;
    }

    // The object whose entry is at `offset` of pack `pack`, its chain of deltas applied.
    std::optional<PackObject> object_at(std::size_t pack, std::uint64_t offset) {
        // Each delta of the chain, inflated on the way down to its base, with its entry's offset.
        std::vector<std::pair<std::uint64_t, std::string>> deltas;
        PackObject object;
        for (std::uint64_t at = offset;;) {
            if (const PackObject* cached = bases.find(pack, at)) {
                object = *cached;
                break;
            }
            std::string_view bytes;
            std::optional<PackEntry> entry = packs[pack]->entry_view(at, compressed, bytes);
            if (!entry) return std::nullopt;
            if (is_whole(entry->type)) {
                std::optional<std::string> data = inflated(*entry, bytes);
                if (!data) return std::nullopt;
                object = PackObject{static_cast<git_object_t>(entry->type),
                                    std::make_shared<const std::string>(std::move(*data))};
                // A whole object that is no delta's base (a file, a commit) is not kept.
                if (!deltas.empty()) bases.keep(pack, at, object);
                break;
            }
            if (deltas.size() >= MOST_CHAIN_STEPS) return std::nullopt;
            std::optional<std::string> instructions = inflated(*entry, bytes);
            if (!instructions) return std::nullopt;
            deltas.emplace_back(at, std::move(*instructions));
            at = entry->base_offset;
        }
        for (auto delta = deltas.rbegin(); delta != deltas.rend(); ++delta) {
            std::optional<std::string> data = apply_delta(*object.data, delta->second);
            if (!data) return std::nullopt;
            object.data = std::make_shared<const std::string>(std::move(*data));
            bases.keep(pack, delta->first, object);
        }
        return object;
    }

    // `oid` from the first pack that holds it; none when no pack does, or its entry is not one
    // this reader can rebuild.
    std::optional<PackObject> read(const git_oid& oid) {
        for (std::size_t pack = 0; pack < packs.size(); ++pack) {
            if (std::optional<std::uint64_t> offset = packs[pack]->offset_of(oid))
                return object_at(pack, *offset);
        }
        return std::nullopt;
    }
};

namespace {

int fail_to_read(const git_oid& oid) {
    char hex[GIT_OID_HEXSZ + 1];
    git_oid_tostr(hex, sizeof hex, &oid);
    git_error_set(GIT_ERROR_ODB, "object not found - no match for id (%s)", hex);
    return GIT_ENOTFOUND;
}

// The backend of the reading database that serves objects from the packs. Whatever it cannot
// serve is passed to the next backend as not found.
struct PackBackend {
    git_odb_backend parent;
    LocalPacks::State* state;

    static int read(void** data, std::size_t* size, git_object_t* type, git_odb_backend* backend,
                    const git_oid* oid) {
        auto& self = *reinterpret_cast<PackBackend*>(backend);
        try {
            std::optional<PackObject> object = self.state->read(*oid);
            if (!object) return GIT_ENOTFOUND;
            *data = git_odb_backend_data_alloc(backend, object->data->size());
            if (*data == nullptr && !object->data->empty()) return -1;
            if (!object->data->empty()) std::memcpy(*data, object->data->data(), object->data->size());
            *size = object->data->size();
            *type = object->type;
            return 0;
        } catch (const std::bad_alloc&) {
            git_error_set_oom();
            return -1;
        }
    }

    static void free(git_odb_backend* backend) { delete reinterpret_cast<PackBackend*>(backend); }
};

// The backend beneath it: the repository's own database, for loose objects and anything in a
// pack the reader passes over.
struct RepositoryBackend {
    git_odb_backend parent;
    git_odb* source;

    static RepositoryBackend& of(git_odb_backend* backend) {
        return *reinterpret_cast<RepositoryBackend*>(backend);
    }

    static int read(void** data, std::size_t* size, git_object_t* type, git_odb_backend* backend,
                    const git_oid* oid) {
        git_odb_object* object_raw = nullptr;
        if (int found = git_odb_read(&object_raw, of(backend).source, oid); found < 0) return found;
        std::unique_ptr<git_odb_object, decltype(&git_odb_object_free)> object(object_raw,
                                                                               &git_odb_object_free);
        *size = git_odb_object_size(object.get());
        *type = git_odb_object_type(object.get());
        *data = git_odb_backend_data_alloc(backend, *size);
        if (*data == nullptr && *size > 0) return -1;
        if (*size > 0) std::memcpy(*data, git_odb_object_data(object.get()), *size);
        return 0;
    }

    static int read_header(std::size_t* size, git_object_t* type, git_odb_backend* backend,
                           const git_oid* oid) {
        return git_odb_read_header(size, type, of(backend).source, oid);
    }

    static int exists(git_odb_backend* backend, const git_oid* oid) {
        return git_odb_exists(of(backend).source, oid);
    }

    static void free(git_odb_backend* backend) {
        git_odb_free(of(backend).source);
        delete &of(backend);
    }
};

}  // namespace

LocalPacks::LocalPacks(git_repository* repo, Access access)
    : LocalPacks(fs::path(git_repository_commondir(repo)) / "objects" / "pack", repo, access) {}

LocalPacks::LocalPacks(const fs::path& folder, git_repository* repo, Access access)
    : state_(std::make_unique<State>()) {
    git_odb* odb_raw = nullptr;
    if (git_repository_odb(&odb_raw, repo) == 0) state_->odb.reset(odb_raw);
    std::error_code failed;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, failed)) {
        const fs::path& path = entry.path();
        if (path.extension() != ".idx") continue;
        fs::path pack_path = path;
        pack_path.replace_extension(".pack");
        state_->packs.push_back(std::make_unique<LocalPack>(path, pack_path, access));
    }
}

LocalPacks::~LocalPacks() = default;

std::optional<LocalPacks::Stored> LocalPacks::stored_entry(const git_oid& oid) {
    for (std::size_t at = 0; at < state_->packs.size(); ++at) {
        LocalPack& pack = *state_->packs[at];
        std::optional<std::uint64_t> offset = pack.offset_of(oid);
        if (!offset) continue;
        std::optional<PackEntry> entry = pack.entry_at(*offset, state_->entry, &state_->ahead);
        if (!entry) return std::nullopt;
        Stored stored{std::string_view(state_->entry), entry->header_size, entry->size, std::nullopt};
        if (is_whole(entry->type)) return stored;
        // Each copied delta's base lies before it in its pack, or in a pack searched before it:
        // deltas copied from packs that hold an object twice can then never form a loop.
        if (entry->base_offset >= *offset) return std::nullopt;
        stored.delta_base = pack.id_at(entry->base_offset);
        if (!stored.delta_base) return std::nullopt;
        return stored;
    }
    return std::nullopt;
}

int LocalPacks::read(const git_oid& oid, Object& out) {
    try {
        if (std::optional<PackObject> object = state_->read(oid)) {
            out = std::move(*object);
            return 0;
        }
        if (!state_->odb) return fail_to_read(oid);
        git_odb_object* object_raw = nullptr;
        if (int found = git_odb_read(&object_raw, state_->odb.get(), &oid); found < 0) return found;
        std::unique_ptr<git_odb_object, decltype(&git_odb_object_free)> object(object_raw,
                                                                               &git_odb_object_free);
        out.type = git_odb_object_type(object.get());
        out.data = std::make_shared<const std::string>(
            static_cast<const char*>(git_odb_object_data(object.get())), git_odb_object_size(object.get()));
        return 0;
    } catch (const std::bad_alloc&) {
        git_error_set_oom();
        return -1;
    }
}

int LocalPacks::reading_repository(git_repository** out, git_repository* repo) {
    git_odb* odb_raw = nullptr;
    if (int made = git_odb_new(&odb_raw); made < 0) return made;
    std::unique_ptr<git_odb, decltype(&git_odb_free)> odb(odb_raw, &git_odb_free);

    auto* beneath = new RepositoryBackend{};
    if (int initialised = git_odb_init_backend(&beneath->parent, GIT_ODB_BACKEND_VERSION); initialised < 0) {
        delete beneath;
        return initialised;
    }
    if (int source = git_repository_odb(&beneath->source, repo); source < 0) {
        delete beneath;
        return source;
    }
    beneath->parent.read = RepositoryBackend::read;
    beneath->parent.read_header = RepositoryBackend::read_header;
    beneath->parent.exists = RepositoryBackend::exists;
    beneath->parent.free = RepositoryBackend::free;
    // From here on the database owns each backend it was given.
    if (int added = git_odb_add_backend(odb.get(), &beneath->parent, 1); added < 0) {
        RepositoryBackend::free(&beneath->parent);
        return added;
    }

    auto* packs = new PackBackend{};
    if (int initialised = git_odb_init_backend(&packs->parent, GIT_ODB_BACKEND_VERSION); initialised < 0) {
        delete packs;
        return initialised;
    }
    packs->state = state_.get();
    packs->parent.read = PackBackend::read;
    packs->parent.free = PackBackend::free;
    // Above the repository's own, so a packed object is read here first.
    if (int added = git_odb_add_backend(odb.get(), &packs->parent, 2); added < 0) {
        PackBackend::free(&packs->parent);
        return added;
    }
    return git_repository_wrap_odb(out, odb.get());
}

}  // namespace pelko::watcher
