#include "wiki/docs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/app.hpp"
#include "formats/relpath.hpp"
#include "formats/wiki.hpp"
#include "identity/identity.hpp"
#include "platform/process.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "support/pg.hpp"
#include "support/yaml_suite.hpp"
#include "util/unicode.hpp"
#include "wiki/tree.hpp"
#include "workspace/workspace.hpp"

namespace pelko::wiki {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::string_literals;

const std::string ID = "01J0000000000000000000DOC1";

// A document in the canonical form a save writes, with typed keys `extra` after the title.
std::string doc_text(const std::string& title, const std::string& body, const std::string& extra = "",
                     const std::string& id = ID) {
    return "---\nid: " + id + "\ntype: doc\ntitle: " + title + "\n" + extra +
           "created: 2024-01-01T00:00:00Z\nupdated: 2024-01-02T00:00:00Z\n---\n\n" + body + "\n";
}

// Every file below a folder with its bytes, so a test can tell that nothing there changed.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), folder).string()] = test::read_file(entry.path());
    }
    return files;
}

// A managed project with its folder and repository, a signed-in author, and the events the
// application handle emits.
class Docs : public ::testing::Test {
protected:
    void SetUp() override {
        base = test::temp_dir("wiki_docs");
        workspace_id = query("insert into workspaces (name, root_path) values ('W', $1) returning id",
                             {db::param(base.string())})
                           .text(0, 0);
        project = workspace::ensure_project(pool, workspace_id, "P", "p").id;
        root = base / "p";
        identity::get_or_create_identity(pool, "Ann", "ann@example.com");
        app.listen([this](const std::string& event, const nlohmann::ordered_json& payload) {
            std::lock_guard lock(mutex);
            events.push_back({event, Json::parse(payload.dump())});
        });
    }

    db::Result query(std::string_view sql, std::vector<db::Param> params = {}) {
        return pool.acquire()->exec(sql, params);
    }

    std::string git(std::vector<std::string> args) {
        args.insert(args.begin(), {"-C", root.string()});
        auto [status, out] = test::run_git(args);
        EXPECT_EQ(status, 0) << "git " << args[2];
        return out;
    }

    std::vector<std::string> log() { return test::commit_subjects(root); }

    std::string head() { return git({"rev-parse", "HEAD"}); }

    // The indexed page of a document id: its path, or none.
    std::optional<std::string> page_of(const std::string& doc_id) {
        db::Result rows = query("select rel_path from pages where project_id = $1 and doc_id = $2",
                                {db::param(project), db::param(doc_id)});
        if (rows.rows() == 0) return std::nullopt;
        return rows.text(0, 0);
    }

    std::size_t file_rows(const std::string& rel) {
        return query("select 1 from files where project_id = $1 and rel_path = $2",
                     {db::param(project), db::param(rel)})
            .rows();
    }

    // A document put in place and committed through a save of its own text.
    void put(const std::string& rel, const std::string& text) {
        test::write_file(root / rel, text);
        write_doc_raw(app, pool, project, rel, text);
    }

    Doc create(const std::string& dir, const std::string& title) {
        return create_doc_with(app, pool, project, dir, title, "doc", Json::object(), "");
    }

    Doc save(const std::string& rel, const std::string& title, const std::string& body,
             std::optional<Json> props = std::nullopt, std::optional<Json> prop_data = std::nullopt) {
        return write_doc(app, pool, project, rel, title, body, props, prop_data);
    }

    db::Pool pool = db::connect(test::fresh_database_url("wiki_docs"));
    App app;
    fs::path base;
    fs::path root;
    std::string workspace_id;
    std::string project;
    std::mutex mutex;
    std::vector<std::pair<std::string, Json>> events;
};

TEST_F(Docs, ATitleTakenTwiceGetsASuffixedNameAndEachIsCommittedAndIndexed) {
    const Doc first = create("", "Meeting notes");
    const Doc second = create("/", "Meeting notes");
    EXPECT_EQ(first.rel_path, "meeting-notes.md");
    EXPECT_TRUE(std::regex_match(second.rel_path, std::regex("meeting-notes-[0-9a-z]{4}\\.md")))
        << second.rel_path;
    EXPECT_NE(first.doc_id, second.doc_id);
    EXPECT_TRUE(std::regex_match(first.doc_id, std::regex("[0-9A-Z]{26}"))) << first.doc_id;

    // A created document has nothing but its identity and an empty body.
    const std::string text = test::read_file(root / first.rel_path);
    const std::optional<Frontmatter> front = parse_frontmatter(text);
    ASSERT_TRUE(front);
    EXPECT_EQ(front->id, first.doc_id);
    EXPECT_EQ(front->type, "doc");
    EXPECT_EQ(front->title, "Meeting notes");
    EXPECT_EQ(front->created, front->updated);
    EXPECT_TRUE(text.ends_with("\n---\n\n\n")) << text;
    EXPECT_EQ(
        first.to_json().dump(),
        R"({"doc_id":")" + first.doc_id +
            R"(","rel_path":"meeting-notes.md","type":"doc","title":"Meeting notes","body":"","archived":false,)"
            R"("icon":null,"icon_color":null,"props":[],"prop_data":{}})");

    EXPECT_EQ(log()[0], "pelko: update " + second.rel_path);
    EXPECT_EQ(log()[1], "pelko: update meeting-notes.md");
    EXPECT_EQ(page_of(first.doc_id), first.rel_path);
    EXPECT_EQ(page_of(second.doc_id), second.rel_path);
}

