#include "index/pack_file.hpp"

#include <fcntl.h>
#include <git2/sys/odb_backend.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/big_endian.hpp"
#include "util/error.hpp"
#include "util/git.hpp"
#include "util/hex.hpp"

namespace pelko::watcher {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t SHA1_SIZE = 20;
using Sha1 = std::array<unsigned char, SHA1_SIZE>;

// Bytes gathered before they go to the file in one write.
constexpr std::size_t WRITE_CHUNK = 1 << 20;

// An offset from which the index names the object through its table of 8-byte offsets.
constexpr std::uint64_t LARGE_OFFSET = 0x80000000u;

[[noreturn]] void fail(const std::string& what, int error) {
    throw Error("write a pack: " + what, {std::strerror(error)}, Error::Origin::Io);
}

class Sha1Hasher {
public:
    Sha1Hasher() : context_(EVP_MD_CTX_new()) {
        if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha1(), nullptr) != 1)
            throw Error("write a pack: sha-1 failed");
    }

    void update(const void* bytes, std::size_t size) {
        if (EVP_DigestUpdate(context_.get(), bytes, size) != 1) throw Error("write a pack: sha-1 failed");
    }

    Sha1 finish() {
        Sha1 digest{};
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1 || length != SHA1_SIZE)
            throw Error("write a pack: sha-1 failed");
        return digest;
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> context_;
};

// A file being written under a temporary name in the pack folder, removed unless it was renamed
// into place.
class TempFile {
public:
    TempFile(const fs::path& folder, const char* prefix) {
        std::string pattern = (folder / (std::string(prefix) + "XXXXXX")).string();
        fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd_ < 0) fail("create a file in " + folder.string(), errno);
        path_ = pattern;
    }

    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    void write(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t wrote = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote < 0) fail("write " + path_, errno);
            done += static_cast<std::size_t>(wrote);
        }
    }

    // Synced, read-only as git leaves its packs, and closed.
    void finish() {
        if (::fsync(fd_) != 0) fail("sync " + path_, errno);
        if (::fchmod(fd_, 0444) != 0) fail("protect " + path_, errno);
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) fail("close " + path_, errno);
    }

    void rename_to(const fs::path& target) {
        if (::rename(path_.c_str(), target.c_str()) != 0) fail("rename " + path_, errno);
        path_.clear();
    }

private:
    int fd_ = -1;
    std::string path_;
};

// The pack's bytes on their way to the file, with the checksum of everything written and the
// CRC-32 of the current object.
class PackStream {
public:
    explicit PackStream(TempFile& file) : file_(file) {}

    void add(const void* bytes, std::size_t size) {
        hasher_.update(bytes, size);
        crc_ = static_cast<std::uint32_t>(
            crc32(crc_, static_cast<const Bytef*>(bytes), static_cast<uInt>(size)));
        buffer_.append(static_cast<const char*>(bytes), size);
        written_ += size;
        if (buffer_.size() >= WRITE_CHUNK) flush();
    }

    void start_object() { crc_ = static_cast<std::uint32_t>(crc32(0, nullptr, 0)); }
    std::uint32_t object_crc() const { return crc_; }
    std::uint64_t offset() const { return written_; }

    // Ends the pack with its checksum, which it gives.
    Sha1 finish() {
        const Sha1 checksum = hasher_.finish();
        buffer_.append(reinterpret_cast<const char*>(checksum.data()), checksum.size());
        flush();
        return checksum;
    }

private:
    void flush() {
        file_.write(buffer_);
        buffer_.clear();
    }

    TempFile& file_;
    Sha1Hasher hasher_;
    std::string buffer_;
    std::uint64_t written_ = 0;
    std::uint32_t crc_ = 0;
};

