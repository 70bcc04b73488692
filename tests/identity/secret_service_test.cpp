#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "identity/auth.hpp"
#include "platform/secret_store.hpp"
#include "support/env.hpp"
#include "support/pg.hpp"

extern char** environ;

namespace pelko {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// The test runs against a real Secret Service: a keyring daemon on a session bus of
// its own. Run from anywhere else, it starts itself again under dbus-run-session (so it
// never touches the keyring of the user who runs the tests), with this variable set.
constexpr const char* CHILD_MARK = "PELKO_SECRET_SERVICE_TEST_CHILD";

std::optional<std::string> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    return std::nullopt;
}

pid_t spawn(const std::vector<std::string>& argv, int stdin_fd = -1) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int wait_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Starts a keyring daemon serving the Secret Service on the current session bus, its
// login keyring created and unlocked with a throwaway password. It is ready once the
// starting process has exited, and it ends with the bus.
bool start_keyring_daemon(const fs::path& control) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    pid_t pid = spawn({*find_program("gnome-keyring-daemon"), "--daemonize", "--unlock",
                       "--components=secrets", "--control-directory=" + control.string()},
                      ends[0]);
    ::close(ends[0]);
    // The daemon reads the login keyring's password up to the end of its input.
    const char password[] = "test-only-password";
    [[maybe_unused]] auto written = ::write(ends[1], password, sizeof password - 1);
    ::close(ends[1]);
    return pid > 0 && wait_exit(pid) == 0;
}

// Whether the Secret Service's name has an owner on the session bus. Asking this starts
// nothing: a call to the service itself would let the bus start a daemon of its own,
// without the unlocked keyring, if ours has not claimed the name yet.
bool secret_service_on_bus() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
        g_clear_error(&error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

void run_against_the_secret_service() {
    fs::path dir = test::temp_dir("keyring");
    ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.c_str());
    ScopedEnv home("HOME", dir.c_str());
    // The daemon refuses a control folder that others may enter.
    fs::create_directories(dir / "control");
    fs::permissions(dir / "control", fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_TRUE(start_keyring_daemon(dir / "control"));
    for (int attempt = 0; attempt < 200 && !secret_service_on_bus(); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(secret_service_on_bus()) << "the keyring daemon did not claim the Secret Service on the bus";

    secret_store::SecretServiceStore store;
    const std::string account = "workos-session:org_test";
    ASSERT_NO_THROW(store.save(secret_store::SERVICE, account, "first"));

    EXPECT_EQ(store.load(secret_store::SERVICE, account), "first");
    store.save(secret_store::SERVICE, account, "second");
    EXPECT_EQ(store.load(secret_store::SERVICE, account), "second");
    // Items are told apart by service and account.
    EXPECT_EQ(store.load(secret_store::SERVICE, "workos-session"), std::nullopt);
    EXPECT_EQ(store.load("another.service", account), std::nullopt);
    store.remove(secret_store::SERVICE, account);
    EXPECT_EQ(store.load(secret_store::SERVICE, account), std::nullopt);
    EXPECT_NO_THROW(store.remove(secret_store::SERVICE, account));

    // The session store on top of it.
    secret_store::set_current(nullptr);
    auth::KeychainStore sessions("workos-session:org_test");
    EXPECT_EQ(sessions.load(), std::nullopt);
    auth::Session session{"a.b.c", "r", {"user_1", "u@example.com", std::nullopt, std::nullopt}};
    sessions.save(session);
    EXPECT_EQ(store.load(secret_store::SERVICE, "workos-session:org_test"), auth::to_compact_json(session));
    EXPECT_EQ(sessions.load()->user.email, "u@example.com");
    sessions.clear();
    EXPECT_EQ(sessions.load(), std::nullopt);
}

TEST(SecretServiceStore, SavesReplacesFindsAndDeletesSecrets) {
    if (std::getenv(CHILD_MARK) != nullptr) {
        run_against_the_secret_service();
        return;
    }
    auto dbus_run_session = find_program("dbus-run-session");
    if (!dbus_run_session || !find_program("gnome-keyring-daemon")) {
        GTEST_SKIP() << "needs dbus-run-session and gnome-keyring-daemon (Debian packages dbus-daemon and "
                        "gnome-keyring) to test the Secret Service store";
    }
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    ASSERT_FALSE(error) << error.message();
    ScopedEnv mark(CHILD_MARK, "1");
    pid_t pid = spawn({*dbus_run_session, "--", self.string(),
                       "--gtest_filter=SecretServiceStore.SavesReplacesFindsAndDeletesSecrets"});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_exit(pid), 0) << "the run under dbus-run-session failed (its output is above)";
}

}  // namespace
}  // namespace pelko