TEST_F(Docs, CreationNamesTypesAndFolders) {
    // No letter or digit in the title: the name is a fresh lower-case ULID, the title stays empty.
    const Doc untitled = create("", "");
    EXPECT_TRUE(std::regex_match(untitled.rel_path, std::regex("[0-9a-z]{26}\\.md"))) << untitled.rel_path;
    EXPECT_EQ(parse_frontmatter(test::read_file(root / untitled.rel_path))->title, "");

    // A folder that does not exist yet is made.
    const Doc nested = create("/a/b/", "Plan");
    EXPECT_EQ(nested.rel_path, "a/b/plan.md");
    EXPECT_TRUE(fs::is_regular_file(root / "a/b/plan.md"));

    // An unknown type is no error; property values are written behind the typed keys.
    const Doc typed =
        create_doc_with(app, pool, project, "", "Typed", "Not A Slug", Json{{"rating", 5}}, "Hi");
    EXPECT_EQ(typed.type, "doc");
    const Doc task = create_doc_with(app, pool, project, "", "Task", "task", Json::object(), "");
    EXPECT_EQ(task.type, "task");
    EXPECT_EQ(read_doc(app, pool, project, "typed.md").prop_data, Json({{"rating", 5}}));
    EXPECT_EQ(read_doc(app, pool, project, "typed.md").body, "Hi");
}

TEST_F(Docs, RefusedArgumentsWriteNothing) {
    put("a.md", "---\nid: X\ntitle: [unclosed\n---\n\nBody\n");
    put("latin1.md", "---\nid: L\ntitle: Caf\xe9\n---\n\nBody\n");
    const std::string before = head();
    const auto files = snapshot(root);

    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { create("../x", "T"); }, R"(invalid path: "../x")"},
        {[&] { create("a/.git", "T"); }, R"(invalid path: "a/.git")"},
        {[&] { save("/", "T", ""); }, R"(path must not be empty: "/")"},
        {[&] { save("", "T", ""); }, R"(path must not be empty: "")"},
        {[&] { save("../a.md", "T", ""); }, R"(invalid path: "../a.md")"},
        {[&] { save("missing.md", "T", ""); }, "doc not found: missing.md (renamed or deleted?)"},
        // The file is there, so it is no missing document; its bytes are just no text to rewrite.
        {[&] { save("latin1.md", "T", ""); },
         "doc is not UTF-8 text \u2014 refusing to rewrite it: latin1.md"},
        {[&] { write_doc_raw(app, pool, project, "missing.md", "x"); }, "doc not found: missing.md"},
        // The system reads a path only up to a NUL, so the name would never be the one made.
        {[&] { create("x\0y"s, "T"); }, R"(invalid path: "x\0y")"},
        {[&] { save("a\0.md"s, "T", ""); }, R"(invalid path: "a\0.md")"},
        {[&] { create("", "T\0"s); }, R"(invalid title: "T\0")"},
        {[&] { save("a.md", "x\0"s, ""); }, R"(invalid title: "x\0")"},
        {[&] { rename_doc(app, pool, project, "a.md", "x\0"s); }, R"(invalid title: "x\0")"},
    };
    for (const auto& [call, message] : cases) EXPECT_EQ(test::error_message(call), message);

    // A front matter that does not read is never rewritten: its id and title would be lost. The
    // refusal names the file's line where the reader stopped.
    EXPECT_EQ(
        test::error_message([&] { save("a.md", "T", "new"); }),
        "doc frontmatter did not parse — refusing to rewrite and lose the id/title: flow sequence without a "
        "closing bracket at line 4, column 1");

    EXPECT_EQ(snapshot(root), files);
    EXPECT_EQ(head(), before);
}

TEST_F(Docs, AnUnchangedSaveWritesAndCommitsNothing) {
    const std::string text = "---\nid: " + ID +
                             "\ntype: doc\ntitle: Alpha\ncreated: 2024-01-01T00:00:00Z\nupdated: "
                             "2024-01-02T00:00:00Z\nrating: 5\n---\n\nBody\n";
    put("a.md", text);
    const std::string before = head();
    const auto modified = fs::last_write_time(root / "a.md");

    const Doc same = save("a.md", "Alpha", "Body", std::nullopt, std::nullopt);
    EXPECT_EQ(same.rel_path, "a.md");
    EXPECT_EQ(same.doc_id, ID);
    EXPECT_EQ(same.prop_data, Json({{"rating", 5}}));
    EXPECT_EQ(head(), before);
    EXPECT_EQ(fs::last_write_time(root / "a.md"), modified);
    EXPECT_EQ(test::read_file(root / "a.md"), text);
}

TEST_F(Docs, ASaveKeepsTheIdentityAndChangesOnlyWhatWasGiven) {
    put("a.md", doc_text("Alpha", "Body", "aliases:\n- A\narchived: true\nicon: star\nrating: 5\n"));
    const Doc saved = save("a.md", "Alpha", "New body");
    EXPECT_EQ(saved.rel_path, "a.md");
    EXPECT_EQ(saved.body, "New body");
    EXPECT_TRUE(saved.archived);
    EXPECT_EQ(saved.icon, "star");
    EXPECT_EQ(saved.prop_data, Json({{"rating", 5}}));

    const std::string text = test::read_file(root / "a.md");
    const Frontmatter front = *parse_frontmatter(text);
    EXPECT_EQ(front.id, ID);
    EXPECT_EQ(front.created, "2024-01-01T00:00:00Z");
    EXPECT_NE(front.updated, "2024-01-02T00:00:00Z");
    EXPECT_EQ(front.aliases, std::vector<std::string>{"A"});
    EXPECT_EQ(log()[0], "pelko: update a.md");

    // An empty map of property values drops every property; props are replaced on their own.
    save("a.md", "Alpha", "New body", Json::array({{{"key", "rating"}}}), Json::object());
    const Props props = extract_props(test::read_file(root / "a.md"));
    EXPECT_EQ(props.prop_data, Json::object());
    EXPECT_EQ(props.props, Json::array({{{"key", "rating"}}}));
}