// One zlib stream reused for every object of the pack: its state (a quarter of a megabyte) is
// set up once, not once an object.
class Deflater {
public:
    Deflater() {
        if (deflateInit(&stream_, Z_BEST_SPEED) != Z_OK) throw Error("write a pack: zlib failed");
    }
    ~Deflater() { deflateEnd(&stream_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Compresses `size` bytes as one zlib stream, giving each piece of it to `sink`.
    template <class Sink>
    void compress(const void* bytes, std::size_t size, Sink&& sink) {
        if (deflateReset(&stream_) != Z_OK) throw Error("write a pack: zlib failed");
        stream_.next_in = static_cast<Bytef*>(const_cast<void*>(bytes));
        std::size_t left = size;
        int status = Z_OK;
        do {
            // zlib counts its input in 32-bit lengths; a larger object goes in in pieces.
            const auto piece = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
            stream_.avail_in = piece;
            left -= piece;
            const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
            do {
                stream_.next_out = out_.data();
                stream_.avail_out = static_cast<uInt>(out_.size());
                status = deflate(&stream_, flush);
                if (status == Z_STREAM_ERROR) throw Error("write a pack: zlib failed");
                sink(out_.data(), out_.size() - stream_.avail_out);
            } while (stream_.avail_out == 0);
        } while (left > 0);
        if (status != Z_STREAM_END) throw Error("write a pack: zlib failed");
    }

private:
    z_stream stream_{};
    std::array<Bytef, 64 * 1024> out_{};
};

// `size` bytes as a zlib stream of stored blocks, given to `sink`: what deflate writes at
// Z_NO_COMPRESSION, without setting up and resetting a compressor for each object.
template <class Sink>
void store(const void* bytes, std::size_t size, Sink&& sink) {
    constexpr std::size_t MOST = 0xffff;
    const unsigned char header[] = {0x78, 0x01};
    sink(header, sizeof header);
    const auto* at = static_cast<const unsigned char*>(bytes);
    std::size_t left = size;
    do {
        const std::size_t piece = std::min(left, MOST);
        left -= piece;
        const unsigned char block[] = {
            static_cast<unsigned char>(left == 0 ? 1 : 0), static_cast<unsigned char>(piece & 0xff),
            static_cast<unsigned char>(piece >> 8), static_cast<unsigned char>(~piece & 0xff),
            static_cast<unsigned char>((~piece >> 8) & 0xff)};
        sink(block, sizeof block);
        if (piece > 0) sink(at, piece);
        at += piece;
    } while (left > 0);
    uLong checksum = adler32(0L, Z_NULL, 0);
    for (std::size_t done = 0; done < size;) {
        const auto piece = static_cast<uInt>(std::min<std::size_t>(size - done, 1u << 30));
        checksum = adler32(checksum, static_cast<const Bytef*>(bytes) + done, piece);
        done += piece;
    }
    const unsigned char trailer[] = {static_cast<unsigned char>((checksum >> 24) & 0xff),
                                     static_cast<unsigned char>((checksum >> 16) & 0xff),
                                     static_cast<unsigned char>((checksum >> 8) & 0xff),
                                     static_cast<unsigned char>(checksum & 0xff)};
    sink(trailer, sizeof trailer);
}

// The type and size of an object as a pack entry begins with them: the type and the low four
// bits of the size, then seven bits a byte while more follow.
std::string entry_header(git_object_t type, std::uint64_t size) {
    std::string header;
    unsigned byte = (static_cast<unsigned>(type) << 4) | (size & 0x0f);
    size >>= 4;
    while (size != 0) {
        header += static_cast<char>(byte | 0x80);
        byte = size & 0x7f;
        size >>= 7;
    }
    header += static_cast<char>(byte);
    return header;
}

// Only blobs are compressed, at zlib's fastest level: they are the files, of any size. Trees are
// stored as they are: a run rewrites the root tree and a folder's for every commit, most of their
// bytes are object ids that do not compress, and compressing them took the most of the pack's
// time. A commit is a few hundred bytes of text, and so is a tree's delta: setting up the
// compressor for each took longer than all the rest of writing them, to save a few dozen bytes.
bool compressed(git_object_t type) { return type == GIT_OBJECT_BLOB; }

// The pack entry type of an object stored as a delta against an earlier entry of the same pack.
constexpr unsigned OFS_DELTA = 6;

// A tree of a run differs from the tree of the same folder one commit before by one entry, so it
// is stored as a delta against one of the last few trees written: what they share at the start
// and at the end is copied, the rest inserted. A chain of deltas is cut at git's own depth, so no
// tree takes more than that many steps to read.
constexpr std::size_t DELTA_CANDIDATES = 8;
constexpr int MAX_DELTA_DEPTH = 50;

// A delta this small (one changed entry of a tree) is as good as any: the search ends there rather
// than comparing the tree with every candidate, each a scan of the whole tree when it is the root.
constexpr std::size_t SMALL_DELTA = 96;

// Blocks compared with one memcmp before the bytes of the differing block are looked at one by one.
constexpr std::size_t COMPARE_BLOCK = 64;

// How many bytes `a` and `b` share at their start.
std::size_t common_prefix(std::string_view a, std::string_view b) {
    const std::size_t most = std::min(a.size(), b.size());
    std::size_t at = 0;
    while (at + COMPARE_BLOCK <= most && std::memcmp(a.data() + at, b.data() + at, COMPARE_BLOCK) == 0)
        at += COMPARE_BLOCK;
    while (at < most && a[at] == b[at]) ++at;
    return at;
}

// How many bytes `a` and `b` share at their end, at most `most`.
std::size_t common_suffix(std::string_view a, std::string_view b, std::size_t most) {
    const char* a_end = a.data() + a.size();
    const char* b_end = b.data() + b.size();
    std::size_t at = 0;
    while (at + COMPARE_BLOCK <= most &&
           std::memcmp(a_end - at - COMPARE_BLOCK, b_end - at - COMPARE_BLOCK, COMPARE_BLOCK) == 0)
        at += COMPARE_BLOCK;
    while (at < most &&
           a_end[-1 - static_cast<std::ptrdiff_t>(at)] == b_end[-1 - static_cast<std::ptrdiff_t>(at)])
        ++at;
    return at;
}

void put_varint(std::string& out, std::uint64_t value) {
    do {
        unsigned byte = value & 0x7f;
        value >>= 7;
        if (value != 0) byte |= 0x80;
        out += static_cast<char>(byte);
    } while (value != 0);
}

// A delta's instruction to copy `size` bytes at `offset` of its base.
void put_copy(std::string& out, std::uint64_t offset, std::uint64_t size) {
    while (size > 0) {
        const std::uint64_t piece = std::min<std::uint64_t>(size, 0xffffff);
        unsigned op = 0x80;
        std::string args;
        for (int i = 0; i < 4; ++i) {
            const unsigned byte = (offset >> (8 * i)) & 0xff;
            if (byte != 0) {
                op |= 1u << i;
                args += static_cast<char>(byte);
            }
        }
        for (int i = 0; i < 3; ++i) {
            const unsigned byte = (piece >> (8 * i)) & 0xff;
            if (byte != 0) {
                op |= 0x10u << i;
                args += static_cast<char>(byte);
            }
        }
        out += static_cast<char>(op);
        out += args;
        offset += piece;
        size -= piece;
    }
}

// A delta's instruction to insert the bytes given, at most 127 an instruction.
void put_insert(std::string& out, std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t piece = std::min<std::size_t>(bytes.size(), 127);
        out += static_cast<char>(piece);
        out.append(bytes.substr(0, piece));
        bytes.remove_prefix(piece);
    }
}

// git refuses to apply a delta shorter than this (its DELTA_SIZE_MIN), as the delta of an empty
// target against a base of less than 16 KiB is: its two sizes and no instruction. The pack would
// hold an object git cannot read.
constexpr std::size_t SHORTEST_DELTA = 4;

// `target` as a delta against `base`: the bytes they share at the start and at the end copied,
// those between inserted. None when it would save less than three quarters of the target, or
// would be too short for git to apply (an empty target's).
std::optional<std::string> delta_of(std::string_view base, std::string_view target) {
    const std::size_t most = std::min(base.size(), target.size());
    const std::size_t prefix = common_prefix(base, target);
    const std::size_t suffix = common_suffix(base, target, most - prefix);
    const std::size_t inserted = target.size() - prefix - suffix;
    if (inserted * 4 > target.size()) return std::nullopt;
    std::string delta;
    put_varint(delta, base.size());
    put_varint(delta, target.size());
    put_copy(delta, 0, prefix);
    put_insert(delta, target.substr(prefix, inserted));
    put_copy(delta, base.size() - suffix, suffix);
    if (delta.size() < SHORTEST_DELTA) return std::nullopt;
    return delta;
}

// The distance back to a delta's base, as an OFS_DELTA entry names it after its header.
std::string base_distance(std::uint64_t distance) {
    std::array<char, 10> bytes{};
    std::size_t at = bytes.size() - 1;
    bytes[at] = static_cast<char>(distance & 0x7f);
    while ((distance >>= 7) != 0) bytes[--at] = static_cast<char>(0x80 | (--distance & 0x7f));
    return std::string(bytes.data() + at, bytes.size() - at);
}

// A tree written whole or as a delta, kept as a base for the trees after it.
struct WrittenTree {
    std::string bytes;
    std::uint64_t offset;
    int depth;
};

struct Entry {
    git_oid id;
    std::uint32_t crc;
    std::uint64_t offset;
};

// The index of a pack (version 2): the fan-out table, the sorted ids, their CRC-32s, their
// offsets (those past 2 GiB through a table of 8-byte ones), the pack's checksum and the index's
// own.
std::string index_of(std::vector<Entry> entries, const Sha1& pack_checksum) {
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return git_oid_cmp(&a.id, &b.id) < 0; });
    std::string index("\377tOc", 4);
    big_endian::append<std::uint32_t>(index, 2);
    std::array<std::uint32_t, 256> fanout{};
    for (const Entry& entry : entries) ++fanout[entry.id.id[0]];
    std::uint32_t total = 0;
    for (std::uint32_t& count : fanout) {
        total += count;
        count = total;
    }
    for (std::uint32_t count : fanout) big_endian::append<std::uint32_t>(index, count);
    for (const Entry& entry : entries) index.append(reinterpret_cast<const char*>(entry.id.id), SHA1_SIZE);
    for (const Entry& entry : entries) big_endian::append<std::uint32_t>(index, entry.crc);
    std::string large;
    std::uint32_t large_count = 0;
    for (const Entry& entry : entries) {
        if (entry.offset < LARGE_OFFSET) {
            big_endian::append<std::uint32_t>(index, static_cast<std::uint32_t>(entry.offset));
        } else {
            big_endian::append<std::uint32_t>(index,
                                              static_cast<std::uint32_t>(LARGE_OFFSET) | large_count++);
            big_endian::append<std::uint64_t>(large, entry.offset);
        }
    }
    index += large;
    index.append(reinterpret_cast<const char*>(pack_checksum.data()), pack_checksum.size());
    Sha1Hasher hasher;
    hasher.update(index.data(), index.size());
    const Sha1 own = hasher.finish();
    index.append(reinterpret_cast<const char*>(own.data()), own.size());
    return index;
}

