/*
 * Pins how organisation policies are read and written, how workspace postures are kept in a
 * settings file, how the two combine into an effective posture, and what the sandbox object and
 * helper search answer. The store loads its file on first use and then answers from memory, so its
 * tests prepare a file or policy first, call the store, and compare both the answers and the bytes
 * on disk. Resetting drops that memory, which is why the fixture resets on both sides of a test.
 * The policy travels separately, through the cloud cache under the signed-in account's key.
 */
#include "tools/security.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "cloud/cloud.hpp"
#include "support/env.hpp"
#include "support/fake_cloud.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "util/error.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;

// Gives a record with all five members present, so two records from here differ in nothing but the
// two words, and an error must come from one of these.
nlohmann::json policy_json(const std::string& posture, const std::string& escalation) {
    return nlohmann::json{{"posture", posture},
                          {"escalation", escalation},
                          {"require_sandbox", false},
                          {"allowed_domains", nlohmann::json::array()},
                          {"allow_write_paths", nlohmann::json::array()}};
}

TEST(OrgPolicy, EveryPostureAndEscalationKeepsItsTextBothWays) {
    struct Case {
        const char* posture_text;
        security::Posture posture;
        const char* escalation_text;
        security::Escalation escalation;
    };
    // Three rows cover three postures and two escalations, so `locked` has to appear twice.
    const Case cases[] = {
        {"members_choose", security::Posture::MembersChoose, "members_can_approve",
         security::Escalation::MembersCanApprove},
        {"full_access", security::Posture::FullAccess, "locked", security::Escalation::Locked},
        {"sandboxed", security::Posture::Sandboxed, "locked", security::Escalation::Locked},
    };
    for (const Case& c : cases) {
        security::OrgPolicy policy =
            security::OrgPolicy::from_json(policy_json(c.posture_text, c.escalation_text));
        EXPECT_EQ(policy.posture, c.posture) << c.posture_text;
        EXPECT_EQ(policy.escalation, c.escalation) << c.escalation_text;
        // Writing must give back the very words that were read, since a record written by one run
        // is read by another through the same names.
        nlohmann::ordered_json written = policy.to_json();
        EXPECT_EQ(written["posture"], c.posture_text);
        EXPECT_EQ(written["escalation"], c.escalation_text);
    }
}

TEST(OrgPolicy, UnknownEscalationIsRefusedWithItsVariants) {
    try {
        security::OrgPolicy::from_json(policy_json("sandboxed", "anyone"));
        FAIL() << "no error";
    } catch (const Error& e) {
        // With two variants the wording is "expected a or b"; a list of three, as for the posture
        // further down, reads "expected one of a, b, c".
        EXPECT_EQ(e.message(), "unknown variant `anyone`, expected `members_can_approve` or `locked`");
    }
}

TEST(OrgPolicy, MissingMembersTakeTheirDefaultsAndUnknownOnesAreIgnored) {
    // Each expected record starts from the type's own defaults and changes only the members its
    // JSON text gives. The text `{}` must therefore equal a policy nobody has touched.
    security::OrgPolicy sandboxed;
    sandboxed.posture = security::Posture::Sandboxed;
    security::OrgPolicy listed;
    listed.require_sandbox = true;
    listed.allowed_domains = {"a.example"};
    security::OrgPolicy locked;
    locked.escalation = security::Escalation::Locked;
    locked.allow_write_paths = {"/srv"};
    struct Case {
        const char* text;
        security::OrgPolicy expected;
    };
    const Case cases[] = {
        {R"({})", security::OrgPolicy{}},
        {R"({"posture":"sandboxed","later_key":{"x":1}})", sandboxed},
        {R"({"allowed_domains":["a.example"],"require_sandbox":true})", listed},
        {R"({"allow_write_paths":["/srv"],"escalation":"locked"})", locked},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(security::OrgPolicy::from_json(nlohmann::json::parse(c.text)), c.expected) << c.text;
    }
}