TEST_F(Docs, ANewTitleMovesTheDocumentInOneCommit) {
    put("notes/a.md", doc_text("Alpha", "Body"));
    const std::size_t commits = log().size();

    // Only the letter case changes: the slug is the file name, which stays.
    put("notes/beta.md", doc_text("beta", "B", "", "01J0000000000000000000DOC2"));
    EXPECT_EQ(save("notes/beta.md", "Beta!", "B").rel_path, "notes/beta.md");

    const Doc moved = save("notes/a.md", "Gamma Ray", "Body");
    EXPECT_EQ(moved.rel_path, "notes/gamma-ray.md");
    EXPECT_FALSE(fs::exists(root / "notes/a.md"));
    EXPECT_EQ(log()[0], "pelko: move notes/a.md -> notes/gamma-ray.md");
    EXPECT_EQ(log().size(), commits + 3);
    EXPECT_EQ(page_of(ID), "notes/gamma-ray.md");
    EXPECT_EQ(file_rows("notes/a.md"), 0u);
    EXPECT_EQ(test::error_message([&] { save("notes/a.md", "Gamma Ray", "Body"); }),
              "doc not found: notes/a.md (renamed or deleted?)");
}

// A rename is a save of the document's own body, properties and values under the new title.
TEST_F(Docs, ARenameWithTheCurrentTitleCommitsNothingAndANewOneMovesTheDocument) {
    put("notes/alpha.md", doc_text("Alpha", "Body", "rating: 5\n"));
    // Saved once, so the file stands in the canonical layout.
    save("notes/alpha.md", "Alpha", "Body");
    const std::string text = test::read_file(root / "notes/alpha.md");
    const std::string before = head();

    const Doc same = rename_doc(app, pool, project, "notes/alpha.md", "Alpha");
    EXPECT_EQ(same.rel_path, "notes/alpha.md");
    EXPECT_EQ(head(), before);
    EXPECT_EQ(test::read_file(root / "notes/alpha.md"), text);

    const Doc renamed = rename_doc(app, pool, project, "notes/alpha.md", "Beta Test");
    EXPECT_EQ(renamed.rel_path, "notes/beta-test.md");
    EXPECT_EQ(renamed.title, "Beta Test");
    EXPECT_EQ(renamed.body, "Body");
    EXPECT_EQ(renamed.prop_data, Json({{"rating", 5}}));
    EXPECT_FALSE(fs::exists(root / "notes/alpha.md"));
    EXPECT_EQ(log()[0], "pelko: move notes/alpha.md -> notes/beta-test.md");
    EXPECT_EQ(page_of(ID), "notes/beta-test.md");

    EXPECT_EQ(test::error_message([&] { rename_doc(app, pool, project, "notes/gone.md", "X"); }),
              "No such file or directory");
}

TEST_F(Docs, ANewTitleOntoATakenNameTakesASuffix) {
    put("a.md", doc_text("Alpha", "Body"));
    test::write_file(root / "beta.md", "someone else's");
    const Doc moved = save("a.md", "Beta", "Body");
    EXPECT_TRUE(std::regex_match(moved.rel_path, std::regex("beta-[0-9a-z]{4}\\.md"))) << moved.rel_path;
    EXPECT_EQ(test::read_file(root / "beta.md"), "someone else's");

    // A document without a title gets a fresh name, and keeps it while the title stays empty.
    const Doc untitled = save(moved.rel_path, "", "Body");
    EXPECT_TRUE(std::regex_match(untitled.rel_path, std::regex("[0-9a-z]{26}\\.md"))) << untitled.rel_path;
    EXPECT_EQ(save(untitled.rel_path, "", "Other").rel_path, untitled.rel_path);
}

TEST_F(Docs, ATakenSuffixedNameTakesASecondSuffix) {
    test::write_file(root / "beta.md", "taken");
    std::vector<std::string> drawn;
    const std::string claimed = claim_free_path(
        root, "beta.md",
        [&](const std::string& taken) {
            std::string next = with_suffix(taken);
            // Someone else takes the first suffixed name too.
            if (drawn.empty()) test::write_file(root / next, "taken as well");
            drawn.push_back(next);
            return next;
        },
        "mine");
    ASSERT_EQ(drawn.size(), 2u);
    EXPECT_EQ(claimed, drawn[1]);
    EXPECT_TRUE(std::regex_match(claimed, std::regex("beta-[0-9a-z]{4}-[0-9a-z]{4}\\.md"))) << claimed;
    EXPECT_TRUE(claimed.starts_with(drawn[0].substr(0, drawn[0].size() - 3)));
    EXPECT_EQ(test::read_file(root / drawn[0]), "taken as well");
    EXPECT_EQ(test::read_file(root / claimed), "mine");

    // A folder or a link to nothing holds a name as well as a file does; the kept name is free.
    fs::create_directory(root / "dir.md");
    fs::create_symlink(root / "nowhere", root / "link.md");
    int calls = 0;
    const auto count = [&](const std::string& taken) { return ++calls, with_suffix(taken); };
    EXPECT_NE(claim_free_path(root, "dir.md", count, ""), "dir.md");
    EXPECT_NE(claim_free_path(root, "link.md", count, ""), "link.md");
    EXPECT_FALSE(fs::exists(root / "nowhere"));
    EXPECT_EQ(claim_free_path(root, "beta.md", count, "", "beta.md"), "beta.md");
    EXPECT_EQ(calls, 2);

    // A name that every attempt finds taken ends the search with an error, not a spin.
    const auto same = [&](const std::string& taken) { return ++calls, taken; };
    calls = 0;
    EXPECT_EQ(test::error_message([&] { claim_free_path(root, "beta.md", same, ""); }),
              R"(no free name for "beta.md" after 1000 tries)");
    EXPECT_EQ(calls, relpath::FREE_NAME_ATTEMPTS - 1);
}

