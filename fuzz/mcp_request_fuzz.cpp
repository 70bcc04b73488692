#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>

#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_input.hpp"
#include "fuzz_program.hpp"

// The tool server's requests end to end: each input is the body of a POST /mcp, with a session's
// bearer token and session id, to the real program's loopback tool server; then a ping in the same
// session must be answered 200 and the program must still run. The token is the one the program
// hands an engine: the program is given a home project and starts a thread whose engine is this
// very binary, which, started so, writes the tool-server entry it was handed where the fuzzer reads
// it and keeps its session open until the program closes its input.

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* TARGET = "mcp_request_fuzz";
constexpr const char* ENGINE_OUT = "PELKO_FUZZ_ENGINE_OUT";

// This binary started by the program as its engine.
[[noreturn]] void run_as_engine(int argc, char** argv, const char* out) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) != "--mcp-config") continue;
        std::ifstream config(argv[i + 1], std::ios::binary);
        std::stringstream text;
        text << config.rdbuf();
        const std::string hidden = std::string(out) + ".part";
        std::ofstream(hidden, std::ios::binary) << text.str();
        std::rename(hidden.c_str(), out);
    }
    std::printf(
        "%s\n",
        R"({"type":"system","subtype":"init","session_id":"sess-fuzz","claude_code_version":"2.1.224"})");
    std::fflush(stdout);
    // The session, and its token with it, lasts while the program keeps this input open.
    char buffer[4096];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
    std::_Exit(0);
}

std::string first_line(const fs::path& file, int number) {
    std::ifstream in(file);
    std::string line;
    for (int i = 0; i < number && std::getline(in, line); ++i) {
    }
    return line;
}

// The program's own database, reached as the program reaches it: the port its server wrote into
// the cluster's lock file and the password kept beside the cluster.
PGconn* connect_database(pelko::fuzz::Program& program) {
    for (int attempt = 0; attempt < 600; ++attempt) {
        const std::string port = first_line(program.app_data() / "pgdata" / "postmaster.pid", 4);
        const std::string password = first_line(program.app_data() / "pg-password", 1);
        if (!port.empty() && !password.empty()) {
            const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
            const char* values[] = {"127.0.0.1",      port.c_str(), "postgres",
                                    password.c_str(), "pelko",      nullptr};
            PGconn* connection = PQconnectdbParams(keys, values, 0);
            if (PQstatus(connection) == CONNECTION_OK) return connection;
            PQfinish(connection);
        }
        if (!program.alive()) program.fail("the program ended before its database answered");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    program.fail("the program's database never answered");
}

std::string scalar(pelko::fuzz::Program& program, PGconn* connection, const char* sql,
                   const std::vector<std::string>& params = {}) {
    std::vector<const char*> values;
    for (const std::string& param : params) values.push_back(param.c_str());
    PGresult* result = PQexecParams(connection, sql, static_cast<int>(values.size()), nullptr, values.data(),
                                    nullptr, nullptr, 0);
    const ExecStatusType status = PQresultStatus(result);
    std::string value;
    if (status == PGRES_TUPLES_OK && PQntuples(result) > 0) value = PQgetvalue(result, 0, 0);
    const std::string error = PQresultErrorMessage(result);
    PQclear(result);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
        program.fail(std::string(sql) + ": " + error);
    return value;
}

// A workspace with a shared project and a home project anchored there; the home project's id.
std::string seed_home_project(pelko::fuzz::Program& program) {
    const fs::path root = program.home() / "ws";
    fs::create_directories(root / "shared");
    PGconn* db = connect_database(program);
    const std::string workspace =
        scalar(program, db, "insert into workspaces (name, root_path) values ('W', $1) returning id",
               {root.string()});
    const std::string storage =
        scalar(program, db,
               "insert into projects (workspace_id, name, slug) values ($1, 'Shared', 'shared') returning id",
               {workspace});
    const std::string channel = scalar(program, db, "select gen_random_uuid()");
    scalar(program, db, "insert into channel_cache (id, space_project_id) values ($1, $2)",
           {channel, storage});
    const std::string home =
        scalar(program, db,
               "insert into home_projects (workspace_id, name, project_uid, channel_id) values "
               "($1, 'Road Map', 'uid-1', $2) returning id",
               {workspace, channel});
    PQfinish(db);
    return home;
}

struct ToolServer {
    int port = 0;
    std::string token;
    std::string session;
};

// The head of the answer to a POST /mcp (none when none came in time), read no further.
std::optional<std::string> post(const ToolServer& server, const std::string& body, bool in_session,
                                std::chrono::milliseconds timeout) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(server.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) ::close(fd);
        return std::nullopt;
    }
    std::string request =
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) +
        "\r\nAuthorization: Bearer " + server.token +
        "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
    if (in_session)
        request += "Mcp-Session-Id: " + server.session + "\r\nMCP-Protocol-Version: 2025-11-25\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    std::string_view rest = request;
    while (!rest.empty()) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (answer.find("\r\n\r\n") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto end = answer.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    return answer.substr(0, end + 2);
}

