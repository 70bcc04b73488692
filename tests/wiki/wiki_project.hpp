/*
 * Sets up a complete wiki world for a test and gives it short helpers to change and inspect that
 * world. Writes go through the same change processing that commits and indexes a file, so a test
 * can then look at the result from three sides: the folder, the git history and the database rows.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "identity/identity.hpp"
#include "index/changes.hpp"
#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "support/pg.hpp"
#include "workspace/workspace.hpp"

namespace pelko::test {

// A managed project with its folder and repository in a fresh database, a local user to
// author its commits, and documents put in place through the write path.
class WikiProject : public ::testing::Test {
protected:
    // The members below are initialised in the order they are declared, and each builds on earlier
    // ones: the workspace row needs the pool and the base folder, the project needs the workspace,
    // and the root needs both. Keep that order when adding or moving one.
    db::Pool pool = db::connect(fresh_database_url("wiki_tree"));
    std::filesystem::path base = temp_dir("wiki_tree");
    workspace::Workspace workspace = workspace::get_workspace(
        pool, scalar("insert into workspaces (name, root_path) values ('W', $1) returning id",
                     {db::param(base.string())}));
    workspace::Project project = workspace::ensure_project(pool, workspace.id, "Notes", "notes");
    std::filesystem::path root = workspace::project_root(workspace, project);
    identity::User author = identity::get_or_create_identity(pool, "Ann", "ann@example.com");

    // Reads the first column of the first row; a database null comes back as the text "<null>".
    std::string scalar(const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    }
    db::Result query(const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params);
    }

    // Writes the file and has the write path commit and index it.
    void put(const std::string& rel_path, const std::string& text) {
        // The file has to be on disk before the change is processed. The path handed on starts
        // with the project's slug, so "a.md" goes in as "notes/a.md".
        write_file(root / rel_path, text);
        watcher::process_change(pool, workspace, author, project.slug + "/" + rel_path);
    }
    // A document with this id and title.
    void put_doc(const std::string& rel_path, const std::string& id, const std::string& title,
                 const std::string& body = "", const std::string& extra = "") {
        // The extra text is placed directly before the created line, so each line in it must bring
        // its own line end.
        put(rel_path, "---\nid: " + id + "\ntype: doc\ntitle: " + title + "\n" + extra +
                          "created: 2024-01-01T00:00:00Z\nupdated: 2024-01-01T00:00:00Z\n---\n\n" + body +
                          "\n");
    }
    std::string read(const std::string& rel_path) { return read_file(root / rel_path); }
    bool exists(const std::string& rel_path) { return std::filesystem::exists(root / rel_path); }

    std::string git(std::vector<std::string> args) {
        // After this insert the caller's subcommand sits at index 2, which is what the failure
        // message prints.
        args.insert(args.begin(), {"-C", root.string()});
        auto [status, out] = run_git(args);
        // An EXPECT, since the fatal ASSERT macros cannot be used in a function that returns a
        // value.
        EXPECT_EQ(status, 0) << "git " << args[2];
        return out;
    }
    // Commit subjects, newest first.
    std::vector<std::string> log() {
        std::vector<std::string> subjects;
        std::istringstream lines(git({"log", "--format=%s"}));
        for (std::string line; std::getline(lines, line);) subjects.push_back(line);
        return subjects;
    }
    std::string tracked() { return git({"ls-files"}); }

    std::optional<std::string> page_path(const std::string& doc_id) {
        // The search is limited to this project; no row means the document is not indexed here.
        db::Result found = query("select rel_path from pages where project_id = $1 and doc_id = $2",
                                 {db::param(project.id), db::param(doc_id)});
        if (found.rows() == 0) return std::nullopt;
        return found.text(0, 0);
    }
};

}  // namespace pelko::test