// A link written before its target exists waits unresolved; the page that comes to answer it, by
// being created or given an alias, is linked from it, and a rename of that page then rewrites it.
TEST_F(Docs, ALinkWrittenBeforeItsTargetResolvesOnceThePageExistsAndFollowsItsRename) {
    const std::string plan_id = "01J0000000000000000000DOC2";
    const std::string hazards_id = "01J0000000000000000000DOC3";
    put("plan.md", doc_text("Plan", "Watch the [[Risks]] and the [[Hazard log]].", "", plan_id));
    const std::string plan_text = test::read_file(root / "plan.md");
    const auto sources = [&](const std::string& doc_id) {
        std::vector<std::string> ids;
        for (const Backlink& link : list_backlinks(pool, project, doc_id)) ids.push_back(link.src_doc_id);
        return ids;
    };

    const Doc risks = create("", "Risks");
    EXPECT_EQ(sources(risks.doc_id), std::vector<std::string>{plan_id});
    put("hazards.md", doc_text("Hazards", "", "", hazards_id));
    EXPECT_TRUE(sources(hazards_id).empty());
    put("hazards.md", doc_text("Hazards", "", "aliases:\n- Hazard log\n", hazards_id));
    EXPECT_EQ(sources(hazards_id), std::vector<std::string>{plan_id});
    // Only the index learnt of it: the linking document is as it was written.
    EXPECT_EQ(test::read_file(root / "plan.md"), plan_text);

    rename_doc(app, pool, project, risks.rel_path, "Threats");
    EXPECT_NE(test::read_file(root / "plan.md").find("Watch the [[Threats]] and the [[Hazard log]]."),
              std::string::npos);
    EXPECT_EQ(sources(risks.doc_id), std::vector<std::string>{plan_id});
}

// A link to a page that goes names nothing until the next page of its name comes, whether the
// page was deleted or its file came to hold a document of another id, and a link written with a
// decomposed name finds the page whose title was typed composed.
TEST_F(Docs, ALinkToAPageThatWentResolvesToTheNextPageOfItsName) {
    const std::string plan_id = "01J0000000000000000000DOC2";
    const std::string replaced_id = "01J0000000000000000000DOC3";
    put("plan.md", doc_text("Plan", "Watch the [[Risks]] and the [[Cafe\u0301 menu]].", "", plan_id));
    const auto sources = [&](const std::string& doc_id) {
        std::vector<std::string> ids;
        for (const Backlink& link : list_backlinks(pool, project, doc_id)) ids.push_back(link.src_doc_id);
        return ids;
    };
    const auto resolved_from_plan = [&] { return doc_move_precheck(pool, project, "plan.md").outgoing; };

    const Doc menu = create("", "Caf\u00E9 menu");
    EXPECT_EQ(sources(menu.doc_id), std::vector<std::string>{plan_id});
    const Doc risks = create("", "Risks");
    EXPECT_EQ(sources(risks.doc_id), std::vector<std::string>{plan_id});
    EXPECT_EQ(resolved_from_plan(), 2);

    delete_doc(pool, project, risks.rel_path);
    EXPECT_EQ(resolved_from_plan(), 1) << "a link to a deleted page counts as resolved";
    const Doc again = create("", "Risks");
    ASSERT_NE(again.doc_id, risks.doc_id);
    EXPECT_EQ(sources(again.doc_id), std::vector<std::string>{plan_id});
    EXPECT_TRUE(sources(risks.doc_id).empty());

    // The same file, now holding a document of another id.
    put(again.rel_path, doc_text("Risks", "", "", replaced_id));
    EXPECT_EQ(sources(replaced_id), std::vector<std::string>{plan_id});
    EXPECT_TRUE(sources(again.doc_id).empty());
    EXPECT_EQ(resolved_from_plan(), 2);
}

// Puts the document back when its move cannot be completed, even after the move was committed.
TEST_F(Docs, ARenameThatFailsAfterTheMoveWasCommittedPutsTheDocumentBack) {
    put("a.md", doc_text("Alpha", "Body"));
    const std::string text = test::read_file(root / "a.md");
    // The index refuses the document under its new name, a step after the move's commit.
    query(R"(create function refuse_beta() returns trigger language plpgsql as $$
             begin raise exception 'the index refused beta.md'; end $$)");
    query(R"(create trigger refuse_beta before insert or update on pages for each row
             when (new.rel_path = 'beta.md') execute function refuse_beta())");

    const std::string message = test::error_message([&] { rename_doc(app, pool, project, "a.md", "Beta"); });
    EXPECT_NE(message.find("the index refused beta.md"), std::string::npos) << message;

    EXPECT_EQ(test::read_file(root / "a.md"), text);
    EXPECT_FALSE(fs::exists(root / "beta.md"));
    EXPECT_EQ(git({"ls-files"}), "a.md\n");
    EXPECT_EQ(git({"show", "HEAD:a.md"}), text);
    EXPECT_EQ(log()[0], "pelko: move beta.md -> a.md");
    EXPECT_EQ(page_of(ID), "a.md");
    EXPECT_EQ(file_rows("beta.md"), 0u);
    EXPECT_EQ(read_doc(app, pool, project, "a.md").title, "Alpha");
}