TEST(OrgPolicy, AWrongTypeANullOrAnUnknownWordMakesTheRecordUnreadable) {
    struct Case {
        const char* text;
        const char* reason;
    };
    // A member that is present but null is refused, while a missing one takes its default.
    // Elements of a list are checked as well as the list, and words are matched by case: `locked`
    // reads, `Locked` does not.
    const Case cases[] = {
        {R"({"require_sandbox":null})", "invalid type: null, expected a boolean"},
        {R"({"require_sandbox":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"allowed_domains":null})", "invalid type: null, expected a sequence"},
        {R"({"allow_write_paths":[1]})", "invalid type: integer `1`, expected a string"},
        {R"({"posture":"wide_open"})",
         "unknown variant `wide_open`, expected one of `members_choose`, `full_access`, `sandboxed`"},
        {R"({"escalation":"Locked"})",
         "unknown variant `Locked`, expected `members_can_approve` or `locked`"},
        {R"([])", "invalid type: sequence, expected struct OrgPolicy"},
    };
    for (const Case& c : cases) {
        try {
            security::OrgPolicy::from_json(nlohmann::json::parse(c.text));
            // ADD_FAILURE records the miss and goes on, so one row that reads by mistake does not
            // hide the rows after it.
            ADD_FAILURE() << "read " << c.text;
        } catch (const json::ReadError& e) {
            EXPECT_EQ(e.message(), c.reason) << c.text;
        }
    }
    // Null is refused for the enumerations too, whatever the reason's wording.
    EXPECT_THROW(security::OrgPolicy::from_json(nlohmann::json::parse(R"({"posture":null})")),
                 json::ReadError);
}

// Both ids are lower case, and OTHER_WORKSPACE sorts before WORKSPACE ("0a" before "6f"). The
// expected file texts with two entries depend on that order.
constexpr const char* WORKSPACE = "6f1d3b0c-8a7e-4e58-9c1b-2d6e0f4a9b01";
constexpr const char* OTHER_WORKSPACE = "0a4e2f1c-3b5d-4c6e-8f70-91a2b3c4d5e6";

// A private home signed in as an account of its own, so no other test's policy applies, and a
// settings store that reads this home's file on first use.
class PostureStore : public ::testing::Test {
protected:
    void SetUp() override {
        // The running test's name becomes part of the user id, which is what makes the account
        // differ from test to test.
        world.sign_in(test::fresh_token("p"), "org_acme",
                      std::string("user_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        security::reset_store_for_tests();
    }
    // Runs before `world` is destroyed, so what was loaded from this home does not outlast it in
    // the process.
    void TearDown() override { security::reset_store_for_tests(); }

    fs::path settings() const { return world.app_data() / "security" / "settings.json"; }
    // Caches a policy for the signed-in account; a second call in the same test replaces the
    // first. require_sandbox is set to true, unlike the default, so a test can tell whether the
    // flag it sees came from this policy.
    void organisation(security::Posture posture, security::Escalation escalation = {},
                      std::vector<std::string> domains = {}, std::vector<std::string> paths = {}) {
        security::OrgPolicy policy;
        policy.posture = posture;
        policy.escalation = escalation;
        policy.require_sandbox = true;
        policy.allowed_domains = std::move(domains);
        policy.allow_write_paths = std::move(paths);
        // The key is dereferenced unchecked, so an account must be signed in by now; SetUp does
        // that.
        cloud::remember_policy(*cloud::active_account_key(), policy);
    }
    // Names everything in the settings folder other than settings.json, so a leftover temporary
    // file would show up as well as a moved one. The folder must exist, or directory_iterator
    // throws. The order of entries is unspecified, so callers compare lists of no more than one
    // name.
    std::vector<std::string> set_aside() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(settings().parent_path())) {
            const std::string name = entry.path().filename().string();
            if (name != "settings.json") names.push_back(name);
        }
        return names;
    }

    test::CloudWorld world;
};

