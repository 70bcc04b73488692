#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Whole-file reads and replacements for files the user may be reading or editing at the same
// time: a replacement goes through a new file beside the old one, so a reader (the file watcher
// among them) sees either the old content or the new, never half of either.
namespace pelko::atomic_file {

// The file's bytes. A file that cannot be opened or read throws an Error "read {path}" with the
// system's reason.
std::string read_contents(const std::filesystem::path& path);

// Whether the new content is flushed to the disk before it takes the old file's place, so that
// after a crash the path holds either the old bytes or all of the new ones.
enum class Durability { Buffered, Synced };

struct Options {
    // The new file's permission bits; none: those of the regular file it replaces, else 0644.
    std::optional<mode_t> mode;
    Durability durability = Durability::Buffered;
    // Whether a path that exists by the time of the rename (a link included) is kept: the
    // replacement then fails at Install with EEXIST and the temporary file is gone again. Where
    // the file system allows, such a new file is written unnamed and linked in once whole, and a
    // failure names no temporary.
    bool keep_existing = false;
    // When given, receives the state of the file put in place (its inode, size and times, as an
    // index of the working folder records them), read right after the rename.
    struct ::stat* installed = nullptr;
};

// Why a replacement failed: the step and the system's error code. The temporary file is gone
// again and the old file is as it was.
struct Failure {
    enum class Step {
        // The temporary file could not be made.
        Create,
        // Its mode or content could not be written.
        Write,
        // Closing, flushing or renaming it over the path failed.
        Install,
    };
    Step step;
    int code;
    std::filesystem::path temporary;
};

// Puts `bytes` at `path` by writing a private temporary file in the same folder and renaming it
// over the path. The temporary file is created 0600 under a name no other writer can hold, and
// gets its final mode before any content. A link at the path is replaced, never written through.
// A file system that reports a failed write only at close fails the replacement there, before
// the rename could put a truncated file in place.
std::optional<Failure> try_replace(const std::filesystem::path& path, std::string_view bytes,
                                   const Options& options = {});

// try_replace with the content written by `write` to the open temporary file instead of given
// whole, for content that arrives in pieces (a download) or is checked before it takes the old
// file's place. What `write` throws leaves the old file as it was and the temporary gone, and is
// rethrown; `write` writes every byte itself and leaves the descriptor open.
std::optional<Failure> try_replace_with(const std::filesystem::path& path,
                                        const std::function<void(int fd)>& write,
                                        const Options& options = {});

// try_replace for the entry `name` of the open folder `folder`, so that a caller that reached the
// folder without following links writes exactly there. `name` is one plain entry name.
std::optional<Failure> try_replace_at(int folder, const std::string& name, std::string_view bytes,
                                      const Options& options = {});

// Puts a symbolic link to `target` at `path` as try_replace puts a file: made beside it under a
// temporary name and renamed over it, so the path never stands empty.
std::optional<Failure> try_replace_with_link(const std::filesystem::path& path, const std::string& target);

// The file at a path as it stood before a save replaced it, kept under a temporary name beside it
// (one is_temporary_name knows, which the watchers skip and no sweep takes while it is kept) by a
// second link to it. Putting it back renames that link over the path, which needs no room on the
// disk, where writing its bytes again needs as much room as they take. The link goes with the
// object unless put back.
class KeptFile {
public:
    // Keeps the regular file at `path`; keeps nothing when no regular file stands there. A
    // failure throws an Error "keep {path}" with the system's reason.
    explicit KeptFile(const std::filesystem::path& path);
    ~KeptFile();
    KeptFile(KeptFile&& other) noexcept;
    KeptFile& operator=(KeptFile&&) = delete;
    KeptFile(const KeptFile&) = delete;
    KeptFile& operator=(const KeptFile&) = delete;

    bool kept() const { return !link_.empty(); }
    // Puts the kept file at `path` (its own path, or one it is to stand at again), replacing
    // whatever stands there; false when nothing is kept. Throws an Error "put back {path}" with
    // the system's reason.
    bool put_back(const std::filesystem::path& path);

private:
    std::filesystem::path link_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// try_replace with the default options; a failure throws an Error "write {path}" with the
// system's reason.
void replace_contents(const std::filesystem::path& path, std::string_view bytes);

// Whether a single file name is one that a replacement gives its temporary file: a process
// killed between creating and renaming it leaves one behind, which is never the user's content.
bool is_temporary_name(std::string_view name);

// Whether the file at `path` is a temporary file left by an earlier run of this program: a
// temporary name whose file this process is not writing or keeping, and that was last written
// before this process started or is a second link to a file (a KeptFile whose save was cut
// short). Links are not followed.
bool is_stale_temporary(const std::filesystem::path& path);

}  // namespace pelko::atomic_file
