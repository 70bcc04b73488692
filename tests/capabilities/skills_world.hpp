#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"

// A workspace in a fresh database with a temporary root, its private folders inside the test's
// own folder, and helpers that make home projects whose storage Space is on this machine.
namespace pelko::test {

namespace fs = std::filesystem;

class SkillsWorld : public ::testing::Test {
protected:
    fs::path base = temp_dir("skills");
    fs::path runtime = make_private(base / "run");
    ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime.c_str()};
    ScopedEnv data_env{"XDG_DATA_HOME", (base / "data").c_str()};
    db::Pool pool = db::connect(fresh_database_url("skills"));
    fs::path root = base / "ws";
    std::string workspace = make_workspace(root);
    std::optional<std::string> storage_id;

    static fs::path make_private(const fs::path& path) {
        fs::create_directories(path);
        ::chmod(path.c_str(), 0700);
        return path;
    }

    std::string scalar(const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    }
    void exec(const std::string& sql, const std::vector<db::Param>& params = {}) {
        pool.acquire()->exec(sql, params);
    }

    std::string make_workspace(const fs::path& folder) {
        fs::create_directories(folder);
        return scalar("insert into workspaces (name, root_path) values ('W', $1) returning id",
                      {db::param(folder.string())});
    }

    // The managed project that holds the home projects' folders (a Space mirrored here).
    std::string storage() {
        if (!storage_id)
            storage_id = scalar(
                "insert into projects (workspace_id, name, slug) values ($1, 'Shared', 'shared') returning "
                "id",
                {db::param(workspace)});
        return *storage_id;
    }
    fs::path storage_folder() {
        storage();
        return root / "shared";
    }

    // A home project whose channel is anchored to the storage project; created a second apart
    // in `created_at` order so listings come out as made.
    std::string home_project(const std::string& name,
                             const std::optional<std::string>& in_workspace = std::nullopt) {
        const std::string channel = scalar("select gen_random_uuid()");
        exec("insert into channel_cache (id, space_project_id) values ($1, $2)",
             {db::param(channel), db::param(storage())});
        const std::string count = scalar("select count(*) from home_projects");
        return scalar(
            "insert into home_projects (workspace_id, name, project_uid, channel_id, created_at) "
            "values ($1, $2, $3, $4, now() + make_interval(secs => $5::int)) returning id",
            {db::param(in_workspace.value_or(workspace)), db::param(name), db::param("uid-" + name + count),
             db::param(channel), db::param(count)});
    }

    static void write(const fs::path& path, const std::string& text) { write_file(path, text); }
    static std::string read(const fs::path& path) { return read_file(path); }
    // A skill folder with a SKILL.md naming it.
    static void skill(const fs::path& folder, const std::optional<std::string>& name = std::nullopt,
                      const std::string& description = "d") {
        write(folder / "SKILL.md",
              name ? "---\nname: " + *name + "\ndescription: " + description + "\n---\n\nBody\n"
                   : std::string("# no front matter\n"));
    }
    // The names of the entries of a folder, sorted; empty for a missing folder.
    static std::vector<std::string> names_in(const fs::path& folder) {
        std::vector<std::string> names;
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
            names.push_back(it->path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

}  // namespace pelko::test