TEST_F(PostureStore, TheFileIsWrittenIndentedAndOnlySandboxedWorkspacesStay) {
    EXPECT_EQ(security::posture_for_workspace(WORKSPACE), security::SecurityPosture::FullAccess);
    // Asking for a posture must not create the file; a workspace without an entry simply has full
    // access.
    EXPECT_FALSE(fs::exists(settings()));

    security::set_posture(WORKSPACE, security::SecurityPosture::Sandboxed);
    // Compares the exact bytes: two spaces of indent and no newline after the last brace.
    EXPECT_EQ(test::read_file(settings()), std::string("{\n"
                                                       "  \"schema_version\": 1,\n"
                                                       "  \"workspace_postures\": {\n"
                                                       "    \"") +
                                               WORKSPACE +
                                               "\": \"sandboxed\"\n"
                                               "  }\n"
                                               "}");
    EXPECT_EQ(security::posture_for_workspace(WORKSPACE), security::SecurityPosture::Sandboxed);
    EXPECT_EQ(security::posture_for_workspace(OTHER_WORKSPACE), security::SecurityPosture::FullAccess);

    // Full access is what a missing entry means, so setting it removes the entry instead of
    // writing the word. The map stays in the file as an empty object.
    security::set_posture(WORKSPACE, security::SecurityPosture::FullAccess);
    EXPECT_EQ(test::read_file(settings()), "{\n  \"schema_version\": 1,\n  \"workspace_postures\": {}\n}");
    EXPECT_EQ(security::posture_for_workspace(WORKSPACE), security::SecurityPosture::FullAccess);
    // The second write found a file the store had written itself, so nothing may be moved aside.
    EXPECT_EQ(set_aside(), std::vector<std::string>{});
}

TEST_F(PostureStore, FullAccessWithoutAnEntryStillWritesTheFile) {
    // There is no entry to remove here, yet the call must not return early: the file appears with
    // version 1 and an empty map.
    security::set_posture(WORKSPACE, security::SecurityPosture::FullAccess);
    EXPECT_EQ(test::read_file(settings()), "{\n  \"schema_version\": 1,\n  \"workspace_postures\": {}\n}");
}

TEST_F(PostureStore, TheFileIsReadOnceAndItsVersionSurvivesButNotItsOtherKeys) {
    // WORKSPACE in capitals. Ids are compared as UUIDs and not as text, so either spelling in the
    // file or in a lookup finds the same entry.
    const std::string upper = "6F1D3B0C-8A7E-4E58-9C1B-2D6E0F4A9B01";
    test::write_file(settings(), std::string(R"({"later":[1,2],"schema_version":7,"workspace_postures":{")") +
                                     upper + R"(":"sandboxed",")" + OTHER_WORKSPACE + R"(":"full_access"}})");
    EXPECT_EQ(security::posture_for_workspace(WORKSPACE), security::SecurityPosture::Sandboxed);
    EXPECT_EQ(security::posture_for_workspace(upper), security::SecurityPosture::Sandboxed);

    // Changes by another program are not seen while the process runs, and the next write
    // replaces them.
    test::write_file(settings(), "{}");
    EXPECT_EQ(security::posture_for_workspace(WORKSPACE), security::SecurityPosture::Sandboxed);

    security::set_posture(OTHER_WORKSPACE, security::SecurityPosture::Sandboxed);
    // Written from memory, not from the `{}` now on disk. Version 7 is kept, the unknown key
    // `later` is gone, the capital id comes out in lower case, and the entries are sorted by id:
    // "0a4e..." comes before "6f1d...".
    EXPECT_EQ(test::read_file(settings()), std::string("{\n"
                                                       "  \"schema_version\": 7,\n"
                                                       "  \"workspace_postures\": {\n"
                                                       "    \"") +
                                               OTHER_WORKSPACE + "\": \"sandboxed\",\n    \"" + WORKSPACE +
                                               "\": \"sandboxed\"\n"
                                               "  }\n"
                                               "}");
}

