#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/app.hpp"
#include "core/db.hpp"
#include "identity/identity.hpp"
#include "index/watch.hpp"
#include "index/watcher.hpp"
#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "support/pg.hpp"
#include "workspace/workspace.hpp"

// What the watcher tests share: a workspace folder with managed projects in a fresh database,
// an application handle whose events are recorded, and the ways to look at what the watcher
// did (rows, commits, events), waited for with generous deadlines.
namespace pelko::test::watch {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Waits long enough for a loaded machine; only a fault makes a test wait this long.
inline constexpr std::chrono::seconds DEADLINE{90};

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = DEADLINE) {
    return test::eventually(condition, timeout);
}
using test::read_file;
using test::write_file;

// Worked out here with OpenSSL rather than by the code under test.
inline std::string sha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += HEX[digest[i] >> 4];
        hex += HEX[digest[i] & 0x0f];
    }
    return hex;
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty()) result.push_back(line);
    }
    return result;
}

// A document with a wiki identity, so the index gives it a pages row.
inline std::string page(const std::string& id, const std::string& title, const std::string& body = "Text.") {
    return "---\nid: " + id + "\ntitle: " + title + "\n---\n\n" + body + "\n";
}

// Every event the application emitted, in order.
class Recorder {
public:
    struct Event {
        std::string name;
        Json payload;
    };

    void add(const std::string& name, const Json& payload) {
        std::lock_guard lock(mutex_);
        events_.push_back({name, payload});
    }
    std::vector<Event> all() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The events about one project file ("file-changed", "doc-deleted"), as their names.
    std::vector<std::string> about(const std::string& project_id, const std::string& rel_path) const {
        std::vector<std::string> names;
        for (const Event& event : all()) {
            if (event.payload.is_object() && event.payload.value("project_id", "") == project_id &&
                event.payload.value("rel_path", "") == rel_path) {
                names.push_back(event.name);
            }
        }
        return names;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    std::size_t count(const std::string& name) const {
        std::size_t n = 0;
        for (const Event& event : all()) n += event.name == name ? 1 : 0;
        return n;
    }
    // Position of the first event matching, or -1.
    int index_of(const std::string& name, const Json& payload = nullptr) const {
        std::vector<Event> events = all();
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (events[i].name == name && (payload.is_null() || events[i].payload == payload)) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

inline Json file_event(const std::string& project_id, const std::string& rel_path) {
    return Json{{"project_id", project_id}, {"rel_path", rel_path}};
}

// The file whose commit tells that the start-up sweeps of a watcher are over.
inline constexpr const char* MARKER = "started.txt";

// A workspace folder "root" with the managed project "acme", a local user and an application
// handle that manages a watcher registry.
class World : public ::testing::Test {
protected:
    void SetUp() override {
        database_url = fresh_database_url("watch");
        pool = db::connect_background(database_url);
        author = identity::get_or_create_identity(pool, "Ada Tester", "ada@example.com");
        // Watcher tasks are detached and keep a reference to the handle after a test ends, so
        // the handle lives as long as the process; TearDown silences it instead.
        app = new App();
        app->manage(std::make_shared<watcher::WatcherRegistry>());
        recorder = std::make_shared<Recorder>();
        listener = app->listen([recorder = recorder](const std::string& name, const Json& payload) {
            recorder->add(name, payload);
        });
        root = temp_dir("watch") / "root";
        fs::create_directories(root);
        workspace = add_workspace(root);
        project = workspace::ensure_project(pool, workspace.id, "Acme", "acme");
        folder = root / "acme";
    }

    void TearDown() override {
        app->unlisten(listener);
        // Without their rows, the tasks of the folders' removal find no project and do nothing;
        // the watchers of this test then watch nothing.
        db::Lease connection = pool.acquire();
        for (const fs::path& watched : roots) {
            connection->exec(R"(delete from workspaces where root_path = $1)", {db::param(watched.string())});
            std::error_code ignored;
            fs::remove_all(watched, ignored);
        }
    }

    workspace::Workspace add_workspace(const fs::path& workspace_root) {
        roots.push_back(workspace_root);
        db::Lease connection = pool.acquire();
        return workspace::workspace_from_row(
            connection->exec(
                R"(insert into workspaces (name, root_path) values ('W', $1) returning id, organization_id, name, root_path)",
                {db::param(workspace_root.string())}),
            0);
    }

    // Starts the workspace's watcher and waits until its start-up sweeps are over, so that what
    // a test does next is seen by the live watcher alone. The sweeps commit the marker file,
    // which the helpers below then leave out.
    void start_watching() {
        write_file(folder / MARKER, "started");
        watcher::ensure_watcher(*app, pool, workspace.id);
        ASSERT_TRUE(eventually(
            [&] { return recorder->index_of("file-changed", file_event(project.id, MARKER)) >= 0; }));
        recorder->clear();
    }

    std::pair<int, std::string> git(const fs::path& repository, std::vector<std::string> args) const {
        args.insert(args.begin(), {"-C", repository.string(), "--no-optional-locks"});
        return run_git(args);
    }
    // Commit subjects of the project's repository, newest first, without the marker's.
    std::vector<std::string> subjects(const fs::path& repository) const {
        std::vector<std::string> all = lines(git(repository, {"log", "--format=%s"}).second);
        std::erase(all, "pelko: update " + std::string(MARKER));
        return all;
    }
    std::vector<std::string> subjects() const { return subjects(folder); }
    std::size_t commits_with(const std::string& subject, const fs::path& repository) const {
        std::size_t n = 0;
        for (const std::string& line : subjects(repository)) n += line == subject ? 1 : 0;
        return n;
    }
    std::size_t commits_with(const std::string& subject) const { return commits_with(subject, folder); }
    std::optional<std::string> committed(const std::string& rel_path, const fs::path& repository) const {
        auto [status, out] = git(repository, {"show", "HEAD:" + rel_path});
        if (status != 0) return std::nullopt;
        return out;
    }
    std::optional<std::string> committed(const std::string& rel_path) const {
        return committed(rel_path, folder);
    }

    std::optional<watcher::IndexedFile> row(
        const std::string& rel_path, const std::optional<std::string>& project_id = std::nullopt) const {
        return watcher::get_indexed_file(pool, project_id.value_or(project.id), rel_path);
    }
    // Whether the row holds exactly these bytes.
    bool indexed_as(const std::string& rel_path, const std::string& content,
                    const std::optional<std::string>& project_id = std::nullopt) const {
        std::optional<watcher::IndexedFile> file = row(rel_path, project_id);
        return file && file->content_hash == sha256(content) && file->last_commit;
    }
    std::optional<std::string> page_path(const std::string& doc_id) const {
        db::Lease connection = pool.acquire();
        db::Result result =
            connection->exec(R"(select rel_path from pages where project_id = $1 and doc_id = $2)",
                             {db::param(project.id), db::param(doc_id)});
        if (result.rows() == 0) return std::nullopt;
        return result.text(0, 0);
    }

    // Writes a file and waits until the watcher committed it: everything the watcher was
    // given before it has been handed out to tasks by then.
    void write_and_wait(const std::string& rel_path, const std::string& content) {
        write_file(folder / rel_path, content);
        ASSERT_TRUE(eventually([&] { return indexed_as(rel_path, content); })) << rel_path;
    }

    std::string database_url;
    db::Pool pool;
    identity::User author;
    App* app = nullptr;
    std::shared_ptr<Recorder> recorder;
    int listener = 0;
    std::vector<fs::path> roots;
    fs::path root;
    workspace::Workspace workspace;
    workspace::Project project;
    fs::path folder;
};

}  // namespace pelko::test::watch
