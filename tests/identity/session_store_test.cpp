/*
 * Pins down how a session becomes JSON and back, which store and which name a setting and an
 * organisation lead to, and how missing, damaged or refused data is reported. The parsing tests
 * call plain functions; the others use a fixture that points the home and data folders into a
 * temporary one and clears the store setting. The current secret store is state shared by the
 * whole process, so a test that replaces it puts null back. The last tests follow the full path: a
 * pointer file names the organisation, which selects the store, which yields the user. Throughout,
 * absent data reads as nullopt and damaged data throws.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "identity/auth.hpp"
#include "platform/secret_store.hpp"
#include "support/env.hpp"
#include "support/fake_identity.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// Returns equal values on each call, so tests can save one copy and compare with another. The
// access token is a placeholder from which no organisation can be read, which the last test relies
// on.
auth::Session sample_session() {
    return auth::Session{"access.token.x", "refresh-1",
                         auth::WorkosUser{"user_01", "ada@example.com", "Ada", "Lovelace"}};
}

constexpr auto& read_text = test::read_file;
constexpr auto& write_text = test::write_file;

// A secret store in memory, so the keychain store's accounts and failures show without
// a desktop session.
class MemorySecrets : public secret_store::SecretStore {
public:
    // The failure switch comes before the lookup, so a refused read throws even when there is no
    // item. That keeps "refused" distinct from "not found", which is nullopt.
    std::optional<std::string> load(std::string_view service, std::string_view account) override {
        if (fail_reads) throw Error("keyring is locked");
        auto it = items.find(key(service, account));
        if (it == items.end()) return std::nullopt;
        return it->second;
    }
    void save(std::string_view service, std::string_view account, std::string_view secret) override {
        items[key(service, account)] = std::string(secret);
    }
    // Erasing a key that is not there does nothing, so clearing an empty store succeeds.
    void remove(std::string_view service, std::string_view account) override {
        if (fail_deletes) throw Error("the keyring refused the deletion");
        items.erase(key(service, account));
    }
    // Joins both parts into one map key: "ai.pelko.desktop" and "workos-session:org_A" become
    // "ai.pelko.desktop|workos-session:org_A". Tests spell such keys out to look into `items`.
    static std::string key(std::string_view service, std::string_view account) {
        return std::string(service) + "|" + std::string(account);
    }
    // Public so that a test can read the stored text and replace it with damaged text behind the
    // session store's back.
    std::map<std::string, std::string> items;
    bool fail_reads = false;
    bool fail_deletes = false;
};

// Compares the whole text, so a change in field order or spacing fails here even if it would still
// parse.
TEST(SessionRecord, IsStoredAsCompactJsonInFieldOrder) {
    auth::Session session = sample_session();
    EXPECT_EQ(auth::to_compact_json(session),
              R"({"access_token":"access.token.x","refresh_token":"refresh-1","user":{"id":"user_01",)"
              R"("email":"ada@example.com","first_name":"Ada","last_name":"Lovelace"}})");

    // Missing names are written as null rather than left out, and null reads back as no value.
    session.user.first_name.reset();
    session.user.last_name.reset();
    std::string text = auth::to_compact_json(session);
    EXPECT_NE(text.find(R"("first_name":null,"last_name":null)"), std::string::npos);
    auth::Session back = auth::parse_session(text);
    EXPECT_FALSE(back.user.first_name);
    EXPECT_FALSE(back.user.last_name);
}

TEST(SessionRecord, ReadingFollowsTheStrictRules) {
    // Keys in any order, unknown keys and whitespace are fine.
    auth::AuthenticateResponse answer = auth::parse_authenticate_response(
        R"( {"user":{"email":"a@b.c","id":"u1","profile_picture_url":null},"extra":1,)"
        R"("refresh_token":"r","access_token":"a"} )");
    // The input puts `user` first and carries an unknown key at both levels, yet the known fields
    // still arrive.
    EXPECT_EQ(answer.user.email, "a@b.c");
    EXPECT_EQ(answer.into_session().refresh_token, "r");

    // `error` is a fragment to be found in the message, not the whole of it.
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"access_token":"a","user":{"id":"u","email":"e"}})",
         "missing field `refresh_token` at line 1 column 50"},
        {"{\"access_token\":\"a\",\n\"refresh_token\":\"r\",\n\"user\":{\"id\":\"u\"}\n}",
         "missing field `email` at line 4"},
        {R"({"access_token":"a","access_token":"b","refresh_token":"r","user":{"id":"u","email":"e"}})",
         "duplicate field `access_token`"},
        {R"([1])", "invalid type: sequence, expected struct Session"},
        {R"({"access_token":"a","refresh_token":"r","user":5})",
         "invalid type: integer `5`, expected struct WorkosUser"},
        {R"({"access_token":1,"refresh_token":"r","user":{"id":"u","email":"e"}})",
         "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            auth::parse_session(c.text);
            ADD_FAILURE() << "parsed";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
    // The object itself is complete and valid; the stray `x` behind it alone must make the parse
    // fail.
    EXPECT_THROW(
        auth::parse_session(R"({"access_token":"a","refresh_token":"r","user":{"id":"u","email":"e"}} x)"),
        Error);
}

// The full name needs both parts. A last name without a first name is not used, and the email
// stands in.
TEST(SessionRecord, DisplayNameFallsBackToFirstNameThenEmail) {
    EXPECT_EQ(auth::display_name({"u", "e@x", "Ada", "Lovelace"}), "Ada Lovelace");
    EXPECT_EQ(auth::display_name({"u", "e@x", "Ada", std::nullopt}), "Ada");
    EXPECT_EQ(auth::display_name({"u", "e@x", std::nullopt, "Lovelace"}), "e@x");
}

// An id becomes part of file names and account names, so path separators, dots, colons, spaces,
// line breaks and non-ASCII letters are refused, as is an empty id.
TEST(OrganizationIds, OnlyPlainIdsCanNameAStore) {
    for (const char* ok : {"org_A", "org_01HZX9-abc", "A"}) EXPECT_TRUE(auth::valid_org_id(ok)) << ok;
    for (const char* bad : {"", "../x", "org/A", "org A", "org.A", "org:A", "org\nA", "\xc3\xa9"})
        EXPECT_FALSE(auth::valid_org_id(bad)) << bad;
    // 129 characters are too many, even though each one is allowed.
    EXPECT_FALSE(auth::valid_org_id(std::string(129, 'a')));
    // The checked form turns a refused id into nullopt, so callers can treat it as having no
    // organisation.
    EXPECT_EQ(auth::checked_org_id(std::string("..")), std::nullopt);
}

class SessionStoreTest : public ::testing::Test {
protected:
    // Must stay the first member: members are initialised in the order of declaration, and the
    // variables below take their values from it.
    fs::path dir = test::temp_dir("stores");
    ScopedEnv home{"HOME", dir.c_str()};
    ScopedEnv data{"XDG_DATA_HOME", (dir / "data").c_str()};
    // The store setting counts only while this gate is on, as the last row of the next test's
    // table shows.
    ScopedEnv gate{"PELKO_UNSAFE_ENV", "1"};
    // Null removes the variable, so a value in the caller's environment cannot change which store
    // is chosen.
    ScopedEnv setting{"PELKO_SESSION_STORE", nullptr};
};

TEST_F(SessionStoreTest, SettingChoosesTheStore) {
    struct Case {
        const char* gate;
        const char* setting;
        std::optional<std::string> file;  // nullopt: the secret store
    };
    const std::string home_file = (dir / ".pelko" / "dev-session.json").string();
    // Surrounding spaces are ignored but case matters: "  file  " selects the default file, "File"
    // falls back to the secret store. The text after "file:" is taken as the path, even when
    // empty. With the gate unset, "file" has no effect.
    const Case cases[] = {
        {"1", nullptr, std::nullopt},
        {"1", "file", home_file},
        {"1", "  file  ", home_file},
        {"1", "File", std::nullopt},
        {"1", "keychain", std::nullopt},
        {"1", "file:/tmp/x.json", "/tmp/x.json"},
        {"1", "file:", ""},
        {nullptr, "file", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "(unset)");
        // These override the fixture's values for one row and are undone before the next.
        ScopedEnv gate_value("PELKO_UNSAFE_ENV", c.gate);
        ScopedEnv store_value("PELKO_SESSION_STORE", c.setting);
        auto store = auth::session_store_for(std::nullopt);
        if (c.file) {
            // The cast gives null for another kind of store, so it is asserted before use.
            auto* file = dynamic_cast<auth::FileStore*>(store.get());
            ASSERT_NE(file, nullptr);
            EXPECT_EQ(file->path().string(), *c.file);
        } else {
            auto* keychain = dynamic_cast<auth::KeychainStore*>(store.get());
            ASSERT_NE(keychain, nullptr);
            EXPECT_EQ(keychain->account(), "workos-session");
        }
    }
}

TEST_F(SessionStoreTest, OrganisationsGetTheirOwnAccountsAndFiles) {
    auto keychain = auth::session_store_for(std::string("org_A"));
    // Casting to a reference throws when the store is of another kind, so no separate null check
    // is needed.
    EXPECT_EQ(dynamic_cast<auth::KeychainStore&>(*keychain).account(), "workos-session:org_A");
    // An id that could not name an account counts as none.
    auto refused = auth::session_store_for(std::string("../../etc"));
    EXPECT_EQ(dynamic_cast<auth::KeychainStore&>(*refused).account(), "workos-session");

    struct Case {
        fs::path base;
        std::optional<std::string> org;
        fs::path expected;
    };
    // The organisation goes in front of the extension: "/tmp/x.json" with org_B gives
    // "/tmp/x.org_B.json". A base without an extension gains ".json" as well, an empty base takes
    // the default file name, and without an organisation the base stays as it is.
    const Case cases[] = {
        {dir / ".pelko" / "dev-session.json", "org_A", dir / ".pelko" / "dev-session.org_A.json"},
        {"/tmp/s", "org_A", "/tmp/s.org_A.json"},
        {"/tmp/x.json", "org_B", "/tmp/x.org_B.json"},
        {"/tmp/x.json", std::nullopt, "/tmp/x.json"},
        {"", "org_A", "dev-session.org_A.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base.string());
        EXPECT_EQ(auth::FileStore::for_org(c.base, c.org), c.expected);
    }
}

TEST_F(SessionStoreTest, FileStoreSavesPrivatelyLoadsAndClears) {
    // Neither folder level exists yet, so the save has to create both.
    fs::path path = dir / "nested" / "deeper" / "s.json";
    auth::FileStore store(path);
    // Before the first save there is neither file nor folder; loading finds nothing and clearing
    // is no error.
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_NO_THROW(store.clear());

    store.save(sample_session());
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner and
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(read_text(path), auth::to_compact_json(sample_session()));
    auto loaded = store.load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->user.last_name, "Lovelace");

    // A hand-edited file that no longer parses is an error, not a missing session.
    write_text(path, R"({"access_token":"a","user":{"id":"u","email":"e"}})");
    try {
        store.load();
        ADD_FAILURE() << "loaded";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("missing field `refresh_token`"), std::string::npos);
    }
    // Clearing does not depend on the content: the file that just failed to parse is removed all
    // the same.
    store.clear();
    EXPECT_FALSE(fs::exists(path));
    // Nothing but the session file is left in the folder.
    EXPECT_TRUE(fs::is_empty(path.parent_path()));
}

// The session files hold live tokens in plain text: the program's own folder of them is closed to
// others whoever made it, and so is a folder the save makes; a folder the user named for the store
// is the user's to set.
TEST_F(SessionStoreTest, TheFolderOfTheSessionFilesIsTheUsersAlone) {
    struct Case {
        const char* name;
        fs::path folder;
        bool exists_open;  // made beforehand with mode 0755
        fs::perms expected;
    };
    const Case cases[] = {
        {"the program's folder, made open by another writer", dir / ".pelko", true, fs::perms::owner_all},
        {"a folder the save makes", dir / "made" / "here", false, fs::perms::owner_all},
        {"a folder of the user's", dir / "mine", true, fs::perms(0755)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.exists_open) {
            fs::create_directories(c.folder);
            // The mode is set explicitly because the umask may have narrowed the one the folder
            // was created with.
            fs::permissions(c.folder, fs::perms(0755), fs::perm_options::replace);
        }
        // Each row saves the same file name, so the folder alone accounts for the different
        // result.
        auth::FileStore(c.folder / "s.json").save(sample_session());
        EXPECT_EQ(fs::status(c.folder).permissions() & fs::perms::all, c.expected);
    }
}

// An empty path reads as having no session, but a save must throw, as the session would otherwise
// vanish silently.
TEST_F(SessionStoreTest, EmptyFileSettingFindsNothingAndCannotSave) {
    ScopedEnv setting_value("PELKO_SESSION_STORE", "file:");
    auto store = auth::session_store_for(std::nullopt);
    EXPECT_EQ(store->load(), std::nullopt);
    EXPECT_THROW(store->save(sample_session()), Error);
}

TEST_F(SessionStoreTest, KeychainStoreKeepsCompactJsonUnderTheAppService) {
    // The test keeps a share of the store it installs, so it can inspect and alter the items while
    // the session store uses them.
    auto secrets = std::make_shared<MemorySecrets>();
    secret_store::set_current(secrets);
    auth::KeychainStore store("workos-session:org_A");
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_NO_THROW(store.clear());
    store.save(sample_session());
    // `at` throws for a missing key, so a wrong service or account name fails here instead of
    // comparing with an empty string.
    EXPECT_EQ(secrets->items.at("ai.pelko.desktop|workos-session:org_A"),
              auth::to_compact_json(sample_session()));
    EXPECT_EQ(store.load()->user.id, "user_01");
    // Valid JSON that lacks the required fields is an error, not an empty store.
    secrets->items["ai.pelko.desktop|workos-session:org_A"] = "{\"extra\":true}";
    EXPECT_THROW(store.load(), Error);
    // A refused read must surface as well; reading it as nullopt would look like a user who is not
    // signed in.
    secrets->fail_reads = true;
    EXPECT_THROW(store.load(), Error);
    // Drops the in-memory store so that later tests in this process do not find its items.
    secret_store::set_current(nullptr);
}

TEST_F(SessionStoreTest, PointerIsTrimmedCheckedAndCounted) {
    const fs::path pointer = dir / "data" / "ai.pelko.desktop" / "active-org";
    EXPECT_EQ(auth::active_org_pointer_path(), pointer);
    EXPECT_EQ(auth::active_org_id(), std::nullopt);

    // The counter belongs to the whole process and other tests may have moved it, so only the
    // difference is checked.
    auto before = auth::ACTIVE_ORG_GENERATION.load();
    // The data folder does not exist yet, so setting the id also has to create the folders above
    // the pointer file.
    auth::set_active_org_id("org_A");
    EXPECT_EQ(read_text(pointer), "org_A");
    EXPECT_EQ(auth::ACTIVE_ORG_GENERATION.load(), before + 1);
    EXPECT_EQ(auth::active_org_id(), "org_A");

    struct Case {
        const char* content;
        std::optional<std::string> id;
    };
    // Only the ends are trimmed. A line break inside makes the whole content invalid:
    // "org_A\norg_B" gives no id rather than the first line.
    const Case cases[] = {
        {"  org_A \n", "org_A"},         {" \n\t", std::nullopt},        {"", std::nullopt},
        {"../../secrets", std::nullopt}, {"org_A\norg_B", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        // Writes the file directly, bypassing the setter, so the result shows that each read takes
        // the current content and checks it again.
        write_text(pointer, c.content);
        EXPECT_EQ(auth::active_org_id(), c.id);
    }

    before = auth::ACTIVE_ORG_GENERATION.load();
    // A refused id throws and leaves the counter alone, so nobody watching it sees a change that
    // did not happen.
    EXPECT_THROW(auth::set_active_org_id("org/evil"), Error);
    EXPECT_EQ(auth::ACTIVE_ORG_GENERATION.load(), before);
}

// With a file store the pointer sits beside the session file, and ".active-org" takes the place of
// the extension. "/tmp/s.json" and "/tmp/s" therefore share the pointer "/tmp/s.active-org".
TEST_F(SessionStoreTest, PointerFollowsTheFileStoreSetting) {
    {
        ScopedEnv setting_value("PELKO_SESSION_STORE", "file");
        EXPECT_EQ(auth::active_org_pointer_path(), dir / ".pelko" / "dev-session.active-org");
    }
    {
        ScopedEnv setting_value("PELKO_SESSION_STORE", "file:/tmp/s.json");
        EXPECT_EQ(auth::active_org_pointer_path(), fs::path("/tmp/s.active-org"));
    }
    {
        ScopedEnv setting_value("PELKO_SESSION_STORE", "file:/tmp/s");
        EXPECT_EQ(auth::active_org_pointer_path(), fs::path("/tmp/s.active-org"));
    }
}

TEST_F(SessionStoreTest, ActiveStoreAndReadersFollowThePointer) {
    ScopedEnv setting_value("PELKO_SESSION_STORE", ("file:" + (dir / "s.json").string()).c_str());
    EXPECT_EQ(auth::active_workos_user_id(), std::nullopt);
    EXPECT_EQ(auth::current_session(), std::nullopt);

    auth::Session scoped = sample_session();
    // The token names its organisation in a claim, and its expiry lies far in the future.
    scoped.access_token = test::make_access_token({{"org_id", "org_A"}, {"exp", 4102444800}});
    scoped.user.id = "user_scoped";
    // Writes "s.org_A.json" and then "s.json". Their different user ids reveal which file a reader
    // opened.
    auth::session_store_for(std::string("org_A"))->save(scoped);
    auth::session_store_for(std::nullopt)->save(sample_session());

    // No pointer has been written yet, so readers use the base file although a session for org_A
    // exists.
    EXPECT_EQ(auth::active_workos_user_id(), "user_01");
    EXPECT_EQ(auth::session_workos_org_id(), std::nullopt);
    // Writing the pointer is enough to switch the readers below to the organisation's file.
    auth::set_active_org_id("org_A");
    EXPECT_EQ(dynamic_cast<auth::FileStore&>(*auth::session_store()).path(), dir / "s.org_A.json");
    EXPECT_EQ(auth::active_workos_user_id(), "user_scoped");
    EXPECT_EQ(auth::session_workos_org_id(), "org_A");
    EXPECT_EQ(auth::current_session()->id, "user_scoped");

    // Damages only the organisation's file. The base session is still intact, so the errors show
    // that readers do not fall back to it and report another user.
    write_text(dir / "s.org_A.json", "not json");
    EXPECT_THROW(auth::current_session(), Error);
    EXPECT_THROW(auth::active_workos_user_id(), Error);
}

}  // namespace
}  // namespace pelko