TEST_F(PostureStore, AnUnreadableFileMeansDefaultsAndIsMovedAsideBeforeTheNextWrite) {
    struct Case {
        std::string text;
        // The warning's reason; empty: no warning is logged.
        std::string reason;
    };
    // One bad value spoils the whole file, not just its own entry. The row with a repeated
    // schema_version holds a valid `sandboxed` entry for WORKSPACE, and the lookup must still
    // answer full access.
    const Case cases[] = {
        {std::string(R"({"workspace_postures":{")") + WORKSPACE + R"(":"sandbox"}})",
         "unknown variant `sandbox`, expected `full_access` or `sandboxed`"},
        {std::string(R"({"workspace_postures":{")") + WORKSPACE + R"(":"Sandboxed"}})",
         "unknown variant `Sandboxed`, expected `full_access` or `sandboxed`"},
        {R"({"workspace_postures":{"not-a-uuid":"sandboxed"}})",
         "invalid value: string \"not-a-uuid\", expected UUID"},
        {std::string(R"({"schema_version":1,"schema_version":2,"workspace_postures":{")") + WORKSPACE +
             R"(":"sandboxed"}})",
         "duplicate field `schema_version`"},
        {R"({"schema_version":"1"})", "invalid type: string \"1\", expected u32"},
        {R"({"schema_version":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"schema_version":null})", "invalid type: null, expected u32"},
        {R"({"workspace_postures":null})", "invalid type: null, expected a map"},
        {R"({"workspace_postures":[]})", "invalid type: sequence, expected a map"},
        {R"("settings")", "invalid type: string \"settings\", expected struct SecuritySettings"},
        {"{\"workspace_postures\":", ""},
        {"{\"schema_version\":1}\xff", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Without this reset the row would be answered from the memory of the row before and its
        // text would never be loaded.
        security::reset_store_for_tests();
        // Removes the previous row's moved copy too, so the count of set-aside files starts at
        // zero.
        fs::remove_all(settings().parent_path());
        test::write_file(settings(), c.text);

        // The capture surrounds the first lookup because that is when the file is loaded and the
        // warning printed. It has to be ended before the next row, as googletest allows one
        // capture of stdout at a time.
        testing::internal::CaptureStdout();
        const security::SecurityPosture seen = security::posture_for_workspace(WORKSPACE);
        const std::string logged = testing::internal::GetCapturedStdout();
        EXPECT_EQ(seen, security::SecurityPosture::FullAccess);
        const std::string prefix = "Failed to parse security settings at " + settings().string() + ": ";
        // Three outcomes are told apart. The text ending in byte 0xff is not valid UTF-8 and must
        // log no parse warning. A row with a reason must log it word for word between the path and
        // "; using defaults". The truncated JSON has no reason in the table, so just the start of
        // its warning is checked and the parser's wording is left free.
        if (c.text.back() == '\xff') {
            EXPECT_EQ(logged.find("Failed to parse"), std::string::npos) << logged;
        } else if (!c.reason.empty()) {
            EXPECT_NE(logged.find(prefix + c.reason + "; using defaults"), std::string::npos) << logged;
        } else {
            EXPECT_NE(logged.find(prefix), std::string::npos) << logged;
        }
        // Loading never writes.
        EXPECT_EQ(test::read_file(settings()), c.text);
        EXPECT_EQ(set_aside(), std::vector<std::string>{});

        // The first write after a failed load moves the old file aside and then writes one built
        // from the defaults, so it has version 1 and this entry alone.
        security::set_posture(OTHER_WORKSPACE, security::SecurityPosture::Sandboxed);
        const std::vector<std::string> aside = set_aside();
        // ASSERT instead of EXPECT, because the lines below index aside[0], which an empty vector
        // does not have.
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_TRUE(aside[0].starts_with("settings.json.corrupt-")) << aside[0];
        // The moved copy must hold the original bytes unchanged, even those that are not valid
        // text, so the user's settings can still be recovered by hand.
        EXPECT_EQ(test::read_file(settings().parent_path() / aside[0]), c.text);
        EXPECT_EQ(test::read_file(settings()), std::string("{\n  \"schema_version\": 1,\n"
                                                           "  \"workspace_postures\": {\n    \"") +
                                                   OTHER_WORKSPACE + "\": \"sandboxed\"\n  }\n}");
        // Set aside once: the next write replaces the file it wrote itself.
        security::set_posture(WORKSPACE, security::SecurityPosture::Sandboxed);
        EXPECT_EQ(set_aside().size(), 1u);
    }
}

