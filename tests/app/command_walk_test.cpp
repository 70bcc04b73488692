#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/lib.hpp"
#include "core/db.hpp"
#include "identity/identity.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_identity.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "support/sign_in.hpp"
#include "util/unique_fd.hpp"
#include "util/uuid.hpp"
#include "workspace/workspace.hpp"

// Every registered command called over the real program's socket with each kind of bad argument
// (a key left out, a value of the wrong type, an id that names nothing, a text holding NUL, a text
// far too long), and every answer read for words that only the database server, libgit2 or
// libcurl would use: such a text was passed to the caller bare.
namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Words of the database server's and its client library's messages, of libgit2's and of
// libcurl's, none of which the program's own texts use.
constexpr std::string_view FOREIGN_TEXTS[] = {
    // The database server and libpq.
    "ERROR:",
    "SQLSTATE",
    "violates",
    "no rows returned",
    "query parameter",
    "index row",
    "duplicate key value",
    "invalid input syntax",
    "syntax error at",
    "value too long for type",
    "invalid byte sequence for encoding",
    "out of range for type",
    "null value in column",
    "unsupported Unicode escape sequence",
    "could not serialize access",
    "canceling statement",
    // libgit2.
    "could not find repository",
    "failed to resolve path",
    "does not exist in the given tree",
    "no match for id",
    "unable to parse OID",
    "failed to parse revision specifier",
    "revspec '",
    "unknown libgit2 error",
    "invalid path '",
    "failed to lock",
    // libcurl.
    "Could not resolve host",
    "Couldn't resolve host",
    "Couldn't connect to server",
    "Failed to connect to",
    "Timeout was reached",
    "URL using bad/illegal format",
    "Unsupported protocol",
    "Malformed input to a URL function",
    "No host part in the URL",
    "Bad scheme",
    "SSL certificate problem",
};

// Commands the walk leaves alone, and why.
const std::map<std::string, std::string> SKIPPED = {
    {"login", "waits minutes for the browser to finish the sign-in"},
    {"logout", "takes no argument, and would sign the walk's account out under the other calls"},
    {"agent_login", "runs an engine's own sign-in and waits for the user"},
    {"mcp_oauth_connect", "opens the browser and waits minutes for the redirect"},
    {"google_connect", "waits minutes for a browser to finish Google's consent"},
    {"gmail_enable", "waits minutes for a browser to finish Google's consent"},
    {"engines_install", "downloads an engine from its package registry"},
    {"install_system_git", "asks the system's package manager to install git"},
    {"dictation_relaunch", "restarts the program under the other calls"},
};

// Commands that change which organisation the session works in, so every later call of a
// workspace of the walk's organisation would be refused: they are walked last, one at a time.
const std::set<std::string> LAST = {"create_personal_organization", "switch_organization"};

// A text of `length` letters and digits in no order, which the database cannot compress below
// the size of an index row.
std::string incompressible(std::size_t length) {
    static constexpr std::string_view ALPHABET =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::mt19937 generator(53);
    std::uniform_int_distribution<std::size_t> pick(0, ALPHABET.size() - 1);
    std::string text;
    text.reserve(length);
    for (std::size_t i = 0; i < length; ++i) text.push_back(ALPHABET[pick(generator)]);
    return text;
}

const std::string LONG_TEXT = incompressible(20000);
const std::string NUL_TEXT = std::string("pro\0be", 6);
// Long enough for a loaded machine; a call that takes longer is reported.
constexpr std::chrono::seconds CALL_TIMEOUT{60};

const std::string UNKNOWN_ID = "0b7c3e8a-53f0-4c53-9a53-53d1e5e0c053";

// One connection to the program's socket, carrying one request after another.
class Connection {
public:
    explicit Connection(const fs::path& socket) : socket_(socket) {}

