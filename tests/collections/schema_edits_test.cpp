/*
 * Checks that a change of a collection's schema and the change it brings to records and views
 * happen together or not at all. The commands `update_collection_schema`, `rename_field` and
 * `rename_field_option` are run on one prepared collection, and the tests compare descriptor,
 * record files, views and commits afterwards. Replacing the schema drops the values of fields it
 * no longer names, while a rename carries them over. The later tests set these edits against the
 * orphan repair, which strips values whose field the schema lacks, and against a held lock, a busy
 * repository and a folder that refuses writes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "collections/operations.hpp"
#include "collections/orphans.hpp"
#include "index/indexer.hpp"
#include "index/watch.hpp"
#include "index/watcher_commit.hpp"
#include "support/files.hpp"
#include "world.hpp"

namespace pelko {
namespace schema_edits_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;

// Tests address the fields by position: 0 is Status, 1 is Tags, 2 is Notes. Status is the single
// choice, Tags the list, and Notes has no options. "Done" has no colour on purpose, so options
// with and without one both occur.
const Json SCHEMA = {
    {"name", "Tasks"},
    {"fields",
     {{{"name", "Status"},
       {"type", "select"},
       {"options", {{{"value", "Open"}, {"color", "red"}}, {{"value", "Done"}}}}},
      {{"name", "Tags"}, {"type", "multiselect"}, {"options", {{{"value", "x"}}, {{"value", "old"}}}}},
      {{"name", "Notes"}, {"type", "string"}}}}};

// The collection "tasks" with the schema above.
class SchemaEdits : public test::CollectionWorld {
protected:
    void SetUp() override {
        CollectionWorld::SetUp();
        ok("create_collection", args({{"name", "Tasks"}}));
        // Replaces the schema the new collection came with, so each test starts from exactly these
        // fields.
        ok("update_collection_schema", coll({{"schema", SCHEMA}}));
    }

    // Overwrites `collRel` if `extra` has one, so calls for another folder go through `args`.
    Json coll(Json extra = Json::object()) const {
        extra["collRel"] = "tasks";
        return args(std::move(extra));
    }

    // Creates and then fills a record, at least one commit before a test starts counting. It gives
    // no title, so the file stays at `tasks/records/<id>.md`, where the tests look for it.
    std::string record(const Json& data, const std::string& body = "") {
        std::string id = ok("create_record", coll())["rec_id"];
        ok("write_record", coll({{"recId", id}, {"data", data}, {"body", body}}));
        return id;
    }

    Json detail(const std::string& id) { return ok("read_record", coll({{"recId", id}})); }

    // Replaces the whole field list and keeps the collection's name. `SCHEMA` itself is copied,
    // not changed.
    Json schema_with_fields(Json fields) const {
        Json schema = SCHEMA;
        schema["fields"] = std::move(fields);
        return schema;
    }

    // What `git status` lists besides the repository's own files: nothing once every change is
    // committed.
    std::string uncommitted() const {
        return test::run_git({"-C", root.string(), "status", "--porcelain", "--untracked-files=all"}).second;
    }

    // The text as the last commit has it, which can differ from the working file that `read`
    // returns.
    std::string committed(const std::string& rel) const {
        return test::run_git({"-C", root.string(), "show", "HEAD:" + rel}).second;
    }

    // The commits made since `before` commits existed, oldest first.
    Strings commits_since(std::size_t before) const {
        // `log()` has the newest commit first, so the new ones are at the front: with 12 commits
        // now and 11 before, the first one is taken. `before` must not exceed the present count,
        // as the unsigned difference would wrap round.
        Strings all = log();
        Strings added(all.begin(), all.begin() + static_cast<long>(all.size() - before));
        std::reverse(added.begin(), added.end());
        return added;
    }
};

// A schema replacement does not recognise a rename. Status missing and State present means one
// field dropped and another added, so no value moves between them.
TEST_F(SchemaEdits, DroppedFieldLeavesViewsAndRecordsWhileANewOneStartsEmpty) {
    std::string b = record({{"Status", "Open"}, {"Notes", "n1"}}, "Body of b");
    std::string a = record({{"Status", "Done"}});
    std::string untouched = record({{"Notes", "only notes"}});
    Json board = ok("create_view", coll({{"viewType", "kanban"}, {"name", "Board"}}));
    Json table = ok("create_view", coll({{"viewType", "table"}, {"name", "All"}}));
    // This view names Notes alone, so the edit has no reason to rewrite it. Its path must be
    // absent from the commit below.
    ok("update_view", coll({{"viewRel", table["rel_path"]},
                            {"config", {{"type", "table"}, {"name", "All"}, {"visibleFields", {"Notes"}}}}}));
    // Kept as text, not as parsed data, so that even a rewrite with the same values but another
    // layout would be noticed.
    const std::string untouched_text = read("tasks/records/" + untouched + ".md");
    const std::size_t before = log().size();

    Json fields = SCHEMA["fields"];
    fields[0]["name"] = "State";
    Json answer = ok("update_collection_schema", coll({{"schema", schema_with_fields(fields)}}));

    EXPECT_EQ(answer["schema"]["fields"][0]["name"], "State");
    EXPECT_EQ(answer["valid"], true);
    for (const std::string& id : {a, b}) EXPECT_FALSE(detail(id)["data"].contains("Status")) << id;
    for (const std::string& id : {a, b, untouched}) EXPECT_FALSE(detail(id)["data"].contains("State")) << id;
    EXPECT_EQ(detail(b)["data"], (Json{{"Notes", "n1"}}));
    EXPECT_EQ(detail(b)["body"], "Body of b");
    EXPECT_EQ(read("tasks/records/" + untouched + ".md"), untouched_text);
    // The board grouped by Status when it was created. The dropped name is cleared to an empty
    // value, and the view itself stays.
    EXPECT_EQ(ok("list_views", coll())[0]["config"]["groupBy"], "");

    // One commit: the descriptor, the one view that named the field, the records in id order.
    Strings first = {std::min(a, b), std::max(a, b)};
    EXPECT_EQ(commits_since(before), (Strings{"pelko: update the schema of tasks"}));
    // `-s` leaves out the diff and `%b` prints the message body, which lists one path per line.
    // The record with only Notes and the table view are not in it.
    EXPECT_EQ(test::run_git({"-C", root.string(), "show", "-s", "--format=%b", "HEAD"}).second,
              "tasks/_collection.yaml\n" + board["rel_path"].get<std::string>() + "\ntasks/records/" +
                  first[0] + ".md\ntasks/records/" + first[1] + ".md\n\n");
    EXPECT_EQ(uncommitted(), "");
}

// An old schema that can be read tells which fields were removed; without one, a new schema must
// not be taken as a reason to strip values.
TEST_F(SchemaEdits, SchemaWithoutFieldsRemovesEveryFieldButAnUnreadableDescriptorRemovesNone) {
    std::string id = record({{"Status", "Open"}, {"Tags", {"x"}}, {"Notes", "n"}});
    Json schema = SCHEMA;
    // A schema without the key `fields` is accepted and means no fields, so the three values go
    // and the descriptor has no such key either.
    schema.erase("fields");
    ok("update_collection_schema", coll({{"schema", schema}}));
    EXPECT_EQ(detail(id)["data"], Json::object());
    EXPECT_EQ(read("tasks/_collection.yaml").find("fields"), std::string::npos);

    // A descriptor that cannot be read as YAML names no fields that could have been removed.
    std::string kept = record({{"Status", "Open"}});
    for (const char* broken : {"name: [unclosed\n", ""}) {
        SCOPED_TRACE(broken);
        std::ofstream(root / "tasks/_collection.yaml", std::ios::trunc) << broken;
        // The second round goes on with no descriptor file at all, the other way in which the old
        // field names can't be known.
        if (std::string(broken).empty()) fs::remove(root / "tasks/_collection.yaml");
        ok("update_collection_schema", coll({{"schema", schema_with_fields(Json::array())}}));
        // The new schema has no fields, yet Status stays in the record, because nothing showed
        // that it had been a field before.
        EXPECT_EQ(detail(kept)["data"], (Json{{"Status", "Open"}}));
    }
}

TEST_F(SchemaEdits, NewSchemaIsWrittenAsGiven) {
    Json fields = SCHEMA["fields"];
    // The key `extra` has no meaning to the schema. It must survive the round trip, so that an
    // edit does not lose what someone else put there.
    fields.push_back({{"name", "Odd"}, {"type", "string"}, {"extra", "kept"}});
    Json answer = ok("update_collection_schema", coll({{"schema", schema_with_fields(fields)}}));
    EXPECT_EQ(answer["valid"], true);
    EXPECT_EQ(answer["schema"]["fields"][3]["extra"], "kept");
    // With no field dropped, the descriptor is the one file to change, and the commit carries the
    // plain subject for a single file.
    EXPECT_EQ(log()[0], "pelko: update tasks/_collection.yaml");

    // An existing folder without a descriptor gets one; a missing folder is the system's failure.
    fs::create_directories(root / "fresh");
    // The folder was never made a collection by `create_collection`; writing its first descriptor
    // is enough.
    EXPECT_EQ(ok("update_collection_schema", args({{"collRel", "fresh"}, {"schema", SCHEMA}}))["rel_path"],
              "fresh");
    // Only the folder's name is looked for, since the rest of the message comes from the system
    // and may vary.
    EXPECT_NE(
        fails("update_collection_schema", args({{"collRel", "nowhere"}, {"schema", SCHEMA}})).find("nowhere"),
        std::string::npos);
    EXPECT_FALSE(fs::exists(root / "nowhere"));
}

// Each refusal comes with its exact message, and after the whole list the descriptor, the history
// and the record must be as before.
TEST_F(SchemaEdits, RefusedEditsChangeNothing) {
    std::string id = record({{"Status", "Open"}});
    Json notes = {{"name", "Notes"}, {"type", "string"}};
    struct Case {
        std::string command;
        Json arguments;
        std::string message;
    };
    // Reserved names are matched exactly and listed in field order, repeats included: id, title
    // and Title give "id, title". New names are trimmed before they are checked, so " \t" counts
    // as empty and " title " as reserved. Existing names match by case, so `status` does not find
    // Status. A field with several faults reports them all, joined by semicolons.
    const std::vector<Case> cases = {
        {"update_collection_schema", {{"collRel", "/"}, {"schema", SCHEMA}}, "path must not be empty: \"/\""},
        {"rename_field",
         {{"collRel", "a//b"}, {"oldName", "Status"}, {"newName", "S"}},
         "invalid path: \"a//b\""},
        {"update_collection_schema",
         {{"collRel", "tasks"},
          {"schema",
           schema_with_fields({{{"name", "id"}}, notes, {{"name", "title"}}, {{"name", "Title"}}})}},
         "Reserved field name(s): id, title. Pick another name."},
        {"update_collection_schema",
         {{"collRel", "tasks"}, {"schema", schema_with_fields({{{"name", "type"}}, {{"name", "type"}}})}},
         "Reserved field name(s): type, type. Pick another name."},
        // A schema the index would judge invalid strips no record of the values of the fields it
        // leaves out.
        {"update_collection_schema",
         {{"collRel", "tasks"}, {"schema", schema_with_fields({notes, {{"type", "string"}}})}},
         "invalid schema: a field has no name"},
        {"update_collection_schema",
         {{"collRel", "tasks"}, {"schema", schema_with_fields({{{"name", ""}, {"type", "string"}}})}},
         "invalid schema: a field has no name"},
        {"update_collection_schema",
         {{"collRel", "tasks"}, {"schema", schema_with_fields({Json::object()})}},
         "invalid schema: a field has no name; ?: unknown type: "},
        {"update_collection_schema",
         {{"collRel", "tasks"},
          {"schema", schema_with_fields({{{"name", "Odd"}, {"type", "no-such-type"}}, notes})}},
         "invalid schema: Odd: unknown type: no-such-type"},
        {"update_collection_schema",
         {{"collRel", "tasks"}, {"schema", schema_with_fields({{{"name", "Pick"}, {"type", "select"}}})}},
         "invalid schema: Pick: select requires options"},
        {"rename_field",
         {{"collRel", "tasks"}, {"oldName", "Status"}, {"newName", " \t"}},
         "Property name can't be empty."},
        {"rename_field",
         {{"collRel", "tasks"}, {"oldName", "Status"}, {"newName", " title "}},
         "\"title\" is a reserved name. Pick another."},
        {"rename_field",
         {{"collRel", "tasks"}, {"oldName", "Status"}, {"newName", "Notes"}},
         "A property named \"Notes\" already exists."},
        {"rename_field",
         {{"collRel", "tasks"}, {"oldName", "status"}, {"newName", "S"}},
         "field status not found"},
        {"rename_field_option",
         {{"collRel", "tasks"}, {"field", "Status"}, {"oldValue", "Open"}, {"newValue", " "}},
         "Option name can't be empty."},
        {"rename_field_option",
         {{"collRel", "tasks"}, {"field", "Notes"}, {"oldValue", "Open"}, {"newValue", "New"}},
         "field Notes has no options"},
        {"rename_field_option",
         {{"collRel", "tasks"}, {"field", "Nope"}, {"oldValue", "Open"}, {"newValue", "New"}},
         "field Nope not found"},
        {"rename_field_option",
         {{"collRel", "tasks"}, {"field", "Status"}, {"oldValue", "Open"}, {"newValue", "Done"}},
         "An option named \"Done\" already exists."},
        {"rename_field_option",
         {{"collRel", "tasks"}, {"field", "Status"}, {"oldValue", "open"}, {"newValue", "New"}},
         "option open not found"},
    };
    const std::string descriptor = read("tasks/_collection.yaml");
    const std::size_t commits = log().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.arguments.dump());
        // The cases bring their own `collRel`, which `coll` would overwrite, so they go through
        // `args`.
        EXPECT_EQ(fails(c.command, args(c.arguments)), c.message);
    }
    EXPECT_EQ(log().size(), commits);
    EXPECT_EQ(read("tasks/_collection.yaml"), descriptor);
    // The record holds a Status value that several of the refused schemas leave out, so an early
    // strip would show here.
    EXPECT_EQ(detail(id)["data"], (Json{{"Status", "Open"}}));

    // A folder without a descriptor has no schema to rename in.
    fs::create_directories(root / "bare");
    // Replacing a schema may create the descriptor, but a rename has to read the old one first,
    // and the system's message for the missing file comes through.
    EXPECT_NE(fails("rename_field", args({{"collRel", "bare"}, {"oldName", "A"}, {"newName", "B"}}))
                  .find("No such file or directory"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(root / "bare/_collection.yaml"));
}

TEST_F(SchemaEdits, EditsOfAReferencedProjectAreRefusedBeforeAnyWrite) {
    // Switched in the database only now, because the fixture's own collection and schema had to be
    // written while the project still accepted edits.
    db::Lease(pool.acquire())
        ->exec(R"(update projects set mode = 'referenced' where id = $1)", {db::param(project.id)});
    const std::string descriptor = read("tasks/_collection.yaml");
    EXPECT_EQ(fails("update_collection_schema", coll({{"schema", schema_with_fields(Json::array())}})),
              collections::READ_ONLY_PROJECT);
    EXPECT_EQ(fails("rename_field", coll({{"oldName", "Status"}, {"newName", "State"}})),
              collections::READ_ONLY_PROJECT);
    EXPECT_EQ(read("tasks/_collection.yaml"), descriptor);
}

// The value follows the field to its new name, and the rest of the field's definition stays as it
// was.
TEST_F(SchemaEdits, RenamedFieldCarriesEveryValueToTheTrimmedName) {
    // "Done" is no field of the schema here, just a leftover value in the record. After Status is
    // renamed to Done, the real value "Open" must win over "stale".
    std::string both = record({{"Status", "Open"}, {"Done", "stale"}, {"Notes", "n"}});
    std::string none = record({{"Notes", "n"}});
    ok("create_view", coll({{"viewType", "kanban"}, {"name", "Board"}}));
    const std::string none_text = read("tasks/records/" + none + ".md");

    // The padding is trimmed, so the field is named "Done" in the schema and in the records.
    Json answer = ok("rename_field", coll({{"oldName", "Status"}, {"newName", " Done "}}));

    EXPECT_EQ(answer["schema"]["fields"][0]["name"], "Done");
    EXPECT_EQ(answer["schema"]["fields"][0]["options"], SCHEMA["fields"][0]["options"]);
    EXPECT_EQ(detail(both)["data"], (Json{{"Done", "Open"}, {"Notes", "n"}}));
    // A record without a Status value has nothing to carry over and must not be rewritten.
    EXPECT_EQ(read("tasks/records/" + none + ".md"), none_text);
    // Views keep naming the old field: only a schema replacement prunes them.
    EXPECT_EQ(ok("list_views", coll())[0]["config"]["groupBy"], "Status");

    // The same name after trimming writes no record.
    const std::size_t commits = log().size();
    // "Done " trims to the field's present name. That is no clash with an existing property, and
    // the unchanged count shows the descriptor was not committed again either.
    ok("rename_field", coll({{"oldName", "Done"}, {"newName", "Done "}}));
    EXPECT_EQ(log().size(), commits);
}

// An option's new name has to reach records that hold it as a single value and those that hold it
// in a list, and no others.
TEST_F(SchemaEdits, RenamedOptionIsReplacedInSingleAndListValues) {
    std::string single = record({{"Status", "Open"}});
    // Differs from the option only in case. It is another value, so the rename must pass it by.
    std::string other_case = record({{"Status", "open"}});
    // The renamed option stands between two equal entries, to show what a rewrite does to repeats
    // in the same list.
    std::string list = record({{"Tags", {"x", "old", "x"}}});
    // Has repeats but not the renamed option, so its file must keep them.
    std::string repeats = record({{"Tags", {"x", "x"}}});
    const std::string other_text = read("tasks/records/" + other_case + ".md");
    const std::string repeats_text = read("tasks/records/" + repeats + ".md");

    ok("rename_field_option", coll({{"field", "Status"}, {"oldValue", "Open"}, {"newValue", " Started "}}));
    ok("rename_field_option",
       coll({{"field", "Tags"}, {"oldValue", "old"}, {"newValue", "new"}, {"newColor", "blue"}}));

    EXPECT_EQ(detail(single)["data"]["Status"], "Started");
    EXPECT_EQ(read("tasks/records/" + other_case + ".md"), other_text);
    // The list x, old, x becomes x, new: the option is replaced in place, and the rewrite drops
    // the second x.
    EXPECT_EQ(detail(list)["data"]["Tags"], (Json{"x", "new"}));
    EXPECT_EQ(read("tasks/records/" + repeats + ".md"), repeats_text);
    Json options = ok("list_collections", args())[0]["schema"]["fields"];
    // A rename without a colour drops the one the option had.
    EXPECT_EQ(options[0]["options"][0], (Json{{"value", "Started"}}));
    EXPECT_EQ(options[1]["options"][1], (Json{{"value", "new"}, {"color", "blue"}}));

    // A change of colour alone touches no record.
    const std::size_t commits = log().size();
    // The same old and new value is accepted as a change of colour and not refused as a name that
    // already exists.
    ok("rename_field_option",
       coll({{"field", "Status"}, {"oldValue", "Started"}, {"newValue", "Started"}, {"newColor", "red"}}));
    // Exactly one more commit, and its subject names the descriptor alone.
    EXPECT_EQ(log().size(), commits + 1);
    EXPECT_EQ(log()[0], "pelko: update tasks/_collection.yaml");
}

// One missing and one unreadable record must not keep the rename from reaching the others.
TEST_F(SchemaEdits, MembersThatCannotBeReadArePassedOver) {
    std::string gone = record({{"Status", "Open"}});
    std::string broken = record({{"Status", "Open"}});
    std::string kept = record({{"Status", "Open"}});
    // Removed from disk without telling the index, so the collection still lists a record whose
    // file is gone.
    fs::remove(root / ("tasks/records/" + gone + ".md"));
    // Not text: its values would reach the answer and the rewrite as broken strings.
    const std::string bytes = "---\nid: " + broken + "\nStatus: Open\nNotes: \xff\xfe\n---\n\n";
    std::ofstream(root / ("tasks/records/" + broken + ".md"), std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(fails("read_record", coll({{"recId", broken}})), "record " + broken + " is not valid UTF-8");

    // Must succeed as a whole, although two of the three records cannot be rewritten.
    ok("rename_field", coll({{"oldName", "Status"}, {"newName", "State"}}));
    EXPECT_EQ(detail(kept)["data"], (Json{{"State", "Open"}}));
    // Passing over the missing record also means not bringing it back as a new file.
    EXPECT_FALSE(fs::exists(root / ("tasks/records/" + gone + ".md")));
    // The broken file keeps its bytes and therefore still says Status, the old name.
    EXPECT_EQ(read("tasks/records/" + broken + ".md"), bytes);
}

// The watcher repairs the records' orphans once it has indexed a new descriptor. A rename writes
// nothing before it holds the repository lock, and holds the collection's lock throughout, so a
// repair that runs meanwhile never strips the values the rename is about to carry over. The test
// holds the repository lock so that the command waits there, and plays the watcher's part.
TEST_F(SchemaEdits, WatcherRepairNeverStripsTheValuesARenameCarriesOver) {
    // The Notes differ from record to record, so a value that ended up in the wrong one would be
    // seen.
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(record({{"Status", "Open"}, {"Notes", std::to_string(i)}}));
    const std::string descriptor = read("tasks/_collection.yaml");

    // Taken before the rename starts; otherwise the rename could be finished before there was
    // anything to observe.
    watcher::RepoLock repo = watcher::repo_lock(project.id);
    repo->lock();
    // Calls the operation directly on its own thread, as it will block until the repository lock
    // is released below.
    auto renamed = std::async(std::launch::async, [&] {
        return collections::rename_field(pool, project.id, "tasks", "Status", "State");
    });
    // Tried on a thread of its own: this one holds the repository lock, which ranks below it.
    const auto collection_held = [&] {
        return std::async(std::launch::async,
                          [&] {
                              collections::CollectionLock lock =
                                  collections::collection_lock(project.id, "tasks");
                              // A failed attempt means the rename has the lock. A successful one
                              // is undone at once, or the probe itself would keep the rename out.
                              if (!lock->try_lock()) return true;
                              lock->unlock();
                              return false;
                          })
            .get();
    };
    const bool waiting = test::eventually(collection_held, std::chrono::seconds(30));
    // Read while the repository lock is still held here: the rename has begun but must not have
    // touched the descriptor yet.
    const bool untouched = read("tasks/_collection.yaml") == descriptor;
    // Started while the rename waits, so the repair competes with it for the collection.
    auto repaired =
        std::async(std::launch::async, [&] { collections::reconcile_orphans(pool, project.id, "tasks"); });
    // Must come before the two `get` calls: the rename cannot end without this lock, and waiting
    // for it first would never return.
    repo->unlock();
    renamed.get();
    repaired.get();
    // The two observations are checked only after the lock is free and both tasks have ended.
    // Leaving the test earlier would block in the future's destructor, which waits for the rename.
    EXPECT_TRUE(waiting);
    EXPECT_TRUE(untouched);

    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Status gone, State holding its value and Notes untouched: the repair neither stripped
        // the old name too early nor the new one afterwards.
        EXPECT_EQ(detail(ids[i])["data"], (Json{{"Notes", std::to_string(i)}, {"State", "Open"}})) << ids[i];
    }
}

// Another process's git command holds `.git/index.lock` for longer than one commit waits for it:
// the edit waits it out and completes, and the repair the watcher runs once the descriptor is in
// finds nothing to strip.
TEST_F(SchemaEdits, RenameWaitsOutAHeldRepositoryLockAndCarriesEveryValue) {
    constexpr int COUNT = 200;
    // Counts from 1000, so the ids run from r1000 to r1199 with the same length.
    auto id_of = [](int i) { return "r" + std::to_string(1000 + i); };
    for (int i = 0; i < COUNT; ++i) {
        test::write_file(
            root / ("tasks/records/" + id_of(i) + ".md"),
            "---\nid: " + id_of(i) + "\nStatus: Open\nNotes: n" + std::to_string(i) + "\n---\n\n");
    }
    // Indexes and commits the files just written by hand, one result for each. The rename finds
    // its records through the index, so the counts must match before it starts.
    ASSERT_EQ(watcher::reconcile_adds(pool, workspace, project).size(), static_cast<std::size_t>(COUNT));
    ASSERT_EQ(uncommitted(), "");

    const fs::path lock = root / ".git" / "index.lock";
    // Git takes the mere existence of this file as a lock held by another process, so its content
    // does not matter.
    test::write_file(lock, "");
    auto holder = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::seconds(9));
        fs::remove(lock);
    });
    // `call` and not `ok`, so that the answer is judged only after the holder has removed the lock
    // and ended.
    ipc::Answer renamed = call("rename_field", coll({{"oldName", "Status"}, {"newName", "State"}}));
    holder.get();
    ASSERT_TRUE(renamed.ok) << renamed.value;

    // Plays the watcher's part: a record still under the old name would now lose its value, and
    // the loop below would show it.
    collections::reconcile_orphans(pool, project.id, "tasks");
    for (int i = 0; i < COUNT; ++i) {
        EXPECT_EQ(detail(id_of(i))["data"], (Json{{"Notes", "n" + std::to_string(i)}, {"State", "Open"}}))
            << id_of(i);
    }
    // Waiting must end in a commit, not merely in changed files left in the working tree.
    EXPECT_EQ(uncommitted(), "");
}

// An edit whose records cannot be written fails after its descriptor (and a pruned view) were
// written: each is put back as it was, so neither the history, the index nor the orphan repair
// ever sees a schema without the records that go with it.
TEST_F(SchemaEdits, EditThatCannotCompletePutsEveryFileBack) {
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(record({{"Status", "Open"}, {"Notes", std::to_string(i)}}));
    Json board = ok("create_view", coll({{"viewType", "kanban"}, {"name", "Board"}}));
    // Ties the board to Status explicitly, so that dropping this field has a view to prune before
    // the records fail.
    ok("update_view", coll({{"viewRel", board["rel_path"]},
                            {"config", {{"type", "kanban"}, {"name", "Board"}, {"groupBy", "Status"}}}}));
    Json fields = SCHEMA["fields"];
    // Removes Status, the first field. The third edit below thereby touches descriptor, view and
    // records.
    fields.erase(0);
    // Each of the three has to rewrite the records, since all of them hold Status with the value
    // Open. None can therefore succeed with the descriptor alone.
    const Json edits[] = {
        {{"command", "rename_field"}, {"args", {{"oldName", "Status"}, {"newName", "State"}}}},
        {{"command", "rename_field_option"},
         {"args", {{"field", "Status"}, {"oldValue", "Open"}, {"newValue", "Ready"}}}},
        {{"command", "update_collection_schema"}, {"args", {{"schema", schema_with_fields(fields)}}}},
    };
    std::vector<std::string> files = {"tasks/_collection.yaml", board["rel_path"]};
    for (const std::string& id : ids) files.push_back("tasks/records/" + id + ".md");
    std::vector<std::string> before;
    for (const std::string& file : files) before.push_back(read(file));
    const fs::path records = root / "tasks/records";

    // The rounds share one project: an edit that was not fully undone would also spoil the
    // comparison for the next.
    for (const Json& edit : edits) {
        SCOPED_TRACE(edit["command"]);
        // Without the write permission the folder accepts no new or replaced files, while the
        // descriptor and the views outside it can still be written. This makes the edit fail
        // halfway.
        fs::permissions(records, fs::perms::owner_write, fs::perm_options::remove);
        // A privileged account can write regardless, and the edit would succeed. The permission is
        // given back before skipping, so the folder is left as it was found.
        if (::access(records.c_str(), W_OK) == 0) {
            fs::permissions(records, fs::perms::owner_write, fs::perm_options::add);
            GTEST_SKIP() << "this account writes into read-only folders";
        }
        fails(edit["command"], coll(edit["args"]));
        // Restored before the checks, so the next edit starts from a normal folder.
        fs::permissions(records, fs::perms::owner_write, fs::perm_options::add);

        for (std::size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(read(files[i]), before[i]) << files[i];
            // The working file and the last commit must both have the old text; the file alone
            // would not show a half edit that had been committed.
            EXPECT_EQ(committed(files[i]), before[i]) << files[i];
        }
        EXPECT_EQ(uncommitted(), "");
        // Run against the descriptor that was put back. Had it kept the new schema, the repair
        // would now strip Status from the records.
        collections::reconcile_orphans(pool, project.id, "tasks");
        for (std::size_t i = 0; i < ids.size(); ++i) {
            EXPECT_EQ(detail(ids[i])["data"], (Json{{"Notes", std::to_string(i)}, {"Status", "Open"}}));
        }
    }
}

}  // namespace schema_edits_test
}  // namespace pelko