TEST_F(PostureStore, TheCorruptFileIsNamedByTheUtcTime) {
    auto clock = std::make_shared<test::FakeClock>();
    clock->set_unix_seconds(1797500000);  // 2026-12-17 09:33:20 UTC
    // The clock has to be replaced before set_posture, since the name is made when the file is
    // moved.
    test::ScopedClock scoped{clock};
    test::write_file(settings(), "not json");
    // The store has not been used yet in this test, so set_posture itself loads the file, logs the
    // warning, moves the file and writes the new one. The capture just keeps that warning out of
    // the test's output.
    testing::internal::CaptureStdout();
    security::set_posture(WORKSPACE, security::SecurityPosture::Sandboxed);
    testing::internal::GetCapturedStdout();
    // The time stands in compact form, without dashes or colons: 09:33:20 on 17 December 2026
    // becomes 20261217T093320Z.
    EXPECT_EQ(set_aside(), std::vector<std::string>{"settings.json.corrupt-20261217T093320Z"});
}

TEST_F(PostureStore, AFailedWriteKeepsTheStoreAsItWas) {
    // A successful write first, so that memory holds a known entry to compare with after the
    // failures.
    security::set_posture(WORKSPACE, security::SecurityPosture::Sandboxed);
    // A file where the folder should be makes the folder step fail.
    fs::remove_all(settings().parent_path());
    test::write_file(settings().parent_path(), "in the way");
    try {
        security::set_posture(OTHER_WORKSPACE, security::SecurityPosture::Sandboxed);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        // Only the start is compared; what follows the colon is the system's own reason and may
        // differ between platforms.
        EXPECT_TRUE(e.message().starts_with("create folder " + settings().parent_path().string() + ": "))
            << e.message();
    }
    // The new posture may enter memory only once the file is written. The failed entry is
    // therefore absent, while the earlier one is still answered although its file is gone.
    EXPECT_EQ(security::posture_for_workspace(OTHER_WORKSPACE), security::SecurityPosture::FullAccess);
    EXPECT_EQ(security::posture_for_workspace(WORKSPACE), security::SecurityPosture::Sandboxed);

    // A folder that cannot be written fails at the file itself.
    fs::remove(settings().parent_path());
    fs::create_directories(settings().parent_path());
    ::chmod(settings().parent_path().c_str(), 0500);
    // With mode 0500 the owner can enter and list the folder but create nothing in it. Root is not
    // held back by folder modes, so this check needs an ordinary user.
    EXPECT_THROW(security::set_posture(WORKSPACE, security::SecurityPosture::FullAccess), Error);
    ::chmod(settings().parent_path().c_str(), 0700);
    EXPECT_EQ(security::posture_for_workspace(WORKSPACE), security::SecurityPosture::Sandboxed);

    // The folder is writable again. WORKSPACE is written along with the new entry, which shows
    // that the failed attempts lost nothing from memory.
    security::set_posture(OTHER_WORKSPACE, security::SecurityPosture::Sandboxed);
    const nlohmann::json written = nlohmann::json::parse(test::read_file(settings()));
    // Compared as JSON, so the order and indentation of the text do not matter here.
    EXPECT_EQ(written["workspace_postures"],
              (nlohmann::json{{WORKSPACE, "sandboxed"}, {OTHER_WORKSPACE, "sandboxed"}}));
}

