#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"

// Managed, checksum-verified installs of the pinned engine versions under the app data folder.
//
// Layout: <app data>/engines/<name>/<version>/<name> is the executable; an install stages in the
// version folder's path with its extension replaced by "partial" (engines/codex/0.144.partial)
// and activates with one rename, so a version folder never holds a half-written executable.
//
// A download counts only when its SHA-256 equals the digest pinned in the program for the
// engine, its version and this machine's platform, and the vendor's published digest agrees;
// without a pin nothing is fetched and the user's own binary stays the one in use. The three
// release hosts and the pins can be overridden only while the configuration gate is open
// (tests reach a fake release server that way): PELKO_CLAUDE_RELEASES_URL (the Claude Code
// release location, its path ending in "/claude-code-releases"), PELKO_GITHUB_API_URL and
// PELKO_GITHUB_DOWNLOAD_URL (the two GitHub hosts), PELKO_CLAUDE_SHA256 (the executable's
// digest) and PELKO_CODEX_SHA256 (the release archive's digest).
namespace pelko::engines {

enum class Engine { ClaudeCode, Codex };

inline constexpr Engine ENGINES[] = {Engine::ClaudeCode, Engine::Codex};

// The engine of a folder and binary name ("claude", "codex"); none for any other.
std::optional<Engine> engine_named(std::string_view name);
// The engine of a front-end kind ("claudeCode", "codex"); none for any other.
std::optional<Engine> engine_of_kind(std::string_view kind);

// The folder and binary name: "claude" or "codex".
std::string_view name(Engine engine);
// The front end's kind: "claudeCode" or "codex".
std::string_view kind(Engine engine);
// "Claude Code" or "Codex".
std::string_view label(Engine engine);
// The version this program installs: "2.1.224" or "0.144.1".
std::string_view pinned_version(Engine engine);

// This machine's Claude Code platform key ("linux-x64", "linux-arm64").
std::string_view claude_platform();
// This machine's Codex target ("x86_64-unknown-linux-musl", "aarch64-unknown-linux-musl").
std::string_view codex_target();
// "codex-" + the target + ".tar.gz".
std::string codex_asset();
// "rust-v" + the pinned Codex version.
std::string codex_tag();

// <app data>/engines/<name>/<version>. Throws Error when there is no app data folder.
std::filesystem::path version_dir(Engine engine, std::string_view version);

// The managed executable of the engine's pinned version when it is a regular file; none
// otherwise, and always none while PELKO_MANAGED_ENGINES is "0".
std::optional<std::filesystem::path> managed_binary(Engine engine);

// Where the pinned version's download lives: the Claude Code executable for this platform,
// or the Codex release archive.
std::string download_url(Engine engine);

// The pinned version folder as text, whether or not it exists; empty without an app data
// folder.
std::string version_dir_display(Engine engine);

// Version order: the texts split at every "." and "-", each piece read as an unsigned number
// (0 when it is not one), the lists compared element by element (a prefix is lower); equal
// lists fall back to the texts' bytes. 1.10.0 > 1.9.9; 1.2 < 1.2.0; 1.2.0-beta > 1.2.0;
// 1.02 < 1.2.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// Keeps the two highest version folders of the engine (by compare_versions, pinned or not)
// and removes the others; files, staging folders and entries that cannot be read are never
// touched. Never fails.
void gc_versions(Engine engine);

// Throws Error "sha256 mismatch: expected {expected}, got {actual}" unless the bytes' digest
// equals `expected` once that is trimmed of white space, ignoring letter case.
void verify_sha256(std::string_view bytes, std::string_view expected);

// Writes the first regular file of a gzip-compressed tar archive, whatever its name, to
// `destination` (created or truncated). Throws Error "archive contains no regular file"
// when it has none, or with the reason a read or write failed.
void extract_single_binary(std::string_view bytes, const std::filesystem::path& destination);

// What keeps a stalled or hostile release host from holding the install lock: the release
// requests have no time-out of their own, but a connection must be made within
// `connect_timeout`, a transfer that receives fewer than `stall_bytes_per_second` for the whole
// of `stall_period` is ended, and no answer may be longer than `max_bytes`.
struct HttpLimits {
    std::chrono::milliseconds connect_timeout{15000};
    std::chrono::seconds stall_period{60};
    std::size_t stall_bytes_per_second = 1024;
    std::size_t max_bytes = std::size_t{1} << 30;
};

// Redirects followed per request before it fails.
inline constexpr int MAX_REDIRECTS = 5;

// The HTTP client of one install: user agent "tavlin-desktop/<version>", no credentials, no
// request time-out (the limits above instead). Only https addresses are fetched, and, while
// the configuration gate is open, plain http on the loopback interface; a redirect is
// followed only to such an address, at most MAX_REDIRECTS times.
class ReleaseClient {
public:
    explicit ReleaseClient(const HttpLimits& limits);

    // The whole body of a GET answered with a 2xx status. Throws Error: the client's transport
    // error, the status ("HTTP status client error (404 Not Found) for url (…)"), a refused
    // address, too many redirects or an answer longer than the limit.
    std::string get(const std::string& url, const std::vector<http_client::Header>& headers = {}) const;

private:
    HttpLimits limits_;
    std::shared_ptr<http_client::Client> client_;
};

ReleaseClient http(const HttpLimits& limits = {});

// Held by ensure_one from its first check to its result, so installs never overlap.
extern std::mutex INSTALL_LOCK;

// The managed executable of the engine's pinned version, downloaded, verified and put in
// place first when missing; one install at a time in the whole process. Throws Error;
// a failed install leaves any earlier version as it was.
std::filesystem::path ensure_one(Engine engine);
// The same with other limits on the release requests.
std::filesystem::path ensure_one(Engine engine, const HttpLimits& limits);

}  // namespace pelko::engines
