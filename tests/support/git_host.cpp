/*
 * Serves bare repositories from a temporary folder over HTTP by running git http-backend as a CGI
 * program for each request that is let through. The constructor registers handlers on the fake
 * server, and these pass requests to a shared State, which counts them and, under its mutex, may
 * create a repository, redirect or refuse. The backend runs outside that lock, and its output is
 * parsed back into a fake response. Settings can change while the server is running and apply to
 * later requests. Apart from this, make_test_ca makes a short-lived authority and a server
 * certificate with the openssl program.
 */
#include "support/git_host.hpp"

#include <openssl/evp.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/process.hpp"
#include "support/pg.hpp"

namespace pelko::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* HTTP_BACKEND = "/usr/lib/git-core/git-http-backend";

std::string base64(const std::string& bytes) {
    // Four characters for every started group of three bytes: 4 bytes give 8. EVP_EncodeBlock also
    // writes a NUL after them, which falls on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::string unbase64(const std::string& text) {
    std::string out(3 * (text.size() / 4) + 3, '\0');
    int written =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // Malformed text gives an empty string, so what a client presented still gets its entry in the
    // list.
    if (written < 0) return {};
    out.resize(static_cast<std::size_t>(written));
    // The decoder counts the padding as zero bytes.
    std::size_t padding = 0;
    // "YTo=" decodes to 3 bytes, and its one "=" takes off the last, leaving "a:". The minimum
    // below keeps the size from wrapping when there are more "=" than bytes.
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++padding;
    out.resize(out.size() - std::min(padding, out.size()));
    return out;
}

// Waits up to 60 seconds and throws on failure, with both outputs in the message, so that no later
// step works on a half-made repository or certificate.
void run_or_throw(const std::vector<std::string>& argv, const fs::path& cwd) {
    process::Spec spec;
    spec.argv = argv;
    spec.cwd = cwd;
    process::Result result = process::run(spec, std::chrono::seconds(60));
    if (!result.succeeded()) {
        throw std::runtime_error("git host: " + argv.front() + " failed: " + result.err + result.out);
    }
}

// The CGI answer: "Status:" and other header lines, an empty line, the body.
FakeResponse parse_cgi(const std::string& output) {
    FakeResponse response;
    response.content_type = "text/plain";
    // The separator is looked for with CRLF line ends first, then with bare newlines; the body
    // starts 4 or 2 bytes further on.
    std::size_t end = output.find("\r\n\r\n");
    std::size_t body_at = end == std::string::npos ? std::string::npos : end + 4;
    if (end == std::string::npos) {
        end = output.find("\n\n");
        body_at = end == std::string::npos ? std::string::npos : end + 2;
    }
    if (end == std::string::npos) {
        // An output without the empty line, such as that of a backend that ended at once, becomes
        // a 502, so the client sees a failed gateway and not an empty success.
        response.status = 502;
        response.body = "git http-backend answered no headers";
        return response;
    }
    std::string head = output.substr(0, end);
    response.body = output.substr(body_at);
    std::size_t at = 0;
    while (at < head.size()) {
        std::size_t line_end = head.find('\n', at);
        if (line_end == std::string::npos) line_end = head.size();
        std::string line = head.substr(at, line_end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // For a last line without a newline this goes past the end of `head`, which ends the loop.
        at = line_end + 1;
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (name == "Status") {
            // Takes the number from a value such as "404 Not Found". Without a Status line the
            // response keeps its default status.
            response.status = std::stoi(value.substr(0, 3));
        } else if (name == "Content-Type") {
            response.content_type = value;
        } else {
            response.headers.emplace_back(name, value);
        }
    }
    return response;
}

}  // namespace

// The handlers own this together with GitHost, so it outlives a GitHost destroyed before the
// server. `root` and `prefix` are set before the handlers are registered and are then read without
// the lock; every other field is used under `mutex`.
struct GitHost::State {
    fs::path root;
    std::string prefix;
    mutable std::mutex mutex;
    bool on_demand = false;
    std::optional<std::string> expected_authorization;
    std::optional<std::string> redirect_base;
    std::size_t requests = 0;
    std::size_t refused = 0;
    std::size_t anonymous_listings = 0;
    std::vector<std::string> presented;

    // Takes no lock itself: create_repo and serve call it with `mutex` held, and locking again
    // would block for good.
    fs::path create(const std::string& name) const {
        fs::path path = root / name;
        fs::create_directories(path);
        // The branch is named here so that the init.defaultBranch of the machine's git
        // configuration has no say in it.
        run_or_throw({"/usr/bin/git", "init", "--bare", "--quiet", "--initial-branch=master", path.string()},
                     root);
        // Allows pushes explicitly; by default git http-backend accepts them only with a
        // REMOTE_USER.
        run_or_throw({"/usr/bin/git", "config", "http.receivepack", "true"}, path);
        return path;
    }