int status_of(const std::string& head) {
    if (head.rfind("HTTP/1.1 ", 0) != 0 || head.size() < 12) return 0;
    return std::atoi(head.c_str() + 9);
}

std::string header_of(const std::string& head, std::string lower_name) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = lower.find("\r\n" + lower_name + ":");
    if (at == std::string::npos) return "";
    at += lower_name.size() + 3;
    while (at < head.size() && head[at] == ' ') ++at;
    return head.substr(at, head.find("\r\n", at) - at);
}

const std::string PING = R"({"jsonrpc":"2.0","id":"fuzz-probe","method":"ping"})";

ToolServer& tool_server() {
    static ToolServer* server = nullptr;
    if (server != nullptr) return *server;
    const fs::path self = fs::read_symlink("/proc/self/exe");
    char folder[] = "/tmp/pelko-fuzz-engine-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    const fs::path out = fs::path(folder) / "tool-server.json";
    // An engine gets no variable of the program's environment but those engines read: this
    // program runs as the engine through a launcher that names where it writes what it was handed.
    const fs::path launcher = fs::path(folder) / "engine";
    {
        std::ofstream script(launcher);
        script << "#!/bin/sh\n"
               << ENGINE_OUT << "='" << out.string() << "' exec '" << self.string() << "' \"$@\"\n";
    }
    fs::permissions(launcher, fs::perms::owner_all);
    pelko::fuzz::Program& program =
        pelko::fuzz::Program::start(TARGET, {{"PELKO_CLAUDE_BIN", launcher.string()}});
    const std::string home = seed_home_project(program);
    const Json start = {
        {"id", "start"},
        {"cmd", "agent_start_thread"},
        {"args",
         {{"homeProjectId", home}, {"message", "hi"}, {"images", Json::array()}, {"driver", "claudeCode"}}}};
    const std::optional<std::string> started = program.request(start.dump());
    if (!started || started->find("\"ok\":true") == std::string::npos)
        program.fail("the thread did not start: " + started.value_or("no answer"));
    for (int attempt = 0; attempt < 1200 && !fs::exists(out); ++attempt) {
        if (!program.alive()) program.fail("the program ended before it started its engine");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::ifstream file(out);
    const Json config = Json::parse(file, nullptr, false);
    fs::remove_all(folder);
    if (config.is_discarded() || !config.contains("mcpServers") || !config["mcpServers"].contains("tavlin"))
        program.fail("the engine was never handed the tool server");
    const Json& entry = config["mcpServers"]["tavlin"];
    const std::string url = entry.value("url", "");
    const std::string authorization =
        entry.contains("headers") ? entry["headers"].value("Authorization", "") : "";
    server = new ToolServer;
    server->port = std::atoi(url.c_str() + url.rfind(':') + 1);
    server->token = authorization.substr(authorization.find(' ') + 1);
    const Json initialize = {{"jsonrpc", "2.0"},
                             {"id", 1},
                             {"method", "initialize"},
                             {"params",
                              {{"protocolVersion", "2025-11-25"},
                               {"capabilities", Json::object()},
                               {"clientInfo", {{"name", "fuzz"}, {"version", "0"}}}}}};
    const std::optional<std::string> opened =
        post(*server, initialize.dump(), false, std::chrono::seconds(60));
    if (!opened || status_of(*opened) != 200)
        program.fail("the tool server refused a session: " + opened.value_or(""));
    server->session = header_of(*opened, "mcp-session-id");
    post(*server, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", true,
         std::chrono::seconds(60));
    return *server;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    if (const char* out = std::getenv(ENGINE_OUT)) run_as_engine(*argc, *argv, out);
    tool_server();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pelko::fuzz::Program& program = pelko::fuzz::Program::start(TARGET);
    const ToolServer& server = tool_server();
    // A body the server parks (a tool call that waits for the user) is given up on; what must hold
    // is that the next request is served.
    const std::optional<std::string> head =
        post(server, std::string(pelko::fuzz::text(data, size)), true, std::chrono::seconds(5));
    if (head && status_of(*head) == 0) program.fail("an answer that is no HTTP: " + head->substr(0, 300));
    const std::optional<std::string> probe = post(server, PING, true, std::chrono::seconds(15));
    if (!probe) {
        if (!program.alive()) program.fail("the program ended");
        program.fail("the ping sent after the input was never answered");
    }
    if (status_of(*probe) != 200) program.fail("the ping was refused: " + probe->substr(0, 300));
    if (!program.alive()) program.fail("the program ended");
    return 0;
}
