/*
 * Checks the libsecret store, and the session store on top of it, against real session buses. Each
 * test plays two roles chosen by an environment variable. Without the variable the process is the
 * parent: it prepares an environment, starts its own binary again for the same test and expects
 * exit status 0. With it the process is the child and makes the actual assertions, so their
 * outcome reaches the parent through the exit status. The second test does this once per bus case,
 * because a process keeps sharing one session bus connection once it has it.
 */
#include "support/secret_service.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "identity/auth.hpp"
#include "platform/secret_store.hpp"
#include "support/env.hpp"
#include "support/pg.hpp"
#include "util/error.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// The test runs against a real Secret Service: a keyring daemon on a session bus of
// its own. Run from anywhere else, it starts itself again under dbus-run-session (so it
// never touches the keyring of the user who runs the tests), with this variable set.
constexpr const char* CHILD_MARK = "PELKO_SECRET_SERVICE_TEST_CHILD";

// The folder variables are set before the daemon is asked for, so that a process started from here
// inherits them and keeps its files under `dir`. ASSERT macros leave only this function, which is
// why it returns void.
void run_against_the_secret_service() {
    fs::path dir = test::temp_dir("keyring");
    ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.c_str());
    ScopedEnv home("HOME", dir.c_str());
    ASSERT_TRUE(test::serve_secret_service(dir))
        << "the keyring daemon did not claim the Secret Service on the bus";

    secret_store::SecretServiceStore store;
    const std::string account = "workos-session:org_test";
    // The first save is asserted not to throw, since the later checks mean nothing without a
    // stored item.
    ASSERT_NO_THROW(store.save(secret_store::SERVICE, account, "first"));

    EXPECT_EQ(store.load(secret_store::SERVICE, account), "first");
    // Saving again under the same service and account must replace the item: the next load gives
    // "second", not "first".
    store.save(secret_store::SERVICE, account, "second");
    EXPECT_EQ(store.load(secret_store::SERVICE, account), "second");
    // Items are told apart by service and account.
    EXPECT_EQ(store.load(secret_store::SERVICE, "workos-session"), std::nullopt);
    // The lookup above differs from the stored item only in its account, this one only in its
    // service; either difference alone must hide the item.
    EXPECT_EQ(store.load("another.service", account), std::nullopt);
    store.remove(secret_store::SERVICE, account);
    EXPECT_EQ(store.load(secret_store::SERVICE, account), std::nullopt);
    // Deleting an item that is already gone is not an error, so callers need no check beforehand.
    EXPECT_NO_THROW(store.remove(secret_store::SERVICE, account));

    // The session store on top of it.
    secret_store::set_current(nullptr);
    // Uses the same account as the raw store above, so each can see what the other wrote. The
    // first load finding nothing relies on the removal just before.
    auth::KeychainStore sessions("workos-session:org_test");
    EXPECT_EQ(sessions.load(), std::nullopt);
    auth::Session session{"a.b.c", "r", {"user_1", "u@example.com", std::nullopt, std::nullopt}};
    sessions.save(session);
    // Reading through the raw store shows the exact text kept in the keyring, which a round trip
    // through the session store alone would not.
    EXPECT_EQ(store.load(secret_store::SERVICE, "workos-session:org_test"), auth::to_compact_json(session));
    EXPECT_EQ(sessions.load()->user.email, "u@example.com");
    sessions.clear();
    EXPECT_EQ(sessions.load(), std::nullopt);
}

// The mark is tested before anything else: a child that missed it would start yet another child
// instead of running the checks.
TEST(SecretServiceStore, SavesReplacesFindsAndDeletesSecrets) {
    if (std::getenv(CHILD_MARK) != nullptr) {
        run_against_the_secret_service();
        return;
    }
    // Without the tools for a private bus the test is skipped rather than failed.
    std::optional<test::Launcher> launch = test::secret_service_launcher();
    if (!launch) GTEST_SKIP() << test::NEEDS_SECRET_SERVICE;
    const std::string& dbus_run_session = launch->dbus_run_session;
    const fs::path& self = launch->self;
    // Has to be in place before the spawn, as the child inherits the environment of that moment.
    ScopedEnv mark(CHILD_MARK, "1");
    // The filter repeats this test's own suite and name and has to follow any rename. By default
    // gtest exits with 0 when a filter matches nothing, so a stale name would pass without a
    // single check.
    pid_t pid =
        test::spawn_process({dbus_run_session, "--", self.string(),
                             "--gtest_filter=SecretServiceStore.SavesReplacesFindsAndDeletesSecrets"});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(test::wait_exit(pid), 0) << "the run under dbus-run-session failed (its output is above)";
}