    // The answer line to `request`; throws when the program closes the connection or gives no
    // answer within the time.
    std::string request(const std::string& line, std::chrono::seconds timeout) {
        if (!fd_) connect();
        const std::string sent = line + "\n";
        for (std::size_t done = 0; done < sent.size();) {
            ssize_t written = ::send(fd_.get(), sent.data() + done, sent.size() - done, MSG_NOSIGNAL);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) fail("send: " + std::string(std::strerror(errno)));
            done += static_cast<std::size_t>(written);
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
                // Events go to subscribers only, so the next line is the answer.
                std::string answer = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return answer;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) fail("no answer in " + std::to_string(timeout.count()) + " s");
            pollfd ready{fd_.get(), POLLIN, 0};
            int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
            if (polled < 0 && errno == EINTR) continue;
            if (polled <= 0) continue;
            char chunk[65536];
            ssize_t got = ::recv(fd_.get(), chunk, sizeof chunk, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) fail(got == 0 ? "connection closed" : "recv: " + std::string(std::strerror(errno)));
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    void connect() {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_.c_str(), sizeof(address.sun_path) - 1);
        if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect: " + std::string(std::strerror(errno)));
        fd_ = std::move(fd);
    }
    // A connection left with a request unanswered is dropped, so the next request starts clean.
    [[noreturn]] void fail(const std::string& why) {
        fd_.reset();
        buffer_.clear();
        throw std::runtime_error(why);
    }

    fs::path socket_;
    UniqueFd fd_;
    std::string buffer_;
};

struct Finding {
    std::string command;
    std::string variant;
    Json args;
    std::string answer;
};

// The args as a short line: long texts are named by their length.
Json shortened(const Json& value) {
    if (value.is_string() && value.get_ref<const std::string&>().size() > 80)
        return "<" + std::to_string(value.get_ref<const std::string&>().size()) + " characters>";
    if (value.is_object()) {
        Json out = Json::object();
        for (const auto& [key, member] : value.items()) out[key] = shortened(member);
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& member : value) out.push_back(shortened(member));
        return out;
    }
    return value;
}

class Walk {
public:
    explicit Walk(std::map<std::string, Json> known) : known_(std::move(known)) {}

    // Calls one command with each bad argument in turn.
    void walk(Connection& connection, const std::string& command) {
        const Json base = discover(connection, command);
        for (const auto& [key, value] : base.items()) {
            for (const auto& [variant, bad] : bad_values(key, value)) {
                Json args = base;
                args[key] = bad;
                call(connection, command, variant + " `" + key + "`", args);
            }
        }
    }

    std::vector<Finding> findings() const {
        std::lock_guard lock(mutex_);
        return findings_;
    }
    int calls() const { return calls_; }
    // The commands whose arguments the walk could not make readable, with their last refusal.
    std::vector<std::string> unread() const {
        std::lock_guard lock(mutex_);
        return unread_;
    }

private:
    // Learns the command's required arguments from its own refusals, one key at a time: the
    // call without any, then with each key the last refusal named, with a value of the kind it
    // asked for. Each of these calls is a "missing key" call of the walk.
    Json discover(Connection& connection, const std::string& command) {
        static const std::regex INVALID_ARGS(R"(^invalid args `([^`]+)` for command `[^`]+`: (.*)$)");
        static const std::regex INVALID_VALUE(R"(^invalid (?:type|value): .*, expected (.*)$)");
        static const std::regex UNKNOWN_VARIANT(R"(^unknown variant `.*`, expected (.*)$)");
        Json args = Json::object();
        std::string unread;
        for (int round = 0; round < 24; ++round) {
            auto answer = call(connection, command, round == 0 ? "no arguments" : "missing key", args);
            if (!answer || answer->ok) break;
            const std::string error = answer->value.is_string() ? answer->value.get<std::string>() : "";
            std::smatch match;
            if (!std::regex_match(error, match, INVALID_ARGS)) break;
            // Until a value is found for it, the command reads no further than this argument.
            unread = command + ": " + error;
            const std::string key = match[1];
            const std::string reason = match[2];
            std::optional<Json> next;
            if (reason.ends_with("missing required key " + key)) {
                if (args.contains(key)) break;
                next = first_value(key);
            } else if (std::regex_match(reason, match, INVALID_VALUE) ||
                       std::regex_match(reason, match, UNKNOWN_VARIANT)) {
                next = test::value_of_expected_kind(match[1], Json(UNKNOWN_ID));
            } else if (reason.starts_with("missing field `") && args.contains(key) && args[key].is_object()) {
                const std::string field = reason.substr(15, reason.find('`', 15) - 15);
                Json inner = args[key];
                inner[field] = "probe";
                next = inner;
            }
            if (!next || (args.contains(key) && args[key] == *next)) break;
            args[key] = *next;
            unread.clear();
        }
        if (!unread.empty()) {
            std::lock_guard lock(mutex_);
            unread_.push_back(unread);
        }
        // A list that is given empty reaches no statement; one text in it does, if the command
        // takes texts there.
        for (auto& [key, value] : args.items()) {
            if (!value.is_array() || !value.empty()) continue;
            Json with_one = args;
            with_one[key] = Json::array({"probe"});
            auto answer = call(connection, command, "one text in `" + key + "`", with_one);
            const bool refused = answer && !answer->ok && answer->value.is_string() &&
                                 answer->value.get<std::string>().starts_with("invalid args `" + key + "`");
            if (answer && !refused) value = with_one[key];
        }
        return args;
    }