TEST_F(PostureStore, TheOrganisationFixesThePostureAndLocksEscalation) {
    security::set_posture(WORKSPACE, security::SecurityPosture::Sandboxed);
    struct Case {
        security::Posture organisation;
        security::Escalation escalation;
        const char* workspace;
        security::SecurityPosture posture;
        bool managed;
        bool locked;
    };
    // WORKSPACE is stored as sandboxed and OTHER_WORKSPACE has no entry, so it has full access.
    // The two rows with a fixed posture each use the workspace whose own setting is the opposite,
    // so the answer can only come from the organisation. The lock is independent of that: in the
    // second row members choose the posture, yet escalation is locked.
    const Case cases[] = {
        {security::Posture::MembersChoose, security::Escalation::MembersCanApprove, WORKSPACE,
         security::SecurityPosture::Sandboxed, false, false},
        {security::Posture::MembersChoose, security::Escalation::Locked, OTHER_WORKSPACE,
         security::SecurityPosture::FullAccess, false, true},
        {security::Posture::FullAccess, security::Escalation::MembersCanApprove, WORKSPACE,
         security::SecurityPosture::FullAccess, true, false},
        {security::Posture::Sandboxed, security::Escalation::Locked, OTHER_WORKSPACE,
         security::SecurityPosture::Sandboxed, true, true},
    };
    for (const Case& c : cases) {
        organisation(c.organisation, c.escalation);
        const security::EffectivePosture effective = security::effective_for_workspace(c.workspace);
        EXPECT_EQ(effective.posture, c.posture);
        EXPECT_EQ(effective.managed, c.managed);
        // Holds for the rows where members choose as well, so this flag does not depend on
        // `managed`.
        EXPECT_TRUE(effective.require_sandbox);
        EXPECT_EQ(security::escalation_locked(), c.locked);
    }
}

TEST_F(PostureStore, WithoutACachedPolicyMembersChooseAndNothingIsLocked) {
    security::set_posture(WORKSPACE, security::SecurityPosture::Sandboxed);
    // No policy is cached for this account, so the stored posture stands and the sandbox is not
    // required, in contrast to the test above, where the helper's policy requires it.
    const security::EffectivePosture effective = security::effective_for_workspace(WORKSPACE);
    EXPECT_EQ(effective.posture, security::SecurityPosture::Sandboxed);
    EXPECT_FALSE(effective.managed);
    EXPECT_FALSE(effective.require_sandbox);
    EXPECT_FALSE(security::escalation_locked());
}

TEST_F(PostureStore, ACachedPolicyWithFewKeysIsReadWithTheDefaultsOfTheRest) {
    const std::string key = *cloud::active_account_key();
    // Another account in memory, so the cache file answers for this one.
    cloud::remember_policy("org_elsewhere:someone", security::OrgPolicy{});
    // The file maps account keys to policies. This one gives just `escalation`, so the lock below
    // must come from the file, and `managed` being false shows that the missing posture was read
    // as the members' choice.
    test::write_file(world.app_data() / "policy-cache.json",
                     nlohmann::json{{key, {{"escalation", "locked"}}}}.dump());
    EXPECT_TRUE(security::escalation_locked());
    EXPECT_FALSE(security::effective_for_workspace(WORKSPACE).managed);
}