// Where a case's child finds the Secret Service, or finds none.
enum class Bus {
    None,             // no bus address, no display to start one for, no bus in the runtime folder
    DeadAddress,      // an address where nothing listens
    NoProvider,       // a bus of its own on which nothing serves or could start the service
    FailingProvider,  // a bus that starts a program for the service that exits at once
    Keyring,          // a bus with an unlocked keyring daemon
};

// The name serves as the trace label and as the value of CASE_MARK. The child compares it with
// "keyring" as text, so that spelling ties the table to the branch in the test.
struct BusCase {
    const char* name;
    Bus bus;
};

constexpr BusCase BUS_CASES[] = {
    {"no-bus", Bus::None},
    {"dead-address", Bus::DeadAddress},
    {"no-provider", Bus::NoProvider},
    {"failing-provider", Bus::FailingProvider},
    {"keyring", Bus::Keyring},
};

constexpr const char* CASE_MARK = "PELKO_SECRET_SERVICE_CASE";
// Must equal the suite and name of the last test here, because the child is picked by it.
constexpr const char* CASE_TEST = "SecretServiceStore.AnAbsentServiceReadsAsEmptyAndAFailingOneStaysAnError";
// A fragment of the log line, counted in the captured output: one occurrence is expected without a
// service, none with a running one.
constexpr std::string_view UNREACHABLE_LOG = "no Secret Service is reachable";

// A session bus that knows only the services in `services`: dbus-run-session's own
// configuration would let the bus start the installed keyring daemon.
fs::path write_bus_config(const fs::path& dir, const fs::path& services) {
    // Succeeds as well when the folder exists, as in the failing-provider case, where the caller
    // has already put a service file into it.
    fs::create_directories(services);
    fs::path config = dir / "bus.conf";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the bus is told to read it.
    std::ofstream(config)
        << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=)"
        << dir.string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <servicedir>)"
        << services.string() << R"(</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    return config;
}

// Counts matches that do not overlap, as each search resumes behind the whole previous match: "aa"
// in "aaaa" is found at 0 and 2, giving 2. `part` must not be empty, or the position would never
// advance.
std::size_t occurrences(const std::string& text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// Runs in the child of every case but "keyring". Loads and deletes treat a missing service as an
// empty store, while a save has to fail, since the secret would otherwise be lost unnoticed.
void expect_absent_service_reads_as_empty() {
    secret_store::set_current(nullptr);
    secret_store::SecretServiceStore store;
    auth::KeychainStore sessions("workos-session");
    auth::Session session{"a.b.c", "r", {"user_1", "u@example.com", std::nullopt, std::nullopt}};
    ::testing::internal::CaptureStdout();
    // Repeating the calls shows that the answers stay the same after the first failure, and gives
    // the log count below something to prove.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(store.load(secret_store::SERVICE, "workos-session"), std::nullopt);
        EXPECT_NO_THROW(store.remove(secret_store::SERVICE, "workos-session"));
        EXPECT_EQ(sessions.load(), std::nullopt);
        EXPECT_NO_THROW(sessions.clear());
        try {
            sessions.save(session);
            ADD_FAILURE() << "a save without a Secret Service succeeded";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), secret_store::NO_SECRET_SERVICE);
            // The chain keeps what the bus said, for the warnings that print it whole.
            EXPECT_EQ(e.chain().size(), 2u) << e.full();
        }
    }
    // Three rounds of five calls make fifteen contacts with the missing service, yet the notice
    // may appear once only.
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(occurrences(log, UNREACHABLE_LOG), 1u) << log;
}