    Json first_value(const std::string& key) const {
        if (auto it = known_.find(key); it != known_.end()) return it->second;
        if (key == "id" || key.ends_with("Id")) return UNKNOWN_ID;
        return "probe";
    }

    std::vector<std::pair<std::string, Json>> bad_values(const std::string& key, const Json& value) const {
        std::vector<std::pair<std::string, Json>> bad;
        if (value.is_string()) {
            bad.emplace_back("wrong type", 53);
            bad.emplace_back("unknown id", UNKNOWN_ID);
            bad.emplace_back("unknown name", "no-such-" + key);
            bad.emplace_back("NUL in", NUL_TEXT);
            bad.emplace_back("too long", LONG_TEXT);
        } else if (value.is_object()) {
            bad.emplace_back("wrong type", "probe");
            for (const auto& [field, member] : value.items()) {
                if (!member.is_string()) continue;
                Json with_nul = value;
                with_nul[field] = NUL_TEXT;
                bad.emplace_back("NUL in a field of", with_nul);
                Json too_long = value;
                too_long[field] = LONG_TEXT;
                bad.emplace_back("too long a field of", too_long);
            }
        } else if (value.is_array()) {
            bad.emplace_back("wrong type", "probe");
            bad.emplace_back("NUL in an element of", Json::array({NUL_TEXT}));
            bad.emplace_back("too long an element of", Json::array({LONG_TEXT}));
        } else {
            bad.emplace_back("wrong type", "probe");
        }
        return bad;
    }

    std::optional<test::IpcAnswer> call(Connection& connection, const std::string& command,
                                        const std::string& variant, const Json& args) {
        ++calls_;
        std::string line;
        try {
            line =
                connection.request(Json({{"id", 53}, {"cmd", command}, {"args", args}}).dump(), CALL_TIMEOUT);
        } catch (const std::exception& e) {
            line = std::string("<") + e.what() + ">";
        }
        Json answer = Json::parse(line, nullptr, false);
        if (!answer.is_object()) {
            record({command, variant, args, "no answer: " + line});
            return std::nullopt;
        }
        const bool ok = answer.value("ok", false);
        const Json& value = ok ? answer["value"] : answer["error"];
        const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
        for (std::string_view foreign : FOREIGN_TEXTS) {
            if (text.find(foreign) != std::string::npos) {
                record({command, variant, args, text.substr(0, 400)});
                break;
            }
        }
        return test::IpcAnswer{ok, value};
    }

    void record(Finding finding) {
        std::lock_guard lock(mutex_);
        findings_.push_back(std::move(finding));
    }

    const std::map<std::string, Json> known_;
    mutable std::mutex mutex_;
    std::vector<Finding> findings_;
    std::vector<std::string> unread_;
    std::atomic<int> calls_{0};
};