void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail("open " + folder.string(), errno);
    const int synced = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (synced != 0) fail("sync " + folder.string(), error);
}

using OdbObject = git::Handle<git_odb_object, git_odb_object_free>;

// One object's type and bytes, read from `memory` when it holds the object, else from `odb`.
struct Object {
    git_object_t type = GIT_OBJECT_INVALID;
    const void* data = nullptr;
    std::size_t size = 0;

    Object(git_odb& odb, git_odb_backend* memory, const git_oid& id) : memory_(memory) {
        if (memory != nullptr && memory->read != nullptr) {
            const int found = memory->read(&owned_, &size, &type, memory, &id);
            if (found == 0) {
                data = owned_;
                return;
            }
            if (found != GIT_ENOTFOUND) git::check(found);
        }
        git_odb_object* raw = nullptr;
        git::check(git_odb_read(&raw, &odb, &id));
        object_.reset(raw);
        type = git_odb_object_type(raw);
        data = git_odb_object_data(raw);
        size = git_odb_object_size(raw);
    }

    ~Object() {
        if (owned_ != nullptr) git_odb_backend_data_free(memory_, owned_);
    }

    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

private:
    git_odb_backend* memory_;
    void* owned_ = nullptr;
    OdbObject object_;
};

}  // namespace