// Locks the default collection of the Secret Service on the bus.
bool lock_default_collection() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (service == nullptr) {
        g_clear_error(&error);
        return false;
    }
    // May be null without an error being set, when no collection carries the alias; `locked` then
    // stays false.
    SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, nullptr, &error);
    bool locked = false;
    if (collection != nullptr) {
        // The list borrows the pointer: g_list_free releases just the nodes, and the collection
        // needs its own unref.
        GList* objects = g_list_append(nullptr, collection);
        // The call returns how many objects it locked, so 1 means that the single collection in
        // the list is locked.
        locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error) == 1;
        g_list_free(objects);
        g_object_unref(collection);
    }
    g_clear_error(&error);
    g_object_unref(service);
    return locked;
}

// Runs in the child of the "keyring" case, whose parent has already set the runtime folder. The
// steps build on each other: a readable item, the same item with unreadable bytes, then a locked
// keyring. All three must be told apart from a missing service.
void expect_running_service_keeps_its_errors() {
    fs::path dir = test::temp_dir("keyring");
    ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
    ScopedEnv home("HOME", dir.c_str());
    ASSERT_TRUE(test::serve_secret_service(dir))
        << "the keyring daemon did not claim the Secret Service on the bus";

    secret_store::set_current(nullptr);
    secret_store::SecretServiceStore store;
    ::testing::internal::CaptureStdout();
    store.save(secret_store::SERVICE, "workos-session", "kept");
    EXPECT_EQ(store.load(secret_store::SERVICE, "workos-session"), "kept");

    // A secret that is not text, as another program may have stored it under our attributes.
    GError* raw = nullptr;
    // The length is passed explicitly because the data contains a zero byte, at which a C string
    // would end. The byte 0xff can never occur in UTF-8.
    SecretValue* bytes = secret_value_new("\xff\xfe\x00x", 4, "application/octet-stream");
    // With DONT_MATCH_NAME items are matched by their attributes alone, whatever schema name they
    // were stored under.
    const SecretSchema* schema =
        secret_schema_new("ai.pelko.desktop.Secret", SECRET_SCHEMA_DONT_MATCH_NAME, "service",
                          SECRET_SCHEMA_ATTRIBUTE_STRING, "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
    // The service and account have to equal those the store uses, or the load below would not find
    // this item. The final null ends the list of attribute pairs.
    ASSERT_TRUE(secret_password_store_binary_sync(schema, SECRET_COLLECTION_DEFAULT, "binary", bytes, nullptr,
                                                  &raw, "service", "ai.pelko.desktop", "account",
                                                  "workos-session", nullptr))
        << (raw ? raw->message : "");
    secret_value_unref(bytes);
    secret_schema_unref(const_cast<SecretSchema*>(schema));
    try {
        store.load(secret_store::SERVICE, "workos-session");
        ADD_FAILURE() << "a secret that is not text was read";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "secret service: the stored secret is not UTF-8 text");
    }
    // The session store passes the failure on instead of reporting that there is no session.
    EXPECT_THROW(auth::KeychainStore("workos-session").load(), Error);
    // Deletion works although the secret cannot be read. The empty load afterwards also shows that
    // no second item was left under these attributes.
    store.remove(secret_store::SERVICE, "workos-session");
    EXPECT_EQ(store.load(secret_store::SERVICE, "workos-session"), std::nullopt);

    // A locked keyring whose unlock is refused (no prompter answers on this bus) is no
    // empty one: the item is there, and neither read nor deleted.
    store.save(secret_store::SERVICE, "workos-session", "kept");
    // The item is saved before the lock, because a locked collection accepts no new one, as the
    // third entry below expects.
    ASSERT_TRUE(lock_default_collection());
    // Pairs each operation with its full message, so that the reason is checked along with the
    // failure. The lambdas hold references to `store` and must not outlive this function.
    const std::pair<const char*, std::function<void()>> refused[] = {
        {"secret service: could not read the secret: the keyring is locked",
         [&] { store.load(secret_store::SERVICE, "workos-session"); }},
        {"secret service: could not delete the secret: the keyring is locked",
         [&] { store.remove(secret_store::SERVICE, "workos-session"); }},
        {"secret service: could not store the secret: Cannot create an item in a locked collection",
         [&] { store.save(secret_store::SERVICE, "workos-session", "other"); }},
    };
    for (const auto& [message, call] : refused) {
        try {
            call();
            ADD_FAILURE() << "succeeded on a locked keyring: " << message;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), message);
        }
    }
    std::string log = ::testing::internal::GetCapturedStdout();
    // A keyring that refuses or holds unreadable data was still reached, so the unreachable notice
    // must not appear.
    EXPECT_EQ(occurrences(log, UNREACHABLE_LOG), 0u) << log;
}