TEST(CommandWalk, NoBadArgumentOfAnyCommandIsAnsweredInTheDatabasesGitsOrCurlsWords) {
    const std::string url = test::fresh_database_url("command_walk");
    db::Pool pool = db::connect(url);
    const fs::path root = test::temp_dir("walk") / "ws";
    fs::create_directories(root);
    const auto scalar = [&](const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("");
    };
    const std::string organization = workspace::ensure_organization(pool, "org_walk", "Walk").id;
    const std::string workspace_id =
        scalar("insert into workspaces (organization_id, name, root_path) values ($1, 'W', $2) returning id",
               {db::param(organization), db::param(root.string())});
    identity::get_or_create_identity(pool, "Walker", "walker@example.com");

    const std::string space = uuid::random_v4();
    test::FakeIdentity identity;
    test::FakeCloud cloud;
    identity.set_exchange_org("org_walk");
    cloud.set_orgs({"org_walk"});
    cloud.set_org_name("Walk");
    cloud.set_spaces(Json::array({{{"project_id", space}, {"kind", "general"}, {"name", "General"}}}));
    // Each home project gets a channel of its own, as the cloud gives it.
    std::mutex channels_mutex;
    std::map<std::string, std::string> cloud_channels;
    cloud.http().on("POST", "/channels/project", [&](const test::RecordedRequest& request) {
        const std::string uid = Json::parse(request.body)["projectUid"];
        std::string channel_id;
        {
            std::lock_guard lock(channels_mutex);
            auto [it, added] = cloud_channels.try_emplace(uid, uuid::random_v4());
            channel_id = it->second;
        }
        return test::FakeResponse::json(200, Json({{"id", channel_id},
                                                   {"projectUid", uid},
                                                   {"title", "Walk"},
                                                   {"spaceProjectId", space},
                                                   {"seq", 0},
                                                   {"unread", 0}})
                                                 .dump());
    });
    test::Program program(
        test::shell_options(identity, cloud, {{"DATABASE_URL", url}, {"PELKO_SESSION_STORE", "file"}}));
    ASSERT_TRUE(program.wait_ready()) << program.err();
    const test::IpcAnswer login = test::sign_in(program, identity);
    ASSERT_TRUE(login.ok) << login.value.dump() << program.err();

    Connection setup(program.socket_path());
    const Json home =
        Json::parse(setup.request(Json({{"id", 1},
                                        {"cmd", "create_home_project"},
                                        {"args", {{"workspaceId", workspace_id}, {"name", "Walk"}}}})
                                      .dump(),
                                  CALL_TIMEOUT));
    ASSERT_TRUE(home.value("ok", false)) << home.dump() << program.err();
    const std::string home_id = home["value"]["id"];
    const std::string channel =
        scalar("insert into channels (home_project_id) values ($1) returning id", {db::param(home_id)});
    const std::string thread = "walk-thread";
    pool.acquire()->exec("insert into agent_threads (id, project_id, title) values ($1, $2, 'Walk')",
                         {db::param(thread), db::param(space)});

    // The ids of what exists, for the arguments that name it, so a call gets past them to the
    // argument the walk made bad.
    Walk walk({{"workspaceId", workspace_id},
               {"projectId", space},
               {"wikiProjectId", space},
               {"homeProjectId", home_id},
               {"channelId", channel},
               {"threadId", thread},
               {"organizationId", organization}});

    std::vector<std::string> commands;
    const auto registry = lib::build_registry();
    for (const auto* entry : registry->entries()) {
        if (!SKIPPED.contains(entry->name) && !LAST.contains(entry->name)) commands.push_back(entry->name);
    }
    std::sort(commands.begin(), commands.end());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> walkers;
    for (int i = 0; i < 8; ++i) {
        walkers.emplace_back([&] {
            Connection connection(program.socket_path());
            for (std::size_t index = next++; index < commands.size(); index = next++)
                walk.walk(connection, commands[index]);
        });
    }
    for (auto& walker : walkers) walker.join();
    Connection last(program.socket_path());
    for (const std::string& command : LAST) walk.walk(last, command);

    std::map<std::string, std::vector<Finding>> by_command;
    for (Finding& finding : walk.findings()) by_command[finding.command].push_back(std::move(finding));
    std::string report;
    for (const auto& [command, findings] : by_command) {
        report += command + ":\n";
        for (const Finding& finding : findings)
            report += "  " + finding.variant + " " + shortened(finding.args).dump() + "\n    -> " +
                      finding.answer + "\n";
    }
    EXPECT_TRUE(by_command.empty()) << by_command.size() << " of " << commands.size() << " commands, "
                                    << walk.calls() << " calls:\n"
                                    << report;
    // A command whose arguments the walk could not make was never called with a bad one past them.
    std::string unread;
    for (const std::string& line : walk.unread()) unread += line + "\n";
    EXPECT_TRUE(unread.empty()) << "arguments the walk could not make:\n" << unread;
    EXPECT_TRUE(program.running()) << program.err();
}

}  // namespace
}  // namespace pelko