TEST_F(PostureStore, TheSandboxObjectIsFixedButForTheOrganisationsAdditions) {
    // Object keys stand in alphabetical order, the order in which nlohmann::json keeps them; the
    // order inside arrays is the program's own.
    const std::string defaults =
        R"({"allowUnsandboxedCommands":true,"credentials":{"files":[{"mode":"deny","path":"~/.ssh"},)"
        R"({"mode":"deny","path":"~/.aws"},{"mode":"deny","path":"~/.gnupg"},{"mode":"deny","path":"~/.netrc"},)"
        R"({"mode":"deny","path":"~/.kube"},{"mode":"deny","path":"~/.config/gh"},)"
        R"({"mode":"deny","path":"~/.docker/config.json"}]},"enabled":true,"excludedCommands":["docker"],)"
        R"("failIfUnavailable":false,"filesystem":{"allowWrite":["~/.cargo","~/.npm","~/.cache/pip",)"
        R"("~/Library/Caches/pip","~/.local/share/pnpm","~/Library/pnpm"]},"network":{"allowedDomains":[)"
        R"("registry.npmjs.org","registry.yarnpkg.com","pypi.org","files.pythonhosted.org","crates.io",)"
        R"("static.crates.io","index.crates.io","github.com","codeload.github.com",)"
        R"("objects.githubusercontent.com","raw.githubusercontent.com"]}})";
    EXPECT_EQ(security::claude_sandbox_settings().dump(), defaults);
    // Even a policy that requires the sandbox and locks escalation leaves the object alone:
    // failIfUnavailable stays false and allowUnsandboxedCommands stays true. Only extra domains
    // and paths change it.
    organisation(security::Posture::Sandboxed, security::Escalation::Locked, {}, {});
    EXPECT_EQ(security::claude_sandbox_settings().dump(), defaults);

    // Only a repeat of the entry just before goes.
    organisation(security::Posture::MembersChoose, security::Escalation::MembersCanApprove,
                 {"raw.githubusercontent.com", "a.example", "a.example", "b.example", "a.example",
                  "raw.githubusercontent.com"},
                 {"~/Library/pnpm", "/srv/cache", "/srv/cache"});
    const nlohmann::json sandbox = security::claude_sandbox_settings();
    const nlohmann::json& domains = sandbox["network"]["allowedDomains"];
    // Eleven defaults plus six additions would be 17. The first addition repeats the last default
    // and the second `a.example` repeats its neighbour, so both go and 15 remain. The last
    // `raw.githubusercontent.com` stays although it is already in the list, because `a.example`
    // stands before it.
    ASSERT_EQ(domains.size(), 15u);
    EXPECT_EQ(domains[10], "raw.githubusercontent.com");
    EXPECT_EQ(std::vector<std::string>(domains.begin() + 11, domains.end()),
              (std::vector<std::string>{"a.example", "b.example", "a.example", "raw.githubusercontent.com"}));
    const nlohmann::json& writable = sandbox["filesystem"]["allowWrite"];
    // Six defaults and three additions: the first repeats the last default, and the second
    // `/srv/cache` repeats the first, which leaves 7.
    ASSERT_EQ(writable.size(), 7u);
    EXPECT_EQ(writable[5], "~/Library/pnpm");
    EXPECT_EQ(writable[6], "/srv/cache");
}

TEST(KernelSandbox, NeedsBothHelpersAsExecutablesOnThePath) {
    const fs::path bin = test::temp_dir("sbx");
    // Makes a file whose content is a bare shebang line; the cases differ in its name, folder and
    // permissions.
    const auto tool = [&](const fs::path& folder, const char* name, fs::perms perms) {
        fs::create_directories(folder);
        test::write_file(folder / name, "#!/bin/sh\n");
        fs::permissions(folder / name, perms);
    };
    const fs::perms runnable = fs::perms::owner_all;
    tool(bin / "both", "bwrap", runnable);
    tool(bin / "both", "socat", runnable);
    tool(bin / "bwrap-only", "bwrap", runnable);
    tool(bin / "plain", "socat", fs::perms::owner_read | fs::perms::owner_write);
    // A folder named like the helper. Folders normally carry execute permission, so a check of the
    // permission alone would take this one for a program.
    fs::create_directories(bin / "dir" / "socat");
    struct Case {
        std::string path;
        bool supported;
    };
    // An empty element between two colons does not end the search. A `socat` without execute
    // permission or one that is a folder does not count, even when `bwrap` is found.
    const Case cases[] = {
        {(bin / "both").string(), true},
        {(bin / "bwrap-only").string() + "::" + (bin / "both").string(), true},
        {(bin / "bwrap-only").string(), false},
        {(bin / "bwrap-only").string() + ":" + (bin / "plain").string(), false},
        {(bin / "bwrap-only").string() + ":" + (bin / "dir").string(), false},
        {"", false},
    };
    for (const Case& c : cases) {
        // Replaces the whole PATH for this row, so helpers installed on the machine running the
        // tests cannot change the result.
        test::ScopedEnv path("PATH", c.path.c_str());
        EXPECT_EQ(security::kernel_sandbox_supported(), c.supported) << c.path;
    }
}

}  // namespace
}  // namespace pelko