std::string write_pack_file(git_odb& odb, const std::vector<git_oid>& ids, const fs::path& folder,
                            git_odb_backend* memory) {
    // Each object once, in the order first named.
    std::vector<git_oid> unique;
    unique.reserve(ids.size());
    {
        std::vector<git_oid> sorted = ids;
        std::sort(sorted.begin(), sorted.end(),
                  [](const git_oid& a, const git_oid& b) { return git_oid_cmp(&a, &b) < 0; });
        std::vector<bool> taken(sorted.size(), false);
        for (const git_oid& id : ids) {
            auto at =
                std::lower_bound(sorted.begin(), sorted.end(), id,
                                 [](const git_oid& a, const git_oid& b) { return git_oid_cmp(&a, &b) < 0; });
            const auto slot = static_cast<std::size_t>(at - sorted.begin());
            if (taken[slot]) continue;
            taken[slot] = true;
            unique.push_back(id);
        }
    }

    TempFile pack(folder, "tmp_pack_");
    PackStream stream(pack);
    std::string header("PACK", 4);
    big_endian::append<std::uint32_t>(header, 2);
    big_endian::append<std::uint32_t>(header, static_cast<std::uint32_t>(unique.size()));
    stream.add(header.data(), header.size());

    Deflater deflater;
    std::vector<Entry> entries;
    entries.reserve(unique.size());
    auto sink = [&](const void* bytes, std::size_t length) { stream.add(bytes, length); };
    std::deque<WrittenTree> trees;
    for (const git_oid& id : unique) {
        Object object(odb, memory, id);
        const std::uint64_t offset = stream.offset();
        entries.push_back({id, 0, offset});
        stream.start_object();
        const std::string_view bytes(static_cast<const char*>(object.data), object.size);
        std::optional<std::string> delta;
        const WrittenTree* base = nullptr;
        if (object.type == GIT_OBJECT_TREE) {
            for (auto tree = trees.rbegin(); tree != trees.rend(); ++tree) {
                if (tree->depth >= MAX_DELTA_DEPTH) continue;
                std::optional<std::string> tried = delta_of(tree->bytes, bytes);
                if (tried && (!delta || tried->size() < delta->size())) {
                    delta = std::move(tried);
                    base = &*tree;
                }
                if (delta && delta->size() <= SMALL_DELTA) break;
            }
        }
        if (delta) {
            const std::string entry = entry_header(static_cast<git_object_t>(OFS_DELTA), delta->size()) +
                                      base_distance(offset - base->offset);
            stream.add(entry.data(), entry.size());
            store(delta->data(), delta->size(), sink);
        } else {
            const std::string entry = entry_header(object.type, object.size);
            stream.add(entry.data(), entry.size());
            if (compressed(object.type)) {
                deflater.compress(object.data, object.size, sink);
            } else {
                store(object.data, object.size, sink);
            }
        }
        entries.back().crc = stream.object_crc();
        if (object.type == GIT_OBJECT_TREE) {
            trees.push_back({std::string(bytes), offset, delta ? base->depth + 1 : 0});
            if (trees.size() > DELTA_CANDIDATES) trees.pop_front();
        }
    }
    const Sha1 checksum = stream.finish();
    pack.finish();

    TempFile index(folder, "tmp_idx_");
    index.write(index_of(std::move(entries), checksum));
    index.finish();

    const std::string name = "pack-" + hex::encode(std::string_view(
                                           reinterpret_cast<const char*>(checksum.data()), checksum.size()));
    pack.rename_to(folder / (name + ".pack"));
    index.rename_to(folder / (name + ".idx"));
    sync_folder(folder);
    return name;
}

}  // namespace pelko::watcher
