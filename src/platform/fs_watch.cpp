#include "platform/fs_watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "util/error.hpp"
#include "util/log.hpp"
#include "util/unique_fd.hpp"

namespace pelko::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Kind = FsEvent::Kind;

constexpr std::string_view TARGET = "pelko_lib::fs_watch";

// A writer that keeps its file open never sends the close that ends a write; its change is
// reported once the file has been quiet for this long.
constexpr std::chrono::milliseconds QUIET_PERIOD{100};
// A writer that never pauses is still reported this long after its first unreported change.
constexpr std::chrono::milliseconds LONGEST_HOLD{1000};
// The kernel queues the two halves of a rename one after the other, but a read may end
// between them; this long we wait for the second half before taking the first for a move out
// of the tree.
constexpr std::chrono::milliseconds MOVE_PAIR_WAIT{20};

// Folders are watched without following a link in their place; the close of a written file
// ends its write. Events of files that were unlinked while still open are of no interest.
constexpr std::uint32_t FOLDER_MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                      IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW |
                                      IN_EXCL_UNLINK;
// The root is the folder the caller chose, so a link there is followed; its own removal or
// move ends the watch.
constexpr std::uint32_t ROOT_MASK =
    (FOLDER_MASK & ~std::uint32_t{IN_DONT_FOLLOW}) | IN_DELETE_SELF | IN_MOVE_SELF;

std::string errno_text(int error) { return std::generic_category().message(error); }

// Whether two paths name the same folder now, without following a link in the last place.
bool is_same_folder(const fs::path& first, const fs::path& second) {
    struct stat first_info {};
    struct stat second_info {};
    return ::lstat(first.c_str(), &first_info) == 0 && ::lstat(second.c_str(), &second_info) == 0 &&
           first_info.st_dev == second_info.st_dev && first_info.st_ino == second_info.st_ino;
}

// One watched folder: its watch, the files it holds as last seen and its watched subfolders.
// Nodes never move in memory, so a folder renamed inside the tree keeps its identity and only
// its name and parent change.
struct Dir {
    Dir* parent = nullptr;
    std::string name;
    int wd = -1;
    std::set<std::string> files;
    std::map<std::string, std::unique_ptr<Dir>> children;
};

struct RawEvent {
    int wd = -1;
    std::uint32_t mask = 0;
    std::uint32_t cookie = 0;
    std::string name;
};

// A change not yet delivered, with the time it was last touched.
struct Pending {
    Kind kind = Kind::Modified;
    Clock::time_point first;
    Clock::time_point last;

    Clock::time_point due() const { return std::min(last + QUIET_PERIOD, first + LONGEST_HOLD); }
};

using FileKey = std::pair<const Dir*, std::string>;

struct Listing {
    std::vector<std::string> folders;
    std::vector<std::string> files;
};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The entries of one folder without following links: a link is listed as a file whatever it
// points to. None when the folder cannot be opened.
std::optional<Listing> list_folder(const fs::path& path, bool follow_link) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) return std::nullopt;
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
        ::close(fd);
        return std::nullopt;
    }
    Listing listing;
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool is_folder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info {};
            if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
            is_folder = S_ISDIR(info.st_mode);
        }
        (is_folder ? listing.folders : listing.files).push_back(std::move(name));
    }
    return listing;
}

enum class Report { No, Yes };

class InotifyWatcher final : public FsWatcher {
public:
    InotifyWatcher(fs::path root, Handler on_event, OverflowHandler on_overflow, FolderFilter skip_folder)
        : root_path_(std::move(root)),
          on_event_(std::move(on_event)),
          on_overflow_(std::move(on_overflow)),
          skip_folder_(std::move(skip_folder)) {
        inotify_ = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!inotify_) throw Error("start inotify", {errno_text(errno)});
        wake_ = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        if (!wake_) throw Error("create the watcher's wake-up descriptor", {errno_text(errno)});

