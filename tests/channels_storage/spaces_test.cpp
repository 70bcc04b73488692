/*
 * Checks how Spaces become local folders and project rows. Pure functions come first: the slug
 * that names a folder and the reading of UUID text. The fixture tests then mirror Spaces, either
 * from a given record or by an id looked up in the cloud's list, and compare the row, the folder
 * and the git repository. Failures must leave neither row nor folder, because a later call tells a
 * known Space from a new one by its row.
 */
#include "spaces/spaces.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "storage_world.hpp"
#include "support/errors.hpp"

namespace pelko::spaces {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::new_id;

// Lower-casing comes first, then runs of other characters become one hyphen, outer hyphens go, the
// name is cut at 32 characters, and eight digits of the id follow.
TEST(SlugFor, NameLowerCasedToAsciiRunsCutAndSuffixedWithTheIdsFirstDigits) {
    const std::string id = "1a2b3c4d-5e6f-4a0b-8c9d-0e1f2a3b4c5d";
    // "ÉTÉ 2025" lower-cases to "été 2025"; the first "é" leaves nothing, "é" and the space
    // together make one hyphen, and "t-2025" remains. A name with no ASCII letter or digit falls
    // back to "space".
    const struct {
        std::string name;
        std::string slug;
    } cases[] = {
        {"Marketing & Sales", "marketing-sales-1a2b3c4d"},
        {"General", "general-1a2b3c4d"},
        {"Équipe", "quipe-1a2b3c4d"},
        {"ÉTÉ 2025", "t-2025-1a2b3c4d"},
        {"  Q3 -- Road/Map!  ", "q3-road-map-1a2b3c4d"},
        {"日本", "space-1a2b3c4d"},
        {"___", "space-1a2b3c4d"},
        {"", "space-1a2b3c4d"},
        // Full case mapping may give ASCII: the Kelvin sign lower-cases to "k".
        {"\u212Aelvin", "kelvin-1a2b3c4d"},
        {std::string(40, 'a'), std::string(32, 'a') + "-1a2b3c4d"},
        // A cut just after a hyphen drops the hyphen.
        {std::string(31, 'b') + " tail", std::string(31, 'b') + "-1a2b3c4d"},
    };
    for (const auto& c : cases) EXPECT_EQ(slug_for(c.name, id), c.slug) << c.name;
    // The suffix is lower case even when the id is not, so both spellings of an id lead to one
    // folder.
    EXPECT_EQ(slug_for("General", "1A2B3C4D-5E6F-4A0B-8C9D-0E1F2A3B4C5D"), "general-1a2b3c4d");
}

TEST(CanonicalUuid, TheStandardFormsInEitherCase) {
    const std::string id = "1a2b3c4d-5e6f-4a0b-8c9d-0e1f2a3b4c5d";
    // Plain, upper case, without hyphens, in braces and as a URN: these spellings all give the
    // hyphenated lower-case form.
    for (const std::string& text :
         {id, std::string("1A2B3C4D-5E6F-4A0B-8C9D-0E1F2A3B4C5D"),
          std::string("1a2b3c4d5e6f4a0b8c9d0e1f2a3b4c5d"), "{" + id + "}", "urn:uuid:" + id})
        EXPECT_EQ(canonical_uuid(text), id) << text;
    // One digit too many, an underscore where a hyphen belongs, and "g", which is no hex digit,
    // are refused with an empty result instead of an exception.
    for (const std::string& text : {std::string("not-a-uuid"), std::string(""), id + "0",
                                    std::string("1a2b3c4d-5e6f-4a0b-8c9d_0e1f2a3b4c5d"),
                                    std::string("1a2b3c4d-5e6f-4a0b-8c9d-0e1f2a3b4c5g")})
        EXPECT_EQ(canonical_uuid(text), std::nullopt) << text;
}

class Materialize : public test::StorageWorld {
protected:
    // In SQL, joining text with a null gives null, so the nullable columns are replaced by "-" to
    // keep the rest of the row readable.
    std::string project_row(const std::string& id) {
        return scalar(
            "select name || ' ' || slug || ' ' || coalesce(space_kind, '-') || ' ' || "
            "coalesce(team_id::text, '-') from projects where id = $1",
            {db::param(id)});
    }
};

TEST_F(Materialize, ANewSpaceGetsFolderRepositoryAndRowAndAKnownOneOnlyItsNameKindAndTeam) {
    const std::string team_space = new_id();
    const std::string team_id = new_id();
    team::Space space{team_space, "Design Crew", "team", team_id};
    materialize(pool, workspace.id, space);
    // Taken from the first name and used again after the rename, which shows that the slug is not
    // worked out anew.
    const std::string slug = slug_for("Design Crew", team_space);
    EXPECT_EQ(project_row(team_space), "Design Crew " + slug + " team " + team_id);
    EXPECT_TRUE(fs::is_directory(base / slug / ".git"));

    // A renamed team Space keeps its folder; the team is cleared with the Space's.
    space.name = "Design Guild";
    space.team_id.reset();
    materialize(pool, workspace.id, space);
    EXPECT_EQ(project_row(team_space), "Design Guild " + slug + " team -");

    // The user's own name for the Personal space stays.
    const std::string personal = new_id();
    materialize(pool, workspace.id, team::Space{personal, "Personal", "personal", std::nullopt});
    // Stands for a rename by the user; the second materialize must leave it, though it overwrites
    // a team Space's name.
    pool.acquire()->exec("update projects set name = 'My Notes' where id = $1", {db::param(personal)});
    materialize(pool, workspace.id, team::Space{personal, "Personal", "personal", std::nullopt});
    EXPECT_EQ(project_row(personal), "My Notes " + slug_for("Personal", personal) + " personal -");

    // Ids that are no UUIDs are refused before anything is written.
    const std::string fresh = new_id();
    EXPECT_EQ(test::error_message([&] {
                  materialize(pool, workspace.id, team::Space{fresh, "T", "team", std::string("team-7")});
              }),
              "invalid UUID: \"team-7\"");
    EXPECT_EQ(test::error_message([&] {
                  materialize(pool, workspace.id, team::Space{"sp-1", "T", "team", {}});
              }),
              "invalid UUID: \"sp-1\"");
    // The first refused Space had a valid id and a bad team id, so a row or folder under that id
    // would show that writing began before the team was checked.
    EXPECT_EQ(scalar("select count(*) from projects where id = $1", {db::param(fresh)}), "0");
    EXPECT_FALSE(fs::exists(base / slug_for("T", fresh)));
}

TEST_F(Materialize, ALookupThatFailsForAnotherReasonThanAMissingRowMakesNothing) {
    const std::string id = new_id();
    // A broken registry read must not pass for a Space that was never mirrored.
    pool.acquire()->exec("alter table projects rename to projects_away");
    // The error is caught here so that the table gets its name back before anything is asserted.
    const std::string message = test::error_message([&] {
        materialize(pool, workspace.id, team::Space{id, "Lost", "team", {}});
    });
    pool.acquire()->exec("alter table projects_away rename to projects");
    EXPECT_NE(message.find("projects"), std::string::npos) << message;
    // This wording would mean that the failed query was taken for a missing row, which is the case
    // that creates a Space.
    EXPECT_NE(message, "project not found: " + id);
    EXPECT_FALSE(fs::exists(base / slug_for("Lost", id)));
}

TEST_F(Materialize, ByIdTheFirstListedSpaceOfExactlyThatIdIsMirrored) {
    const std::string id = new_id();
    std::string upper = id;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    cloud().set_spaces(Json::array({space_record(id, "First"), space_record(id, "Second")}));
    // The id is compared as plain text, so its upper-case form finds nothing even though it is the
    // same UUID.
    EXPECT_FALSE(materialize_space_by_id(pool, workspace.id, upper));
    EXPECT_FALSE(materialize_space_by_id(pool, workspace.id, new_id()));
    EXPECT_EQ(scalar("select count(*) from projects"), "0");
    EXPECT_TRUE(materialize_space_by_id(pool, workspace.id, id));
    EXPECT_EQ(project_row(id), "First " + slug_for("First", id) + " general -");
    // Three lookups, three listings: misses ask the cloud as well, and no list is kept between
    // calls.
    EXPECT_EQ(cloud().http().count("GET", "/spaces"), 3u);

    // A listed record that can't be decoded raises an error, where an absent id merely returns
    // false.
    cloud().set_spaces(Json::array({Json{{"project_id", id}, {"name", "No kind"}}}));
    EXPECT_EQ(test::error_message([&] { materialize_space_by_id(pool, workspace.id, id); }),
              "error decoding response body");
}

}  // namespace
}  // namespace pelko::spaces
