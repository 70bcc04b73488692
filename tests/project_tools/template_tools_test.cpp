/*
 * Exercises the way from a project folder to a published template. template_export copies the
 * listed entries into a staging folder, rewrites names and strips secrets, and zips the result;
 * template_publish uploads that zip. The fixture builds a project holding both exportable and
 * private content, and the tests inspect the report, the unpacked package, the zip and the
 * requests recorded by the fake cloud. Publishing depends on an export made earlier in the same
 * process, so those tests export first.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <fstream>
#include <set>

#include "core/paths.hpp"
#include "mcp/mcp.hpp"
#include "project_tools/project_tools_world.hpp"
#include "templates/templates.hpp"
#include "util/atomic_file.hpp"
#include "util/private_dir.hpp"

namespace pelko::test {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the function returns. An existing file is replaced, which the size test uses
// to swap the content of an exported zip.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The entry names of a zip and the text of one of them.
struct ZipContents {
    // A set, so the order of the entries in the archive does not matter to a comparison.
    std::set<std::string> names;
    // Stays empty if the archive has no template.json.
    std::string manifest;
};
ZipContents read_zip(const std::string& path) {
    ZipContents contents;
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded here and the next line leaves by hand.
    EXPECT_NE(archive, nullptr) << path;
    if (archive == nullptr) return contents;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        contents.names.insert(zip_get_name(archive, static_cast<zip_uint64_t>(i), 0));
    }
    zip_stat_t stat;
    // The entry's size is needed first, to make the string large enough for the read.
    if (zip_stat(archive, "template.json", 0, &stat) == 0) {
        zip_file_t* file = zip_fopen(archive, "template.json", 0);
        contents.manifest.resize(stat.size);
        zip_fread(file, contents.manifest.data(), stat.size);
        zip_fclose(file);
    }
    // Closes the archive without writing anything back.
    zip_discard(archive);
    return contents;
}

// A home project folder with a document, an app, the agent's context file, memory, a picture
// and a tool server whose variable holds a secret.
class TemplateTools : public ToolsWorld {
protected:
    // Named by the slug of the fixture's home project, "Road Map".
    fs::path folder = storage_root() / "road-map";

    TemplateTools() {
        // Each part of this text serves a check: the old id, the folder name with and without a
        // slash, the space's name with and without quotes, two mail addresses and one money
        // amount.
        write(folder / "notes" / "plan.md",
              "---\nid: OLD\ncreated: 2020-01-01\n---\n\nSee road-map/plan.md in \"shared\"; a road-map "
              "of the shared space. Mail ann@example.com or bob@example.org; budget $ 1,200.50.\n");
        write(folder / "apps" / "weekly" / "app.openui", "root = Page(\"road-map\")");
        // The section under "First conversation" must not leave the project, while the lines
        // before it may.
        write(folder / ".agents" / "AGENTS.md",
              "# Road Map\nHelps.\n\n## First conversation\nSecret plans.\n");
        write(folder / "memory" / "facts.md", "private\n");
        write(folder / "shots" / "Home.PNG", "png");
        mcp::McpServerInput input;
        input.name = "Ads";
        input.command = "ads-mcp";
        // The variable's name belongs in the package and its value does not.
        input.env.push_back(mcp::EnvVarInput{"API_TOKEN", "tok-live-123", false});
        const std::string server_id = mcp::create(pool, workspace_id, input).id;
        // Attaches the server to the home project. This is what puts capabilities/mcp.json into
        // the exports below, even when nothing is included.
        exec(
            "insert into capability_attachment (workspace_id, capability_kind, capability_ref, scope_kind, "
            "scope_id) "
            "values ($1, 'mcp', $2, 'project', $3)",
            {db::param(workspace_id), db::param(server_id), db::param(home_id)});
    }

    // Good and bad entries are mixed on purpose: "memory", "../x", "missing.md" and
    // "shots/none.png" should be skipped without failing the export. Tests change a copy of these
    // arguments.
    Json export_args() const {
        return {{"slug", "road-kit"},
                {"name", "Road Kit"},
                {"version", "1.0.0"},
                {"include", {"notes", "apps", "AGENTS.md", "memory", "../x", "missing.md"}},
                {"images", {"shots/Home.PNG", "shots/none.png"}},
                {"apps", {"GitHub"}},
                {"tasks", {"Plan the week"}}};
    }
    // Each call makes a new export in a staging folder of its own and returns the path of its zip.
    std::string exported() { return result("template_export", export_args())["package_path"]; }
    // The default reply holds just the three fields slug, name and version. Calling it again gives
    // later uploads a different reply.
    void accept_publish(int status = 200, const std::string& body =
                                              R"({"slug":"road-kit","name":"Road Kit","version":"1.0.0"})") {
        world.cloud.http().on("POST", "/templates/publish", FakeResponse::json(status, body));
    }
    // Counts requests, including those the cloud turned down.
    std::size_t uploads() const { return world.cloud.http().count("POST", "/templates/publish"); }
};

TEST_F(TemplateTools, ExportPackagesOnlyWhatWasListedAndReportsTheRest) {
    const Json report = result("template_export", export_args());
    // The reasons come in the order of the arguments, first the include entries and then the
    // images.
    EXPECT_EQ(report["skipped"],
              Json({"memory: never exported (memory/agents internals)", "../x: outside the project",
                    "missing.md: not found", "shots/none.png: not found"}));
    // Keyed by path so the checks do not depend on the order in which files are reported.
    std::map<std::string, Json> warnings;
    for (const Json& file : report["files"]) warnings[file["path"]] = file["warnings"];
    // Warnings report what was found but do not hold the file back.
    EXPECT_EQ(warnings["notes/plan.md"],
              Json({"contains 2 email address(es)", "contains 1 money amount(s)"}));
    EXPECT_EQ(warnings["capabilities/mcp.json"], Json({"env values were stripped; users fill their own"}));
    EXPECT_TRUE(warnings.contains("AGENTS.md") && warnings.contains("apps/weekly/app.openui") &&
                warnings.contains("assets/Home.PNG"));

    const std::string zip = report["package_path"];
    EXPECT_TRUE(fs::path(zip).parent_path().filename().string().starts_with("tavlin-template-export-"));
    const ZipContents contents = read_zip(zip);
    // The context file leaves its .agents folder and the picture moves to assets under its bare
    // name, with its capital letters kept.
    EXPECT_EQ(contents.names, (std::set<std::string>{"template.json", "content/notes/plan.md",
                                                     "content/AGENTS.md", "content/apps/weekly/app.openui",
                                                     "capabilities/mcp.json", "assets/Home.PNG"}));
    const Json manifest = Json::parse(contents.manifest);
    // App names are lowered in the manifest: "GitHub" was passed in.
    EXPECT_EQ(manifest["apps"], Json({"github"}));
    EXPECT_EQ(manifest["images"], Json({"assets/Home.PNG"}));
    // The app counts as one artifact and the plan as one doc. AGENTS.md is packaged but not
    // counted.
    EXPECT_EQ(manifest["contents"], Json({{"artifacts", 1}, {"collections", 0}, {"docs", 1}}));
    EXPECT_EQ(manifest["tasks"], Json({{{"title", "Plan the week"}}}));

    // The unpacked package stays beside the zip, so single files can be read without unpacking.
    const fs::path package = fs::path(zip).parent_path() / "road-kit";
    // The variable survives with an empty value, so a user of the template can see what has to be
    // filled in.
    EXPECT_EQ(
        Json::parse(atomic_file::read_contents(package / "capabilities" / "mcp.json")),
        Json::parse(R"({"mcpServers":{"Ads":{"args":[],"command":"ads-mcp","env":{"API_TOKEN":""}}}})"));
    // Only clear references are replaced: the folder name before a slash and the space's name in
    // quotes. The bare words "road-map" and "shared" later in the same sentence stay as they were.
    const std::string doc = atomic_file::read_contents(package / "content" / "notes" / "plan.md");
    EXPECT_NE(
        doc.find("See __TAVLIN_FOLDER__/plan.md in \"__TAVLIN_PROJECT__\"; a road-map of the shared space."),
        std::string::npos)
        << doc;
    EXPECT_EQ(doc.find("id: OLD"), std::string::npos) << "the document gets a fresh identity";
    // The "First conversation" heading and the text below it are gone, and the rest is kept
    // exactly, down to the blank line.
    EXPECT_EQ(atomic_file::read_contents(package / "content" / "AGENTS.md"), "# Road Map\nHelps.\n\n");
    EXPECT_FALSE(fs::exists(package / "content" / "memory"));
}

TEST_F(TemplateTools, IncludeEntriesFromNothingToTheWholeProject) {
    write(folder / "deals" / "records" / "abc.md",
          "---\nid: abc\ntitle: road-map\n---\nA deal in road-map/.\n");
    // Holds the same "road-map/" that is replaced in plan.md, but the ending is in capitals, and
    // the text is expected to come through unchanged.
    write(folder / "docs" / "UPPER.MD", "road-map/ stays");
    Json args = export_args();
    args["images"] = Json::array();
    // Holds args by reference, so the include list of the last export remains set until it is
    // changed again.
    const auto export_of = [&](const Json& include) {
        args["include"] = include;
        return result("template_export", args);
    };
    const auto paths_of = [](const Json& report) {
        std::set<std::string> paths;
        // The entry "." names each path below it as "./...", the same place.
        for (const Json& file : report["files"])
            paths.insert(fs::path(file["path"].get<std::string>()).lexically_normal().string());
        return paths;
    };

    // An empty list is valid. The attached server is still exported and no content folder is made.
    const Json nothing = export_of(Json::array());
    EXPECT_EQ(paths_of(nothing), (std::set<std::string>{"capabilities/mcp.json"}));
    const fs::path first = fs::path(nothing["package_path"].get<std::string>());
    EXPECT_FALSE(fs::exists(first.parent_path() / "road-kit" / "content"));
    EXPECT_EQ(Json::parse(read_zip(first.string()).manifest)["contents"],
              Json({{"artifacts", 0}, {"collections", 0}, {"docs", 0}}));

    // Both the empty string and "." stand for the whole project.
    for (const std::string whole : {"", "."}) {
        const Json report = export_of({whole});
        std::set<std::string> paths = paths_of(report);
        std::string record;
        // The record's new name cannot be known beforehand, so it is picked out by its folder and
        // removed before the exact comparison.
        for (const std::string& path : paths) {
            if (path.starts_with("deals/records/")) record = path;
        }
        paths.erase(record);
        // Neither the memory folder nor the agent's context file is here, so including the whole
        // project does not bring them in.
        EXPECT_EQ(paths, (std::set<std::string>{"notes/plan.md", "apps/weekly/app.openui", "shots/Home.PNG",
                                                "docs/UPPER.MD", "capabilities/mcp.json"}))
            << whole;
        // A record takes a new id as its name and in its front matter, and keeps the names.
        const std::string id = fs::path(record).stem().string();
        // The old id "abc" has given way to one of 26 characters, and the front matter must carry
        // that same id.
        EXPECT_EQ(id.size(), 26u) << record;
        const fs::path content =
            fs::path(report["package_path"].get<std::string>()).parent_path() / "road-kit" / "content";
        const std::string text = atomic_file::read_contents(content / record);
        EXPECT_NE(text.find("id: " + id), std::string::npos) << text;
        EXPECT_NE(text.find("A deal in road-map/."), std::string::npos) << text;
        EXPECT_EQ(atomic_file::read_contents(content / "docs" / "UPPER.MD"), "road-map/ stays");
        // A later export does not reuse the folder of an earlier one.
        EXPECT_NE(fs::path(report["package_path"].get<std::string>()).parent_path(), first.parent_path());
    }
    // The leading "./" does not get around the rule, and the message quotes the entry as it was
    // written.
    EXPECT_EQ(export_of({"./memory"})["skipped"],
              Json({"./memory: never exported (memory/agents internals)"}));

    // A version the manifest refuses fails after packaging: the package stays, without a zip.
    args["include"] = Json::array();
    // Made of digits and a hyphen, so it breaks the rule of digits and dots.
    args["version"] = "1-0";
    EXPECT_EQ(call("template_export", args),
              R"(-32602 template.json: version must be digits and dots, got "1-0")");
    // Looks through the folder that holds the staging folders. Exports that succeeded have both a
    // manifest and a zip, so only the failed one should match.
    std::size_t unzipped = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(first).parent_path().parent_path())) {
        if (fs::exists(entry.path() / "road-kit" / "template.json") &&
            !fs::exists(entry.path() / "road-kit.zip"))
            ++unzipped;
    }
    EXPECT_EQ(unzipped, 1u);
}

TEST_F(TemplateTools, TheExportNeverFollowsALink) {
    const fs::path outside = temp_dir("t61outside");
    write(outside / "secret.md", "outside\n");
    write(outside / "shot.png", "png");
    write(outside / "skill" / "SKILL.md", "# outside skill\n");
    write(outside / "AGENTS.md", "# outside agent\n");
    // A link to a whole folder, used to reach a file through it. The next link points straight at
    // a single file inside a real folder.
    fs::create_symlink(outside, folder / "linked");
    fs::create_directories(folder / "docs");
    fs::create_symlink(outside / "secret.md", folder / "docs" / "leak.md");

    // A link on the way of an entry, or at its end, or inside an included folder, fails the export.
    const std::vector<std::pair<std::string, std::string>> failing = {
        {"linked/secret.md", "-32602 linked/secret.md: symlinks are not exportable"},
        {"linked", "-32602 linked: symlinks are not exportable"},
        {"docs", "-32602 docs/leak.md: symlinks are not exportable"},
        {"docs/leak.md", "-32602 docs/leak.md: symlinks are not exportable"},
    };
    // The images are emptied as well, so the refusal can only come from the include entry. For
    // "docs" the message names the link found inside, not the entry.
    for (const auto& [entry, refusal] : failing) {
        Json args = export_args();
        args["include"] = {entry};
        args["images"] = Json::array();
        EXPECT_EQ(call("template_export", args), refusal) << entry;
    }

    // A linked picture, agent context file or skill folder is skipped as not there.
    fs::remove(folder / ".agents" / "AGENTS.md");
    // The real context file had to be removed first, since a link cannot be created over an
    // existing path.
    fs::create_symlink(outside / "AGENTS.md", folder / ".agents" / "AGENTS.md");
    fs::create_directories(folder / ".agents" / "skills");
    fs::create_symlink(outside / "skill", folder / ".agents" / "skills" / "borrowed");
    fs::create_symlink(outside / "shot.png", folder / "shots" / "link.png");
    Json args = export_args();
    args["include"] = {"AGENTS.md"};
    // The first picture is itself a link, the second is a real file reached through a linked
    // folder.
    args["images"] = {"shots/link.png", "linked/shot.png"};
    args["skills"] = {"borrowed"};
    args["setup_from_skill"] = "borrowed";
    const Json report = result("template_export", args);
    // The borrowed skill appears twice, once for the skill list and once for the setup skill, as
    // each argument is looked up separately.
    EXPECT_EQ(report["skipped"], Json({"AGENTS.md: the agent has no context file yet",
                                       "skill borrowed: not found", "setup skill borrowed: not found",
                                       "shots/link.png: not found", "linked/shot.png: not found"}));
    // Nothing from the outside folder is in the zip. What remains is the manifest and the attached
    // server.
    EXPECT_EQ(read_zip(report["package_path"]).names,
              (std::set<std::string>{"template.json", "capabilities/mcp.json"}));
}

TEST_F(TemplateTools, ExportRefusalsComeBeforeAnythingIsPackaged) {
    Json args = export_args();
    args.erase("version");
    EXPECT_EQ(call("template_export", args),
              "-32602 failed to deserialize parameters: missing field `version`");
    // The arguments are rebuilt before each case so that one mistake does not hide the next.
    args = export_args();
    // An explicit null is not the same as leaving the field out: the other exports here omit it
    // and succeed.
    args["featured"] = nullptr;
    EXPECT_EQ(call("template_export", args),
              "-32602 failed to deserialize parameters: invalid type: null, expected a boolean");
    args = export_args();
    args["slug"] = "Road-Kit";
    EXPECT_EQ(call("template_export", args), "-32602 slug must be lowercase kebab-case");
    args = export_args();
    args["version"] = "v1";
    EXPECT_EQ(call("template_export", args),
              R"(-32602 template.json: version must be digits and dots, got "v1")");

    const std::string other_ws = other_workspace();
    const std::string foreign = add_home("Foreign", storage_id, other_ws);
    args = export_args();
    args["home_project_id"] = foreign;
    EXPECT_EQ(call("template_export", args), "-32602 home project is not in this workspace");
}

TEST_F(TemplateTools, AnExportIsWrittenForTheOwnerOnlyInTheProgramsPrivateFolder) {
    // An open file-creation mask shows that no mode is left to it.
    const mode_t mask = ::umask(0);
    // The mask belongs to the whole process, so the old one is restored straight after the export.
    const fs::path zip = exported();
    ::umask(mask);
    const fs::path staging = zip.parent_path();
    EXPECT_EQ(staging.parent_path(), private_dir::runtime_dir(paths::app_data_dir() / "run"));
    // Reads the mode of the entry itself. Following a link would report the mode of its target
    // instead.
    const auto mode = [](const fs::path& path) { return fs::symlink_status(path).permissions(); };
    // Checked separately because the walk below visits the content of the staging folder but not
    // the folder itself.
    EXPECT_EQ(mode(staging), fs::perms::owner_all);
    std::size_t files = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(staging)) {
        SCOPED_TRACE(entry.path().string());
        if (entry.is_directory()) {
            EXPECT_EQ(mode(entry.path()), fs::perms::owner_all);
        } else {
            EXPECT_EQ(mode(entry.path()), fs::perms::owner_read | fs::perms::owner_write);
            ++files;
        }
    }
    // The zip, the manifest, the documents, the app, the context file, the servers and the picture.
    EXPECT_EQ(files, 7U);
}

TEST_F(TemplateTools, OnlyAZipThisProcessExportedIsPublished) {
    accept_publish();
    const std::string zip = exported();
    // Fields the cloud left out of its reply come back as empty strings, and the manifest as null.
    EXPECT_EQ(
        call("template_publish", {{"package_path", zip}}),
        R"(ok {"slug":"road-kit","name":"Road Kit","version":"1.0.0","description":"","category":"","author":"","manifest":null,"updated_at":""})");
    EXPECT_EQ(world.cloud.http().requests("POST", "/templates/publish")[0].body,
              atomic_file::read_contents(zip));

    // Has the same bytes as the export but another path, so equal content is not enough.
    const fs::path copy = temp_dir("t34copy") / "road-kit.zip";
    fs::copy_file(zip, copy);
    // Imitates the naming of a staging folder, so the shape of the path is not enough either.
    const fs::path handmade = temp_dir("t34fake") / "tavlin-template-export-x" / "road-kit.zip";
    fs::create_directories(handmade.parent_path());
    fs::copy_file(zip, handmade);
    // Lies in the real staging folder, so the right place does not help a link.
    const fs::path link = fs::path(zip).parent_path() / "link.zip";
    fs::create_symlink(copy, link);
    const std::string refused = "-32602 packagePath must come from a template_export result";
    for (const fs::path& path : {copy, handmade, link}) {
        EXPECT_EQ(call("template_publish", {{"package_path", path.string()}}), refused) << path;
    }

    // The exported path itself, once replaced by a link, is refused as well.
    fs::rename(zip, zip + ".real");
    // The path is the one handed out and the bytes behind it are the exported ones, yet a link in
    // its place is still refused.
    fs::create_symlink(zip + ".real", zip);
    EXPECT_EQ(call("template_publish", {{"package_path", zip}}), refused);
    // The one upload is the first, accepted call. The refusals made no request.
    EXPECT_EQ(uploads(), 1u);
    // The parameter is spelled package_path, although the refusal above calls it packagePath.
    EXPECT_EQ(call("template_publish", {{"packagePath", zip}}),
              "-32602 failed to deserialize parameters: missing field `package_path`");
}

TEST_F(TemplateTools, PublishSendsTheZipsBytesOnceMoreAfterA401AndReadsACard) {
    const std::string zip = exported();
    // The replies are served in order, first the 401 and then the success.
    world.cloud.http().script("POST", "/templates/publish",
                              {FakeResponse::json(401, "{}"),
                               FakeResponse::json(200, R"({"slug":"road-kit","name":"R","version":"1"})")});
    EXPECT_TRUE(call("template_publish", {{"package_path", zip}}).starts_with("ok {\"slug\":\"road-kit\""));
    const auto sent = world.cloud.http().requests("POST", "/templates/publish");
    ASSERT_EQ(sent.size(), 2u);
    for (const RecordedRequest& request : sent) {
        // Both requests carry the whole zip, so the second attempt must not start from a body
        // already used up.
        EXPECT_EQ(request.body, atomic_file::read_contents(zip));
        EXPECT_EQ(request.header("content-type"), "application/octet-stream");
    }
    // A reply that is not a card is an undecodable reply.
    accept_publish(200, R"({"slug":"road-kit"})");
    // A reply that cannot be decoded gets code -32603, while refusals of the package use -32602.
    EXPECT_EQ(call("template_publish", {{"package_path", zip}}),
              "-32603 error decoding response body: missing field `name`");
}

TEST_F(TemplateTools, TheSizeLimitHoldsBeforeAnyRequestAndTheCloudsRefusalIsShown) {
    accept_publish();
    const std::string zip = exported();
    // Overwrites the exported zip in place. The path is still accepted, so the size must be
    // measured when publishing. The limit is inclusive: exactly the maximum passes and one byte
    // more is refused.
    write(zip, std::string(templates::MAX_PACKAGE_BYTES, 'z'));
    EXPECT_TRUE(call("template_publish", {{"package_path", zip}}).starts_with("ok "));
    write(zip, std::string(templates::MAX_PACKAGE_BYTES + 1, 'z'));
    EXPECT_EQ(call("template_publish", {{"package_path", zip}}), "-32602 package exceeds 20 MB");
    // Only the package of exactly the maximum size was sent.
    EXPECT_EQ(uploads(), 1u);

    // A project whose package would pass the limit is not exported at all.
    std::string noise(templates::MAX_PACKAGE_BYTES + 1024 * 1024, '\0');
    // Fixed start value, so the bytes are the same on each run. They have to look random: a file
    // of zeros would compress to almost nothing and the zip would stay under the limit. The
    // multiplication overflows, which is well defined for unsigned numbers.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (char& byte : noise) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // Takes the top eight bits, since the low bits of such a generator repeat after short
        // cycles.
        byte = static_cast<char>(state >> 56);
    }
    write(folder / "notes" / "data.bin", noise);
    EXPECT_EQ(call("template_export", export_args()), "-32602 package exceeds 20 MB");
    fs::remove(folder / "notes" / "data.bin");

    // Brings the file back under the limit, so that the request is made and the cloud's own
    // refusal can be seen.
    write(zip, "small");
    accept_publish(403, R"({"message":"only platform admins may publish templates"})");
    EXPECT_EQ(call("template_publish", {{"package_path", zip}}),
              "-32602 only platform admins may publish templates");
}

}  // namespace
}  // namespace pelko::test