        struct stat info {};
        if (::stat(root_path_.c_str(), &info) != 0)
            throw Error(fmt::format("watch {}", root_path_.string()), {errno_text(errno)});
        if (!S_ISDIR(info.st_mode))
            throw Error(fmt::format("watch {}", root_path_.string()), {"not a folder"});
        int wd = ::inotify_add_watch(inotify_.get(), root_path_.c_str(), ROOT_MASK);
        if (wd < 0) throw Error(fmt::format("watch {}", root_path_.string()), {errno_text(errno)});
        root_ = std::make_unique<Dir>();
        root_->wd = wd;
        folders_[wd] = root_.get();
        scan(*root_, Report::No);

        thread_ = std::thread([this] { run(); });
    }

    ~InotifyWatcher() override {
        stopping_ = true;
        std::uint64_t one = 1;
        // The eventfd counter cannot overflow from one write, so the write only fails when the
        // descriptor is gone, and then the thread is not waiting on it either.
        [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
        if (thread_.joinable()) thread_.join();
    }

private:
    // The watcher's thread: waits for kernel events, the end of a quiet period or the stop.
    void run() {
        while (!stopping_) {
            pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            int ready = ::poll(fds, 2, next_timeout_ms());
            if (ready < 0) {
                if (errno == EINTR) continue;
                log::error(TARGET, "the file watcher of {} stopped: {}", root_path_.string(),
                           errno_text(errno));
                return;
            }
            if (stopping_ || (fds[1].revents & POLLIN)) return;
            if (fds[0].revents & POLLIN) {
                if (!read_events()) return;
                process_queue();
            }
            flush_quiet();
        }
    }

    // Moves every event the kernel holds into the queue. False when inotify failed for good.
    bool read_events() {
        alignas(inotify_event) char buffer[64 * 1024];
        while (true) {
            ssize_t got = ::read(inotify_.get(), buffer, sizeof buffer);
            if (got < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN) return true;
                log::error(TARGET, "the file watcher of {} stopped: {}", root_path_.string(),
                           errno_text(errno));
                return false;
            }
            if (got == 0) return true;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                RawEvent raw{event->wd, event->mask, event->cookie, {}};
                if (event->len > 0) raw.name = event->name;
                queue_.push_back(std::move(raw));
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    void process_queue() {
        while (!queue_.empty() && !stopping_) {
            RawEvent event = std::move(queue_.front());
            queue_.pop_front();
            if (event.mask & IN_MOVED_FROM) {
                if (auto to = take_move_to(event.cookie)) {
                    handle_rename(event, *to);
                } else {
                    handle_moved_out(event);
                }
                continue;
            }
            handle(event);
        }
    }

    // The second half of a rename: looked for in the queue, then read for a short while.
    std::optional<RawEvent> take_move_to(std::uint32_t cookie) {
        auto find = [&]() -> std::optional<RawEvent> {
            auto it = std::find_if(queue_.begin(), queue_.end(), [&](const RawEvent& e) {
                return (e.mask & IN_MOVED_TO) && e.cookie == cookie;
            });
            if (it == queue_.end()) return std::nullopt;
            RawEvent found = std::move(*it);
            queue_.erase(it);
            return found;
        };
        if (auto found = find()) return found;
        // Other events queued after the first half mean the second half is not coming.
        if (!queue_.empty()) return std::nullopt;
        auto deadline = Clock::now() + MOVE_PAIR_WAIT;
        while (!stopping_) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            int ready = ::poll(fds, 2, static_cast<int>(left));
            if (ready < 0 && errno != EINTR) break;
            if (fds[1].revents & POLLIN) break;
            if (fds[0].revents & POLLIN) {
                if (!read_events()) break;
                if (auto found = find()) return found;
                if (!queue_.empty()) break;
            }
        }
        return std::nullopt;
    }

    void handle(const RawEvent& event) {
        if (event.mask & IN_Q_OVERFLOW) {
            overflowed();
            return;
        }
        auto it = folders_.find(event.wd);
        if (it == folders_.end()) return;
        Dir& dir = *it->second;
        if (event.mask & IN_IGNORED) {
            // The kernel dropped the watch: the folder was deleted (its entry in the parent goes
            // with the parent's own event) or its file system went away.
            folders_.erase(it);
            dir.wd = -1;
            if (&dir == root_.get()) root_lost();
            return;
        }
        if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
            if (&dir == root_.get()) root_lost();
            return;
        }
        if (event.name.empty()) return;
        bool is_folder = event.mask & IN_ISDIR;
        if (event.mask & IN_CREATE) {
            if (is_folder) {
                folder_appeared(dir, event.name, Report::Yes);
            } else if (dir.files.insert(event.name).second) {
                // A name already known was found by the scan of a new folder before its own
                // creation event arrived.
                note_created(dir, event.name);
            }
        } else if (event.mask & IN_DELETE) {
            if (is_folder) {
                folder_gone(dir, event.name);
            } else {
                file_gone(dir, event.name);
            }
        } else if (event.mask & IN_MOVED_TO) {
            if (is_folder) {
                folder_moved_in(dir, event.name);
            } else {
                file_moved_in(dir, event.name);
            }
        } else if (event.mask & (IN_MODIFY | IN_ATTRIB)) {
            if (!is_folder) touch(dir, event.name);
        } else if (event.mask & IN_CLOSE_WRITE) {
            if (!is_folder) close_written(dir, event.name);
        }
    }

    void handle_moved_out(const RawEvent& from) {
        auto it = folders_.find(from.wd);
        if (it == folders_.end()) return;
        if (from.mask & IN_ISDIR) {
            folder_gone(*it->second, from.name);
        } else {
            file_gone(*it->second, from.name);
        }
    }

    void handle_rename(const RawEvent& from, const RawEvent& to) {
        auto from_it = folders_.find(from.wd);
        auto to_it = folders_.find(to.wd);
        if (to_it == folders_.end()) {
            handle_moved_out(from);
            return;
        }
        if (from_it == folders_.end()) {
            handle(to);
            return;
        }
        Dir& from_dir = *from_it->second;
        Dir& to_dir = *to_it->second;
        if (from.mask & IN_ISDIR) {
            rename_folder(from_dir, from.name, to_dir, to.name);
        } else {
            rename_file(from_dir, from.name, to_dir, to.name);
        }
    }

    void rename_file(Dir& from, const std::string& from_name, Dir& to, const std::string& to_name) {
        auto pending = take_pending(from, from_name);
        from.files.erase(from_name);
        take_pending(to, to_name);
        to.files.insert(to_name);
        // A file that was never announced under its old name is announced under the new one.
        if (!pending || pending->kind != Kind::Created)
            deliver(Kind::Renamed, {path_of(from) / from_name, path_of(to) / to_name});
        // A write still under way is reported at its end, under the new name.
        if (pending) pending_[{&to, to_name}] = *pending;
    }

    void rename_folder(Dir& from, const std::string& from_name, Dir& to, const std::string& to_name) {
        auto it = from.children.find(from_name);
        if (it == from.children.end()) {
            // A folder we did not watch (a junk name, say) now has a name we watch.
            folder_moved_in(to, to_name);
            return;
        }
        if (is_ignored_folder(to_name)) {
            folder_gone(from, from_name);
            return;
        }
        Dir& moved = *it->second;
        fs::path old_path = path_of(moved);
        // A rename may replace an empty folder.
        if (auto replaced = to.children.find(to_name);
            replaced != to.children.end() && replaced->second.get() != &moved) {
            remove_tree(*replaced->second, Report::Yes);
            to.children.erase(replaced);
        }
        relink(moved, to, to_name);
        report_renamed_tree(moved, old_path, path_of(moved));
    }

    // Hangs a watched folder under a new parent and name. The node keeps its identity, so its
    // watch and the changes held for its files go with it.
    void relink(Dir& dir, Dir& to, const std::string& to_name) {
        auto& siblings = dir.parent->children;
        auto it = siblings.find(dir.name);
        std::unique_ptr<Dir> node = std::move(it->second);
        siblings.erase(it);
        node->parent = &to;
        node->name = to_name;
        to.children[to_name] = std::move(node);
    }

    void report_renamed_tree(const Dir& dir, const fs::path& old_path, const fs::path& new_path) {
        for (const auto& name : dir.files) {
            auto pending = pending_.find({&dir, name});
            if (pending != pending_.end() && pending->second.kind == Kind::Created) continue;
            deliver(Kind::Renamed, {old_path / name, new_path / name});
        }
        for (const auto& [name, child] : dir.children)
            report_renamed_tree(*child, old_path / name, new_path / name);
    }

    void folder_appeared(Dir& parent, const std::string& name, Report report) {
        if (is_ignored_folder(name) || parent.children.count(name)) return;
        if (Dir* dir = add_folder(parent, name, report)) scan(*dir, report);
    }

    void folder_moved_in(Dir& parent, const std::string& name) {
        if (auto replaced = parent.children.find(name); replaced != parent.children.end()) {
            // The scan of a folder made just before the move may have found this folder here
            // already and moved its record, before this event of the move was read.
            if (is_watched_as(*replaced->second, path_of(parent) / name)) return;
            remove_tree(*replaced->second, Report::Yes);
            parent.children.erase(replaced);
        }
        folder_appeared(parent, name, Report::Yes);
    }

    void folder_gone(Dir& parent, const std::string& name) {
        auto it = parent.children.find(name);
        if (it == parent.children.end()) return;
        remove_tree(*it->second, Report::Yes);
        parent.children.erase(it);
    }

    void file_gone(Dir& dir, const std::string& name) {
        auto pending = take_pending(dir, name);
        dir.files.erase(name);
        // A file that came and went within its quiet period was never announced.
        if (pending && pending->kind == Kind::Created) return;
        deliver(Kind::Removed, {path_of(dir) / name});
    }

    void file_moved_in(Dir& dir, const std::string& name) {
        take_pending(dir, name);
        dir.files.insert(name);
        deliver(Kind::Created, {path_of(dir) / name});
    }

    // A content or attribute change: held until the write ends or the file is quiet.
    void touch(Dir& dir, const std::string& name) {
        if (dir.files.insert(name).second) {
            note_created(dir, name);
            return;
        }
        auto now = Clock::now();
        auto [it, inserted] = pending_.try_emplace({&dir, name}, Pending{Kind::Modified, now, now});
        if (!inserted) it->second.last = now;
    }

    // A writer closed the file. Without a held change it still counts as one: writes through a
    // memory mapping send no modify events, and one more report of an unchanged file is cheap.
    void close_written(Dir& dir, const std::string& name) {
        bool unknown = dir.files.insert(name).second;
        auto pending = take_pending(dir, name);
        Kind kind = pending ? pending->kind : unknown ? Kind::Created : Kind::Modified;
        deliver(kind, {path_of(dir) / name});
    }

    void note_created(const Dir& dir, const std::string& name) {
        auto now = Clock::now();
        pending_[{&dir, name}] = Pending{Kind::Created, now, now};
    }

    std::optional<Pending> take_pending(const Dir& dir, const std::string& name) {
        auto it = pending_.find({&dir, name});
        if (it == pending_.end()) return std::nullopt;
        Pending pending = it->second;
        pending_.erase(it);
        return pending;
    }

    void drop_pending_of(const Dir& dir) {
        auto first = pending_.lower_bound({&dir, std::string()});
        auto last = first;
        while (last != pending_.end() && last->first.first == &dir) ++last;
        pending_.erase(first, last);
    }

    // Delivers the changes whose quiet period ended (or that were held too long), in the order
    // they were last touched.
    void flush_quiet() {
        auto now = Clock::now();
        std::vector<std::pair<Pending, fs::path>> due;
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->second.due() <= now) {
                due.emplace_back(it->second, path_of(*it->first.first) / it->first.second);
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
        std::stable_sort(due.begin(), due.end(),
                         [](const auto& a, const auto& b) { return a.first.last < b.first.last; });
        for (auto& [pending, path] : due) {
            if (stopping_) return;
            deliver(pending.kind, {std::move(path)});
        }
    }

    int next_timeout_ms() const {
        if (pending_.empty()) return -1;
        auto next = std::min_element(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) {
                        return a.second.due() < b.second.due();
                    })->second.due();
        auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
        return static_cast<int>(std::max<std::int64_t>(left, 0));
    }

    // Watches a subfolder; none when it cannot be watched (gone, unreadable, a link, or the
    // watch limit reached) or is watched already.
    Dir* add_folder(Dir& parent, const std::string& name, Report report) {
        fs::path path = path_of(parent) / name;
        int wd = ::inotify_add_watch(inotify_.get(), path.c_str(), FOLDER_MASK);
        if (wd < 0) {
            if (errno == ENOSPC && !warned_limit_) {
                warned_limit_ = true;
                log::warn(TARGET,
                          "the inotify watch limit is reached: {} and further new folders below {} are not "
                          "watched (raise fs.inotify.max_user_watches)",
                          path.string(), root_path_.string());
            }
            return nullptr;
        }
        // The kernel gives a folder watched already its own watch again.
        if (auto known = folders_.find(wd); known != folders_.end()) {
            follow_moved_folder(*known->second, parent, name, report);
            return nullptr;
        }
        auto node = std::make_unique<Dir>();
        node->parent = &parent;
        node->name = name;
        node->wd = wd;
        Dir* dir = node.get();
        parent.children[name] = std::move(node);
        folders_[wd] = dir;
        return dir;
    }

    // A watched folder found under a new name was moved there, and its new parent was not yet
    // watched when it moved: the kernel reported only the move out of the old place, and that
    // event may still be queued. Its record moves now, as for a rename, so the stale event finds
    // nothing under the old name and the folder's watch stays.
    void follow_moved_folder(Dir& dir, Dir& parent, const std::string& name, Report report) {
        // A folder that holds its new parent in the record is a record out of date (the root
        // is among them), and one still in its old place as well is seen twice through a bind
        // mount; neither is moved.
        for (const Dir* at = &parent; at; at = at->parent) {
            if (at == &dir) return;
        }
        fs::path old_path = path_of(dir);
        fs::path new_path = path_of(parent) / name;
        if (is_same_folder(old_path, new_path)) return;
        relink(dir, parent, name);
        if (report == Report::Yes) report_renamed_tree(dir, old_path, new_path);
    }

    // Whether the folder at `path` is the one `dir` watches. The kernel hands back a folder's
    // existing watch, and a folder that is not watched yet would get its watch next anyway.
    bool is_watched_as(const Dir& dir, const fs::path& path) {
        return dir.wd >= 0 && ::inotify_add_watch(inotify_.get(), path.c_str(), FOLDER_MASK) == dir.wd;
    }

    // Records what a newly watched folder holds, watching its subfolders; with Report::Yes every
    // file found is announced as created once its quiet period ends or its writer closes it.
    void scan(Dir& dir, Report report) {
        auto listing = list_folder(path_of(dir), &dir == root_.get());
        if (!listing) return;
        for (auto& name : listing->files) {
            if (dir.files.insert(name).second && report == Report::Yes) note_created(dir, name);
        }
        for (auto& name : listing->folders) folder_appeared(dir, name, report);
    }

    // Forgets a folder and everything below it; with Report::Yes every file it held is
    // reported removed.
    void remove_tree(Dir& dir, Report report) {
        for (auto& [name, child] : dir.children) remove_tree(*child, report);
        dir.children.clear();
        if (report == Report::Yes) {
            fs::path path = path_of(dir);
            for (const auto& name : dir.files) {
                auto pending = take_pending(dir, name);
                if (pending && pending->kind == Kind::Created) continue;
                deliver(Kind::Removed, {path / name});
            }
        }
        drop_pending_of(dir);
        dir.files.clear();
        if (dir.wd >= 0) {
            ::inotify_rm_watch(inotify_.get(), dir.wd);
            folders_.erase(dir.wd);
            dir.wd = -1;
        }
    }

    // The root was deleted or moved away: nothing below its path is there any more.
    void root_lost() {
        remove_tree(*root_, Report::Yes);
        queue_.clear();
    }

    // The kernel dropped events. The record is brought back in line with the disk (folders
    // that appeared meanwhile get their watches) before the consumer is told to sweep the tree.
    void overflowed() {
        if (root_->wd >= 0) {
            prune(*root_);
            grow(*root_);
        }
        try {
            on_overflow_();
        } catch (const std::exception& e) {
            log::warn(TARGET, "the overflow handler of the file watcher failed: {}", full_message(e));
        }
    }

    void prune(Dir& dir) {
        auto listing = list_folder(path_of(dir), &dir == root_.get());
        if (!listing) return;
        std::set<std::string> files(listing->files.begin(), listing->files.end());
        std::set<std::string> folders(listing->folders.begin(), listing->folders.end());
        for (auto it = dir.files.begin(); it != dir.files.end();) {
            if (files.count(*it)) {
                ++it;
            } else {
                take_pending(dir, *it);
                it = dir.files.erase(it);
            }
        }
        dir.files.insert(files.begin(), files.end());
        for (auto it = dir.children.begin(); it != dir.children.end();) {
            if (folders.count(it->first)) {
                prune(*it->second);
                ++it;
            } else {
                remove_tree(*it->second, Report::No);
                it = dir.children.erase(it);
            }
        }
    }

    // Runs after the whole tree was pruned, so a folder renamed meanwhile has lost its old watch
    // before its new name is watched.
    void grow(Dir& dir) {
        auto listing = list_folder(path_of(dir), &dir == root_.get());
        if (!listing) return;
        for (auto& name : listing->folders) {
            if (auto it = dir.children.find(name); it != dir.children.end()) {
                grow(*it->second);
            } else {
                folder_appeared(dir, name, Report::No);
            }
        }
    }

    fs::path path_of(const Dir& dir) const {
        std::vector<const std::string*> names;
        for (const Dir* at = &dir; at->parent; at = at->parent) names.push_back(&at->name);
        fs::path path = root_path_;
        for (auto it = names.rbegin(); it != names.rend(); ++it) path /= **it;
        return path;
    }

    void deliver(Kind kind, std::vector<fs::path> paths) {
        try {
            on_event_(FsEvent{kind, std::move(paths)});
        } catch (const std::exception& e) {
            log::warn(TARGET, "a file change handler failed: {}", full_message(e));
        }
    }

    bool is_ignored_folder(std::string_view name) const {
        return name == ".git" || (skip_folder_ && skip_folder_(name));
    }

    fs::path root_path_;
    Handler on_event_;
    OverflowHandler on_overflow_;
    FolderFilter skip_folder_;
    UniqueFd inotify_;
    UniqueFd wake_;
    std::unique_ptr<Dir> root_;
    std::unordered_map<int, Dir*> folders_;
    std::map<FileKey, Pending> pending_;
    std::deque<RawEvent> queue_;
    bool warned_limit_ = false;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace

std::unique_ptr<FsWatcher> FsWatcher::start(const std::filesystem::path& root, Handler on_event,
                                            OverflowHandler on_overflow, FolderFilter skip_folder) {
    std::error_code error;
    fs::path absolute = fs::absolute(root, error);
    if (error) throw Error(fmt::format("watch {}", root.string()), {error.message()});
    return std::make_unique<InotifyWatcher>(std::move(absolute), std::move(on_event), std::move(on_overflow),
                                            std::move(skip_folder));
}

}  // namespace pelko::platform