    // The repository named by a reference listing, made when asked for and not held yet.
    void create_if_asked(const RecordedRequest& request) {
        static constexpr std::string_view LISTING = "/info/refs";
        if (!on_demand || !request.path.ends_with(LISTING)) return;
        // With the prefix "/git/", the path "/git/a.git/info/refs" gives "a.git": 20 characters
        // less 5 and 10.
        const std::string name =
            request.path.substr(prefix.size(), request.path.size() - prefix.size() - LISTING.size());
        // Only a plain name passes, so the new folder is a direct child of `root`; ".." is caught
        // by its leading dot.
        if (name.empty() || name.find('/') != std::string::npos || name.starts_with('.')) return;
        // The caller's lock covers both the check and the creation, so two listings at the same
        // time make the repository once.
        if (!fs::exists(root / name)) create(name);
    }

    FakeResponse serve(const RecordedRequest& request) {
        std::optional<std::string> authorization = request.header("authorization");
        {
            std::lock_guard guard(mutex);
            // Comes before the redirect and the credentials, so a listing that is then turned away
            // has made the repository all the same.
            create_if_asked(request);
            ++requests;
            // Kept before the check, as "user:password", so wrong credentials are recorded as well
            // as right ones.
            if (authorization && authorization->starts_with("Basic ")) {
                presented.push_back(unbase64(authorization->substr(6)));
            }
            if (!authorization && request.path.ends_with("/info/refs")) ++anonymous_listings;
            // Decided before the credentials, so a redirected request is never counted as refused.
            // The target starts with a slash, so the base needs none at its end.
            if (redirect_base) {
                FakeResponse moved;
                moved.status = 302;
                moved.content_type = "text/plain";
                moved.headers.emplace_back("Location", *redirect_base + request.target);
                return moved;
            }
            // A missing header differs from the expected value too. A git client commonly tries
            // without credentials first and sends them after the 401, so even a successful fetch
            // can add to `refused`.
            if (expected_authorization && authorization != expected_authorization) {
                ++refused;
                FakeResponse refusal;
                refusal.status = 401;
                refusal.content_type = "text/plain";
                refusal.body = "authentication required";
                refusal.headers.emplace_back("WWW-Authenticate", "Basic realm=\"git host\"");
                return refusal;
            }
        }
        // The lock is released by now, so a long push holds up neither other requests nor a test
        // that reads the counters.
        return run_backend(request);
    }