TEST_F(Docs, ARenameThatMeetsAHeldIndexLockPutsTheDocumentBackAndCommitsNothing) {
    put("a.md", doc_text("Alpha", "Body"));
    const std::string text = test::read_file(root / "a.md");
    const std::string before = head();
    // A git command of another process holds the index lock for longer than a commit waits.
    const fs::path lock = root / ".git" / "index.lock";
    process::Child holder = process::Child::spawn(
        {.argv = {"/bin/sh", "-c", "exec 3>\"$1\"; exec sleep 600", "sh", lock.string()}});
    ASSERT_TRUE(test::eventually([&] { return fs::exists(lock); }, std::chrono::seconds(20)));

    const std::string message = test::error_message([&] { rename_doc(app, pool, project, "a.md", "Beta"); });
    holder.kill();
    holder.wait();
    fs::remove(lock);
    EXPECT_NE(message.find("the index is locked"), std::string::npos) << message;

    EXPECT_EQ(test::read_file(root / "a.md"), text);
    EXPECT_FALSE(fs::exists(root / "beta.md"));
    EXPECT_EQ(head(), before);
    EXPECT_EQ(page_of(ID), "a.md");
    EXPECT_EQ(file_rows("beta.md"), 0u);
    EXPECT_EQ(read_doc(app, pool, project, "a.md").title, "Alpha");
}

