#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http.hpp"

// A git host on loopback for the sync's tests: bare repositories served over real smart HTTP by
// `git http-backend`, run as CGI for each request behind a fake server (the fake cloud's, or a
// server of its own with TLS), with a Basic-auth check, hooks, a redirect mode and counters.
namespace pelko::test {

class GitHost {
public:
    // Serves "{prefix}{name}/…" of `http` ("/git/{project id}/info/refs", or with the prefix
    // "/gh/" "/gh/owner/name.git/…") for the bare repositories created here. The routes are added
    // to the server's, so they win over routes added before.
    explicit GitHost(FakeHttp& http, std::string prefix = "/git/");
    ~GitHost();
    GitHost(const GitHost&) = delete;
    GitHost& operator=(const GitHost&) = delete;

    // Creates the bare repository `name` (pushes allowed) and gives its folder.
    std::filesystem::path create_repo(const std::string& name);
    std::filesystem::path repo_path(const std::string& name) const;
    // Serves the repository `name` under `alias` too: two machines whose projects have different
    // ids share one remote.
    void alias_repo(const std::string& alias, const std::string& name);
    // While on, a reference listing for a repository not held yet creates it first (bare,
    // pushes allowed): every name the client asks for is served, as the cloud serves each of
    // its projects.
    void create_on_demand(bool on);

    // The repository's URL on the server.
    std::string url(const std::string& name) const;

    // Every request must carry this Basic pair, else it is answered 401 with
    // "WWW-Authenticate: Basic"; until a pair is set every request is served. A test may rotate
    // the pair at any time.
    void require_credentials(const std::string& user, const std::string& password);

    // Installs the executable shell script `script` as the hook `hook` ("pre-receive",
    // "update") of the repository.
    void set_hook(const std::string& name, const std::string& hook, const std::string& script);

    // While set, every request is answered "302 Found" to the same target below `base` instead
    // of being served.
    void redirect_to(std::optional<std::string> base);

    // What reached the host: every request; those answered 401; the reference listings sent
    // without credentials (libgit2 starts every connection with one, so they count attempts);
    // and the Basic pairs ("user:password") presented, in order of arrival.
    std::size_t requests() const;
    std::size_t refused() const;
    std::size_t anonymous_listings() const;
    std::vector<std::string> presented() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::string base_url_;
};

// A certificate authority made for one test with the openssl command line, and a server
// certificate it signed for 127.0.0.1.
struct TestCa {
    std::filesystem::path ca_certificate;
    TlsFiles server;
};
TestCa make_test_ca(const std::filesystem::path& folder);

}  // namespace pelko::test