    // Passes the request the CGI way, the headers as environment variables and the body on
    // standard input, and gives back the parsed standard output.
    FakeResponse run_backend(const RecordedRequest& request) const {
        process::Spec spec;
        spec.argv = {HTTP_BACKEND};
        spec.stdin_stream = process::Stream::Pipe;
        spec.stdout_stream = process::Stream::Pipe;
        spec.stderr_stream = process::Stream::Null;
        // PATH_INFO puts back the slash that goes with the prefix, so the prefix has to end in
        // one: "/git/a.git/info/refs" becomes "/a.git/info/refs". GIT_HTTP_EXPORT_ALL serves
        // repositories that hold no git-daemon-export-ok file.
        spec.set_env = {
            {"GIT_PROJECT_ROOT", root.string()},
            {"GIT_HTTP_EXPORT_ALL", "1"},
            {"GIT_CONFIG_NOSYSTEM", "1"},
            {"REQUEST_METHOD", request.method},
            {"PATH_INFO", "/" + request.path.substr(prefix.size())},
            {"QUERY_STRING", request.query},
            {"CONTENT_TYPE", request.header("content-type").value_or("")},
            {"CONTENT_LENGTH", std::to_string(request.body.size())},
            {"REMOTE_ADDR", "127.0.0.1"},
            {"REMOTE_USER", "tester"},
        };
        // Carries the protocol version the client asks for; without it git answers in the oldest
        // one.
        if (auto protocol = request.header("git-protocol"))
            spec.set_env.emplace_back("GIT_PROTOCOL", *protocol);
        if (auto encoding = request.header("content-encoding")) {
            // Git compresses larger request bodies with gzip, and the backend unpacks them only
            // when this variable says so.
            spec.set_env.emplace_back("HTTP_CONTENT_ENCODING", *encoding);
        }
        process::Child child = process::Child::spawn(spec);
        // The body is written beside the read of the answer: a large push would otherwise fill
        // both pipes and stall the two processes against each other.
        std::thread writer([&child, &body = request.body] {
            // A backend that ends before reading everything must not take the test down with
            // SIGPIPE; the write then just fails.
            sigset_t pipe_signal;
            // A signal mask belongs to one thread, so blocking it here leaves the rest of the test
            // program as it was.
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            std::size_t written = 0;
            // A pipe may take only part of the data, so this goes on from what was written; an
            // error other than an interruption ends it.
            while (written < body.size()) {
                ssize_t put = ::write(child.stdin_pipe().get(), body.data() + written, body.size() - written);
                if (put < 0 && errno == EINTR) continue;
                if (put <= 0) break;
                written += static_cast<std::size_t>(put);
            }
            // Reached after a failed write as well. A backend that reads to the end of its input
            // would otherwise keep waiting, and the read loop below with it.
            child.stdin_pipe().reset();
        });
        std::string output;
        char buffer[65536];
        while (true) {
            ssize_t got = ::read(child.stdout_pipe().get(), buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            output.append(buffer, static_cast<std::size_t>(got));
        }
        // The writer uses `child` and the request's body by reference, so it has to end before
        // either goes away.
        writer.join();
        // The exit status is not looked at; parse_cgi judges by the output alone.
        child.wait();
        return parse_cgi(output);
    }
};

GitHost::GitHost(FakeHttp& http, std::string prefix)
    : state_(std::make_shared<State>()), base_url_(http.base_url()) {
    // Both fields are filled in before the handlers are registered, because requests can arrive
    // from then on.
    state_->root = temp_dir("git-host");
    state_->prefix = std::move(prefix);
    auto handler = [state = state_](const RecordedRequest& request) { return state->serve(request); };
    http.on("GET", state_->prefix + "*", handler);
    http.on("POST", state_->prefix + "*", handler);
}

GitHost::~GitHost() = default;

fs::path GitHost::create_repo(const std::string& name) {
    std::lock_guard guard(state_->mutex);
    return state_->create(name);
}

void GitHost::create_on_demand(bool on) {
    std::lock_guard guard(state_->mutex);
    state_->on_demand = on;
}

fs::path GitHost::repo_path(const std::string& name) const { return state_->root / name; }

// The alias is a symbolic link, so both names serve one repository and a push through one shows
// through the other.
void GitHost::alias_repo(const std::string& alias, const std::string& name) {
    fs::create_directory_symlink(repo_path(name), repo_path(alias));
}

std::string GitHost::url(const std::string& name) const { return base_url_ + state_->prefix + name; }

void GitHost::require_credentials(const std::string& user, const std::string& password) {
    std::lock_guard guard(state_->mutex);
    // Compared with the whole header value: user "a" and password "b" must arrive as "Basic YTpi".
    // A later call replaces the earlier pair.
    state_->expected_authorization = "Basic " + base64(user + ":" + password);
}

void GitHost::set_hook(const std::string& name, const std::string& hook, const std::string& script) {
    fs::path path = repo_path(name) / "hooks" / hook;
    fs::create_directories(path.parent_path());
    {
        // The block closes the stream before the file becomes executable; Linux refuses to run a
        // file that is still open for writing.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << script;
    }
    // Git ignores a hook without execute permission.
    fs::permissions(path, fs::perms::owner_all);
}

// Applies to every request under the prefix from the next one on; nullopt ends it.
void GitHost::redirect_to(std::optional<std::string> base) {
    std::lock_guard guard(state_->mutex);
    state_->redirect_base = std::move(base);
}

// Includes the requests that were redirected or refused, not just those the backend answered.
std::size_t GitHost::requests() const {
    std::lock_guard guard(state_->mutex);
    return state_->requests;
}

std::size_t GitHost::refused() const {
    std::lock_guard guard(state_->mutex);
    return state_->refused;
}

std::size_t GitHost::anonymous_listings() const {
    std::lock_guard guard(state_->mutex);
    return state_->anonymous_listings;
}

std::vector<std::string> GitHost::presented() const {
    std::lock_guard guard(state_->mutex);
    return state_->presented;
}

// The steps depend on each other: the authority's key and certificate, then the server's key and
// request, then the extensions, then the signature that uses them all. Both certificates are valid
// for two days, and a failing step throws.
TestCa make_test_ca(const fs::path& folder) {
    fs::create_directories(folder);
    const std::string openssl = "/usr/bin/openssl";
    run_or_throw({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
                  "ca.pem", "-days", "2", "-subj", "/CN=Tavlin test CA", "-addext",
                  "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                 folder);
    run_or_throw({openssl, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out",
                  "server.csr", "-subj", "/CN=127.0.0.1"},
                 folder);
    {
        // openssl x509 does not take extensions over from a request by default, so they come from
        // this file. The block closes it before openssl reads it.
        std::ofstream extensions(folder / "server.ext");
        // mbedTLS matches the host against DNS names and the common name only, so the address is
        // named both ways.
        extensions << "subjectAltName=DNS:127.0.0.1,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                      "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n";
    }
    run_or_throw({openssl, "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                  "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"},
                 folder);
    // Only paths are returned, so the folder has to stay in place for as long as they are used.
    return TestCa{folder / "ca.pem", TlsFiles{folder / "server.pem", folder / "server.key"}};
}

}  // namespace pelko::test