TEST(SecretServiceStore, AnAbsentServiceReadsAsEmptyAndAFailingOneStaysAnError) {
    if (const char* name = std::getenv(CASE_MARK)) {
        // Any value other than "keyring" leads to the checks for an absent service; a new case
        // with a working service needs a branch here.
        if (std::string(name) == "keyring") {
            expect_running_service_keeps_its_errors();
        } else {
            expect_absent_service_reads_as_empty();
        }
        return;
    }
    std::optional<test::Launcher> launch = test::secret_service_launcher();
    if (!launch) GTEST_SKIP() << test::NEEDS_SECRET_SERVICE;
    const std::string& dbus_run_session = launch->dbus_run_session;
    const fs::path& self = launch->self;
    const std::string filter = std::string("--gtest_filter=") + CASE_TEST;

    // Folder and variables live in the loop body, so each case starts from a fresh folder and the
    // previous values are back before the next one.
    for (const BusCase& c : BUS_CASES) {
        SCOPED_TRACE(c.name);
        fs::path dir = test::temp_dir("bus");
        // An empty runtime folder: GLib looks for a bus there when no address is given.
        fs::create_directories(dir / "run");
        // Sets mode 0700 explicitly, since the mode from create_directories depends on the umask.
        fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
        ScopedEnv mark(CASE_MARK, c.name);
        ScopedEnv runtime("XDG_RUNTIME_DIR", (dir / "run").c_str());
        ScopedEnv display("DISPLAY", nullptr);
        ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
        // Nothing creates this socket path, so connecting to it fails.
        const std::string dead_address = "unix:path=" + (dir / "no-bus").string();
        // Declared outside the switch so that the variable is still set when the child is spawned;
        // an object inside a case's braces would restore the old value too early.
        std::optional<ScopedEnv> address;
        std::vector<std::string> argv;
        switch (c.bus) {
            case Bus::None:
                address.emplace("DBUS_SESSION_BUS_ADDRESS", nullptr);
                argv = {self.string(), filter};
                break;
            case Bus::DeadAddress:
                address.emplace("DBUS_SESSION_BUS_ADDRESS", dead_address.c_str());
                argv = {self.string(), filter};
                break;
            case Bus::NoProvider:
                // No address is set here: dbus-run-session starts the bus and gives its address to
                // the program named after "--".
                argv = {dbus_run_session, "--config-file=" + write_bus_config(dir, dir / "services").string(),
                        "--", self.string(), filter};
                break;
            case Bus::FailingProvider: {
                fs::create_directories(dir / "services");
                // The bus would start this program when someone asks for the name. /bin/false
                // exits without claiming it, so activation fails instead of finding no provider.
                std::ofstream(dir / "services" / "org.freedesktop.secrets.service")
                    << "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/false\n";
                argv = {dbus_run_session, "--config-file=" + write_bus_config(dir, dir / "services").string(),
                        "--", self.string(), filter};
                break;
            }
            // The command has the same form as for NoProvider. The difference arises in the child,
            // which sees the name "keyring" and has the daemon started itself.
            case Bus::Keyring:
                argv = {dbus_run_session, "--config-file=" + write_bus_config(dir, dir / "services").string(),
                        "--", self.string(), filter};
                break;
        }
        pid_t pid = test::spawn_process(argv);
        // A failed spawn ends the whole test, whereas a failing child below is recorded and the
        // remaining cases still run.
        ASSERT_GT(pid, 0);
        EXPECT_EQ(test::wait_exit(pid), 0) << "the case's run failed (its output is above)";
    }
}

}  // namespace
}  // namespace pelko