// An editor in another process that rewrites each named document in place, as one that truncates
// the file and then writes it does, keeping the front matter as it stands: for a moment each
// file is empty or half written.
constexpr const char* IN_PLACE_EDITOR = R"(
import sys, time
while True:
    for name in sys.argv[1:]:
        try:
            with open(name) as f:
                text = f.read()
            with open(name, "w") as f:
                f.write(text[: len(text) // 2])
                f.flush()
                time.sleep(0.002)
                f.write(text[len(text) // 2 :])
        except (OSError, UnicodeDecodeError):
            pass
)";

TEST_F(Docs, SavesRacingAnEditorInAnotherProcessKeepEveryId) {
    std::vector<Doc> docs;
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", IN_PLACE_EDITOR};
    for (int i = 0; i < 10; ++i) {
        docs.push_back(create("", "Doc " + std::to_string(i)));
        argv.push_back(docs.back().rel_path);
    }
    process::Child editor = process::Child::spawn({.argv = argv,
                                                   .cwd = root,
                                                   .stdout_stream = process::Stream::Null,
                                                   .stderr_stream = process::Stream::Null});
    std::vector<std::string> unnamed;
    for (int round = 0; round < 25; ++round) {
        for (const Doc& doc : docs) {
            try {
                save(doc.rel_path, doc.title, "Round " + std::to_string(round));
            } catch (const std::exception& e) {
                // A save may fail while the file changes under it, but never without saying why.
                if (std::string(e.what()).find(doc.rel_path) == std::string::npos)
                    unnamed.push_back(e.what());
            }
        }
    }
    EXPECT_FALSE(editor.try_wait()) << "the editor stopped before the saves did";
    editor.kill();
    editor.wait();
    EXPECT_TRUE(unnamed.empty()) << unnamed.front();

    // The editor may have been stopped halfway through a file; the last save keeps the id anyway.
    std::set<std::string> ids;
    for (const Doc& doc : docs) {
        SCOPED_TRACE(doc.rel_path);
        EXPECT_EQ(save(doc.rel_path, doc.title, "Final").doc_id, doc.doc_id);
        EXPECT_EQ(parse_frontmatter(test::read_file(root / doc.rel_path))->id, doc.doc_id);
        EXPECT_EQ(parse_frontmatter(git({"show", "HEAD:" + doc.rel_path}))->id, doc.doc_id);
        EXPECT_EQ(page_of(doc.doc_id), doc.rel_path);
        ids.insert(doc.doc_id);
    }
    std::set<std::string> indexed;
    db::Result pages = query("select doc_id from pages where project_id = $1", {db::param(project)});
    for (int row = 0; row < pages.rows(); ++row) indexed.insert(pages.text(row, 0));
    EXPECT_EQ(indexed, ids);
}

TEST_F(Docs, HiddenDocumentsAndDocumentsWithoutFrontMatter) {
    // The program's own documents are found by their names, whatever their title says.
    put(".pelko/types/task.md", doc_text("Task", ""));
    EXPECT_EQ(save(".pelko/types/task.md", "Chore", "").rel_path, ".pelko/types/task.md");
    EXPECT_EQ(parse_frontmatter(test::read_file(root / ".pelko/types/task.md"))->title, "Chore");

    // A plain Markdown file gets its identity on its first save.
    put("plain.md", "# Just text\n");
    const Doc saved = save("plain.md", "Plain", "# Just text");
    EXPECT_EQ(saved.rel_path, "plain.md");
    const Frontmatter front = *parse_frontmatter(test::read_file(root / "plain.md"));
    EXPECT_EQ(front.id, saved.doc_id);
    EXPECT_EQ(front.type, "doc");
    ASSERT_TRUE(front.created);
    EXPECT_EQ(front.created, front.updated);
}

TEST_F(Docs, TenConcurrentCreationsOfOneTitleMakeTenFiles) {
    std::vector<Doc> docs(10);
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < docs.size(); ++i) {
        threads.emplace_back([&, i] {
            try {
                docs[i] = create_doc_with(app, pool, project, "", "Same", "doc", Json::object(),
                                          "Body " + std::to_string(i));
            } catch (const std::exception& e) {
                std::lock_guard lock(mutex);
                failures.push_back(e.what());
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(failures.empty()) << failures.front();

    std::set<std::string> paths;
    for (std::size_t i = 0; i < docs.size(); ++i) {
        paths.insert(docs[i].rel_path);
        // Each file holds its own document: none was written over.
        EXPECT_EQ(read_doc(app, pool, project, docs[i].rel_path).body, "Body " + std::to_string(i));
        EXPECT_EQ(page_of(docs[i].doc_id), docs[i].rel_path);
    }
    EXPECT_EQ(paths.size(), 10u);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "same.md"), 1);
    EXPECT_EQ(git({"ls-files"}), [&] {
        std::string listed;
        for (const std::string& path : paths) listed += path + "\n";
        return listed;
    }());
}

TEST_F(Docs, ReadingADocumentSplitsItsText) {
    test::write_file(root / "notes/a.md",
                     "\xEF\xBB\xBF---\nid: X1\ntitle: T\ntype:\nicon: star\nrating: 5\nprops:\n- key: "
                     "rating\n---\n\nBody\n");
    test::write_file(root / "plain.md", "No front matter\n");
    test::write_file(root / "bad.md", "---\narchived: yes\n---\n\nStill the body\n");

    const std::pair<std::string, std::string> cases[] = {
        {"/notes/a.md/",
         R"({"doc_id":"X1","rel_path":"notes/a.md","type":"doc","title":"T","body":"Body","archived":false,)"
         R"("icon":"star","icon_color":null,"props":[{"key":"rating"}],"prop_data":{"rating":5}})"},
        {"plain.md",
         R"({"doc_id":"","rel_path":"plain.md","type":"doc","title":"","body":"No front matter\n",)"
         R"("archived":false,"icon":null,"icon_color":null,"props":[],"prop_data":{}})"},
        // A front matter that does not read gives the defaults, and the body still follows it.
        {"bad.md", R"({"doc_id":"","rel_path":"bad.md","type":"doc","title":"","body":"Still the body",)"
                   R"("archived":false,"icon":null,"icon_color":null,"props":[],"prop_data":{}})"},
    };
    for (const auto& [rel, expected] : cases)
        EXPECT_EQ(read_doc(app, pool, project, rel).to_json().dump(), expected);

    // The raw text is the file's, byte for byte.
    EXPECT_EQ(read_doc_raw(pool, project, "notes/a.md"), test::read_file(root / "notes/a.md"));
    // The project folder is no document; a read of it answers the system's text.
    EXPECT_EQ(test::error_message([&] { read_doc(app, pool, project, "/"); }), "Is a directory");
    EXPECT_EQ(test::error_message([&] { read_doc_raw(pool, project, ""); }), "Is a directory");
    test::write_file(root / "binary.md", "\xff\xfe");
    EXPECT_EQ(test::error_message([&] { read_doc(app, pool, project, "binary.md"); }),
              "stream did not contain valid UTF-8");
    EXPECT_TRUE(events.empty());
}

TEST_F(Docs, AVanishedDocumentIsDeletedFromTheIndexAndTheHistory) {
    const Doc doc = create("notes", "Gone");
    fs::remove(root / doc.rel_path);

    EXPECT_EQ(test::error_message([&] { read_doc(app, pool, project, "/notes/gone.md"); }),
              "pelko:doc-deleted");
    ASSERT_EQ(events.size(), 2u);
    const Json payload = {{"project_id", project}, {"rel_path", "/notes/gone.md"}};
    EXPECT_EQ(events[0], std::make_pair(std::string("file-changed"), payload));
    EXPECT_EQ(events[1], std::make_pair(std::string("doc-deleted"), payload));
    EXPECT_EQ(file_rows("notes/gone.md"), 0u);
    EXPECT_EQ(page_of(doc.doc_id), std::nullopt);
    EXPECT_EQ(log()[0], "pelko: delete notes/gone.md");

    // A raw read of a missing file only answers the system's text.
    events.clear();
    EXPECT_EQ(test::error_message([&] { read_doc_raw(pool, project, "notes/gone.md"); }),
              "No such file or directory");
    EXPECT_TRUE(events.empty());
}

TEST_F(Docs, WithoutALocalUserAVanishedDocumentIsOnlyAnnounced) {
    const Doc doc = create("", "Gone");
    fs::remove(root / doc.rel_path);
    query("delete from users");
    const std::string before = head();

    EXPECT_EQ(test::error_message([&] { read_doc(app, pool, project, doc.rel_path); }), "pelko:doc-deleted");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, "file-changed");
    EXPECT_EQ(events[1].first, "doc-deleted");
    EXPECT_EQ(file_rows(doc.rel_path), 1u);
    EXPECT_EQ(page_of(doc.doc_id), doc.rel_path);
    EXPECT_EQ(head(), before);
}

// Front matter values a reader easily reads wrong or refuses, or that a writer easily writes so
// that the file is no longer UTF-8 or reads back as something else.
TEST_F(Docs, ASaveOfFrontMatterValuesThatOnceReadWrongKeepsThemAndTheFileUtf8) {
    const std::string extra =
        "nel: \"a\\Nb\\_c\"\n"
        "breaks: '\n\n  '\n"
        "fold: >+\n  x\n\n"
        "emoji: \"\\ud83d\\ude00\"\n"
        "flow: {\"foo\"\n  : bar}\n"
        "\t\n"
        "answer: 'yes'\n"
        "clock: '12:30:45'\n"
        "day: '2001-12-14'\n"
        "merge: '<<'\n"
        "eq: '='\n";
    put("a.md", doc_text("Alpha", "Body", extra));
    const Json expected = {{"nel",
                            "a\xC2\x85"
                            "b\xC2\xA0"
                            "c"},
                           {"breaks", "\n"},
                           {"fold", "x\n\n"},
                           {"emoji", "\xF0\x9F\x98\x80"},
                           {"flow", {{"foo", "bar"}}},
                           {"answer", "yes"},
                           {"clock", "12:30:45"},
                           {"day", "2001-12-14"},
                           {"merge", "<<"},
                           {"eq", "="}};
    EXPECT_EQ(read_doc(app, pool, project, "a.md").to_json()["prop_data"], expected);
    // The index reads the file as the panels do.
    const db::Result row = query("select prop_data::text from pages where project_id = $1 and doc_id = $2",
                                 {db::param(project), db::param(ID)});
    ASSERT_EQ(row.rows(), 1);
    EXPECT_EQ(Json::parse(row.text(0, 0)), expected);
    save("a.md", "Alpha", "Changed");
    const std::string written = test::read_file(root / "a.md");
    EXPECT_TRUE(unicode::is_valid_utf8(written)) << written;
    const Json reread = read_doc(app, pool, project, "a.md").to_json();
    EXPECT_EQ(reread["prop_data"], expected) << written;
    EXPECT_EQ(reread["doc_id"], ID);
    EXPECT_EQ(reread["body"], "Changed");
    // A second save finds the file it wrote readable and changes nothing in its front matter.
    save("a.md", "Alpha", "Changed again");
    EXPECT_EQ(read_doc(app, pool, project, "a.md").to_json()["prop_data"], expected);
}

TEST_F(Docs, AnUnclosedQuoteInTheFrontMatterIsRefusedAndSwallowsNoKey) {
    test::write_file(root / "a.md", "---\nid: X1\ntitle: T\nkey: \"unclosed\nother: 1\n---\n\nBody\n");
    const Json doc = read_doc(app, pool, project, "a.md").to_json();
    EXPECT_EQ(doc["doc_id"], "");
    EXPECT_EQ(doc["prop_data"], Json::object());
}

// Every mapping of the public YAML test suite as a document's front matter: a save leaves a UTF-8
// file whose values read back as they were read before it.
TEST_F(Docs, ASaveOfEachSuiteMappingKeepsItsValuesAndTheFileUtf8) {
    std::size_t saved = 0;
    for (const test::YamlSuiteCase& c : test::yaml_suite_cases()) {
        const test::FrontMatterCase front = test::front_matter_case(c);
        if (front.kind != test::FrontMatterCase::Kind::Mapping ||
            test::YAML_SUITE_VALID_YET_REFUSED.contains(c.name))
            continue;
        SCOPED_TRACE(c.name + ":\n" + front.front);
        const std::string rel = "suite/case" + std::to_string(saved++) + ".md";
        put(rel, "---\n" + front.front + "---\n\nBody\n");
        const Json before = read_doc(app, pool, project, rel).to_json();
        // A save under the title it read may still move a document whose name is not its title's.
        std::string moved;
        try {
            moved = save(rel, before["title"].get<std::string>(), "Changed").rel_path;
        } catch (const Error& e) {
            ADD_FAILURE() << "the save was refused: " << e.what();
            continue;
        }
        const std::string written = test::read_file(root / moved);
        EXPECT_TRUE(unicode::is_valid_utf8(written)) << written;
        const Json after = read_doc(app, pool, project, moved).to_json();
        EXPECT_EQ(after["prop_data"], before["prop_data"]) << written;
        EXPECT_EQ(after["body"], "Changed");
    }
    EXPECT_GT(saved, 0u);
}

// A "?" inside a flow collection, text or the explicit key indicator, reads alike in the reader of
// the panels and the index.
TEST_F(Docs, QuestionMarksInFlowCollectionsReadAlikeInTheReaderAndTheIndex) {
    const std::pair<std::string, Json> cases[] = {
        {"k: { ?foo: bar,\n  bar: 42\n  }\n", {{"k", {{"?foo", "bar"}, {"bar", 42}}}}},
        {"k: { ? a : b, ?c: d }\nl: [?e, f?g]\n", {{"k", {{"a", "b"}, {"?c", "d"}}}, {"l", {"?e", "f?g"}}}},
        {"? k\n: v\n", {{"k", "v"}}},
    };
    int n = 0;
    for (const auto& [extra, expected] : cases) {
        SCOPED_TRACE(extra);
        const std::string id = "01J0000000000000000000QST" + std::to_string(n);
        const std::string rel = "q" + std::to_string(n++) + ".md";
        put(rel, doc_text("Q" + std::to_string(n), "Body", extra, id));
        EXPECT_EQ(read_doc(app, pool, project, rel).to_json()["prop_data"], expected);
        const db::Result row =
            query("select prop_data::text from pages where project_id = $1 and doc_id = $2",
                  {db::param(project), db::param(id)});
        ASSERT_EQ(row.rows(), 1);
        EXPECT_EQ(Json::parse(row.text(0, 0)), expected);
    }
}

// A raw NUL in a value: the reader of the panels and the index take the document alike.
TEST_F(Docs, ARawNulInAValueReadsAlikeInTheReaderAndTheIndex) {
    put("a.md", doc_text("Alpha", "Body", "k: a\0b\n"s));
    const Json doc = read_doc(app, pool, project, "a.md").to_json();
    const std::optional<std::string> page = page_of(ID);
    EXPECT_EQ(doc["doc_id"] == ID, page.has_value()) << doc.dump();
    EXPECT_EQ(doc["prop_data"].contains("k"), page.has_value()) << doc.dump();
    // A save refuses to rewrite it, naming the NUL and its line as the cause.
    EXPECT_EQ(test::error_message([&] { save("a.md", "Alpha", "Changed"); }),
              "doc frontmatter did not parse — refusing to rewrite and lose the id/title: the text holds a NUL "
              "character (U+0000), which YAML does not allow at line 5, column 5");
}

// A directive after the document's first node is no YAML; a save refuses the file rather than
// write it again as if it were.
TEST_F(Docs, ADirectiveInsideTheFrontMatterIsRefusedAndNotRewritten) {
    put("a.md", doc_text("Alpha", "Body", "key: value\n%YAML 1.2\n"));
    const std::string before = test::read_file(root / "a.md");
    EXPECT_EQ(read_doc(app, pool, project, "a.md").to_json()["doc_id"], "");
    EXPECT_FALSE(page_of(ID).has_value());
    const std::string refusal = test::error_message([&] { save("a.md", "Alpha", "Changed"); });
    EXPECT_TRUE(refusal.starts_with("doc frontmatter did not parse")) << refusal;
    EXPECT_NE(refusal.find("directive(s) at line 6, column "), std::string::npos) << refusal;
    EXPECT_EQ(test::read_file(root / "a.md"), before);
}

// Numbers JSON holds only as text keep their form through a save of title and body: an integer
// past 64 bits stays a plain integer, and an exponent float gets the dot a YAML 1.1 reader needs
// to read a number.
TEST_F(Docs, ASaveKeepsBigIntegersAndExponentFloatsNumbers) {
    put("a.md", doc_text("Alpha", "Body", "big: 18446744073709551616\nlow: -99999999999999999999\nexp: 1e+16\n"));
    save("a.md", "Alpha", "Changed");
    const std::string written = test::read_file(root / "a.md");
    for (const char* line : {"\nbig: 18446744073709551616\n", "\nlow: -99999999999999999999\n", "\nexp: 1.0e+16\n"})
        EXPECT_NE(written.find(line), std::string::npos) << line << written;
    EXPECT_EQ(read_doc(app, pool, project, "a.md").to_json()["body"], "Changed");
}

TEST_F(Docs, ARawSaveReplacesTheTextAsGiven) {
    put("a.md", doc_text("Alpha", "Body"));
    write_doc_raw(app, pool, project, "/a.md", "no front matter at all");
    EXPECT_EQ(test::read_file(root / "a.md"), "no front matter at all");
    EXPECT_EQ(log()[0], "pelko: update a.md");
    EXPECT_EQ(git({"show", "HEAD:a.md"}), "no front matter at all");
    EXPECT_FALSE(fs::exists(root / "missing.md"));
}

TEST_F(Docs, FileInformation) {
    test::write_file(root / "a.md", "12345");
    const FileInfo info = file_info(pool, project, "/a.md");
    EXPECT_EQ(info.size, 5u);
    ASSERT_TRUE(info.modified);
    EXPECT_TRUE(std::regex_match(
        *info.modified, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << *info.modified;

    // A folder is answered like a file, with the size the file system gives it.
    fs::create_directory(root / "folder");
    struct ::stat folder {};
    ASSERT_EQ(::stat((root / "folder").c_str(), &folder), 0);
    EXPECT_EQ(file_info(pool, project, "folder").size, static_cast<std::uint64_t>(folder.st_size));

    // 2024-03-04T00:00:00.12Z: the fraction is written in whole milliseconds.
    const struct ::timespec times[2] = {{1709510400, 120'000'000}, {1709510400, 120'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "a.md").c_str(), times, 0), 0);
    EXPECT_EQ(file_info(pool, project, "a.md").modified, "2024-03-04T00:00:00.120+00:00");

    EXPECT_EQ(test::error_message([&] { file_info(pool, project, "/"); }), R"(path must not be empty: "/")");
    EXPECT_EQ(test::error_message([&] { file_info(pool, project, ""); }), R"(path must not be empty: "")");
    EXPECT_EQ(test::error_message([&] { file_info(pool, project, "missing"); }),
              "No such file or directory: missing");
    EXPECT_EQ(vault_root(pool, project), base.string());
}

// A referenced project lies outside the workspace: nothing of it is written, and its files stay
// as they were.
TEST_F(Docs, AReferencedProjectIsNeverWritten) {
    const fs::path outside = test::temp_dir("wiki_docs_outside");
    test::write_file(outside / "a.md", doc_text("Alpha", "Body"));
    const std::string referenced = query(
                                       "insert into projects (workspace_id, name, slug, mode, root_path) "
                                       "values ($1, 'R', 'r', 'referenced', $2) "
                                       "returning id",
                                       {db::param(workspace_id), db::param(outside.string())})
                                       .text(0, 0);
    const auto files = snapshot(outside);

    const std::function<void()> writes[] = {
        [&] { create_doc_with(app, pool, referenced, "", "New", "doc", Json::object(), ""); },
        [&] { write_doc(app, pool, referenced, "a.md", "Beta", "Changed", std::nullopt, std::nullopt); },
        [&] { write_doc_raw(app, pool, referenced, "a.md", "raw"); },
    };
    for (const auto& write : writes)
        EXPECT_EQ(test::error_message(write), "this project is a referenced folder and is read-only");
    EXPECT_EQ(snapshot(outside), files);
    EXPECT_FALSE(fs::exists(base / "r"));

    // Reading is what a referenced folder is for; a vanished file there is only announced.
    EXPECT_EQ(read_doc(app, pool, referenced, "a.md").title, "Alpha");
    EXPECT_EQ(test::error_message([&] { read_doc(app, pool, referenced, "gone.md"); }), "pelko:doc-deleted");
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(Docs, NothingIsWrittenThroughALinkedFolder) {
    const fs::path outside = test::temp_dir("wiki_docs_linked");
    test::write_file(outside / "a.md", doc_text("Alpha", "Body"));
    fs::create_directory_symlink(outside, root / "linked");
    put("a.md", doc_text("Alpha", "Body"));
    const auto files = snapshot(outside);
    const std::string before = head();

    const std::pair<std::function<void()>, std::string> writes[] = {
        {[&] { create("linked", "New"); }, R"(invalid path: "linked")"},
        {[&] { create("/linked/deeper", "New"); }, R"(invalid path: "/linked/deeper")"},
        {[&] { save("linked/a.md", "Beta", "Changed"); }, R"(invalid path: "linked/a.md")"},
        {[&] { write_doc_raw(app, pool, project, "linked/a.md", "raw"); }, R"(invalid path: "linked/a.md")"},
    };
    for (const auto& [write, message] : writes) EXPECT_EQ(test::error_message(write), message);
    EXPECT_EQ(snapshot(outside), files);
    EXPECT_EQ(head(), before);

    // Reads follow the link.
    EXPECT_EQ(read_doc(app, pool, project, "linked/a.md").title, "Alpha");
}

}  // namespace
}  // namespace pelko::wiki
