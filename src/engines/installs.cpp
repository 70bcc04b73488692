/*
 * Downloads one fixed version of an engine, checks it against a pinned digest and puts it in a
 * version folder under the app's data folder. ensure_one is the way in: under INSTALL_LOCK it
 * returns the copy already there or runs install, which fetches into a staging folder through
 * ReleaseClient, renames that folder into place and clears out old versions. managed_binary looks
 * for the result without taking the lock, so a version folder must appear only when it is
 * complete. Digest, version and platform have to agree before an executable is fetched at all.
 */
#include "engines/installs.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "build_config.hpp"
#include "core/config.hpp"
#include "core/paths.hpp"
#include "net/outcome.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/percent.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"

namespace pelko::engines {

// One lock for both engines, held by ensure_one through the whole download. It is not recursive,
// so code called from install must not call ensure_one.
std::mutex INSTALL_LOCK;

namespace {

constexpr std::string_view TARGET = "pelko_lib::engines";

// Every file of a release (the manifest, the record, the executable, the archive) is read here
// whatever its status; any failure ends that engine's install with its reason, and the earlier
// version, or the user's own binary, stays in use until the next install.
constexpr http_client::RequestKind RELEASE_DOWNLOAD{"engine release download", "engine release"};

constexpr std::string_view BUILTIN_CLAUDE_RELEASES =
    "https://storage.googleapis.com/claude-code-dist-86c565f3-f756-42ad-8dfa-d59b1c096819/"
    "claude-code-releases";
constexpr std::string_view BUILTIN_GITHUB_API = "https://api.github.com";
constexpr std::string_view BUILTIN_GITHUB_DOWNLOAD = "https://github.com";

#if defined(__x86_64__)
constexpr std::string_view CLAUDE_PLATFORM = "linux-x64";
constexpr std::string_view CODEX_TARGET = "x86_64-unknown-linux-musl";
#elif defined(__aarch64__)
constexpr std::string_view CLAUDE_PLATFORM = "linux-arm64";
constexpr std::string_view CODEX_TARGET = "aarch64-unknown-linux-musl";
#else
// No vendor build exists for this machine, and no pin names these keys: installs are refused.
constexpr std::string_view CLAUDE_PLATFORM = "linux-unknown";
constexpr std::string_view CODEX_TARGET = "unknown-unknown-linux-musl";
#endif

// A digest the program trusts for one engine version on one platform: the Claude Code
// executable's, or the Codex release archive's.
struct Pin {
    Engine engine;
    // Has to equal pinned_version to the letter: raising the version there leaves the older pins
    // without effect.
    std::string_view version;
    // In the spelling of platform_of: CLAUDE_PLATFORM for one engine, CODEX_TARGET for the other.
    std::string_view platform;
    std::string_view sha256;
};

// Empty until a release's digests have been checked and entered here: until then every install
// is refused and the user's own binary is the one in use.
constexpr std::array<Pin, 0> PINS{};

// Only the exact value "0" switches managed engines off; an unset variable or another value leaves
// them on.
bool managed_disabled() { return config::ungated_env("PELKO_MANAGED_ENGINES") == "0"; }

// A release location: the built-in one, or the override while the gate is open, without a
// trailing "/".
std::string release_base(std::string_view variable, std::string_view builtin) {
    std::string base = config::config_env(variable).value_or(std::string(builtin));
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::string claude_releases() { return release_base("PELKO_CLAUDE_RELEASES_URL", BUILTIN_CLAUDE_RELEASES); }
std::string github_api() { return release_base("PELKO_GITHUB_API_URL", BUILTIN_GITHUB_API); }
std::string github_download() { return release_base("PELKO_GITHUB_DOWNLOAD_URL", BUILTIN_GITHUB_DOWNLOAD); }

std::string_view platform_of(Engine engine) {
    return engine == Engine::ClaudeCode ? CLAUDE_PLATFORM : CODEX_TARGET;
}

// The digest an install has to match: the override if there is one, otherwise the table entry for
// this engine, version and platform together. None makes install refuse before it touches the
// network or the disk.
std::optional<std::string> pinned_sha256(Engine engine) {
    if (auto overridden =
            config::config_env(engine == Engine::ClaudeCode ? "PELKO_CLAUDE_SHA256" : "PELKO_CODEX_SHA256")) {
        return overridden;
    }
    for (const Pin& pin : PINS) {
        if (pin.engine == engine && pin.version == pinned_version(engine) &&
            pin.platform == platform_of(engine)) {
            return std::string(pin.sha256);
        }
    }
    return std::nullopt;
}

// Hexadecimal digests compare without regard to letter case or surrounding white space.
bool same_digest(std::string_view actual, std::string_view expected) {
    // Only the expected side is trimmed here; require_pinned trims the published text itself, and
    // a computed digest has no white space. The lengths are compared after the trim, so "AB12\n"
    // matches "ab12" and the loop stays within both texts.
    expected = text::trim(expected);
    if (actual.size() != expected.size()) return false;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(actual[i])) !=
            std::tolower(static_cast<unsigned char>(expected[i]))) {
            return false;
        }
    }
    return true;
}

// The vendor's published digest is what the download is checked against; it has to be the
// one pinned here, so a changed or compromised release is refused before anything is fetched.
void require_pinned(Engine engine, const std::string& pin, const std::string& published) {
    if (same_digest(text::trimmed(published), pin)) return;
    throw Error(fmt::format("the published sha256 of {} {} for {} is not the pinned one", name(engine),
                            pinned_version(engine), platform_of(engine)),
                // The published text is the host's: any bytes, shown as text.
                {fmt::format("pinned {}, published {}", pin,
                             unicode::replace_nul(unicode::decode_lossy(published)))});
}

bool is_loopback(const std::string& host) {
    std::string lower = host;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "localhost" || lower == "127.0.0.1" || lower == "::1";
}

// Release files come over https; plain http only to this machine, and only while the
// configuration gate is open (the tests' fake release server).
void require_allowed(const std::string& url) {
    // An address that cannot be taken apart skips this block and is refused by the last throw. The
    // credentials test comes before the scheme test because https returns at once.
    if (auto parts = http_client::url_parts(url)) {
        // Release files need no credentials; ones in the address would go to whichever host a
        // redirect named.
        if (parts->user_info) {
            throw Error("refusing to fetch url (" + http_client::shown_url(url) +
                        "): release files are fetched without a user name or password");
        }
        if (parts->scheme == "https") return;
        if (parts->scheme == "http" && config::env_overrides_allowed() && is_loopback(parts->host)) return;
    }
    throw Error("refusing to fetch url (" + http_client::shown_url(url) +
                "): release files are fetched over https only");
}

// Other 3xx answers, such as 304, are not followed; ReleaseClient::get reports them through
// status_error.
bool is_redirect(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Words the failure by range: 404 is a client error, 503 a server error, and anything below 400
// that get could not use is an unexpected status.
Error status_error(std::uint16_t status, const std::string& url) {
    const std::string answer = http_client::status_text(status);
    const std::string target = " for url (" + http_client::shown_url(url) + ")";
    if (status >= 400) {
        return Error(std::string("HTTP status ") + (status >= 500 ? "server" : "client") + " error (" +
                         answer + ")" + target,
                     Error::Origin::Http);
    }
    return Error("unexpected HTTP status (" + answer + ")" + target, Error::Origin::Http);
}

Error system_error(int code) { return Error(std::strerror(code), Error::Origin::Io); }
Error system_error(const std::error_code& code) { return Error(code.message(), Error::Origin::Io); }

// Opened for writing, created or truncated, mode 0666 before the umask.
UniqueFd create_file(const std::filesystem::path& path) {
    // O_CLOEXEC keeps the descriptor out of programs that another thread may start while the file
    // is being written.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) throw system_error(errno);
    return fd;
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // write may take only part of the bytes: if 6 of 10 are accepted, the next round offers
        // the remaining 4. A call interrupted by a signal is repeated with the same bytes.
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw system_error(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// A file system may report a failed write only when the file is closed.
void close_file(UniqueFd fd) {
    // release gives up ownership first, so the destructor does not close the same number again; by
    // then it could belong to another file.
    if (::close(fd.release()) != 0) throw system_error(errno);
}

// The member of an object; null when the value is no object or has no such member.
const json::Json* member(const json::Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

json::Json parse_document(const std::string& body, const char* what) {
    try {
        return json::parse_strict(body);
    } catch (const std::exception& e) {
        throw caused_by(what, e);
    }
}

// Two comparisons make the chain: the published checksum must equal the pin, then the downloaded
// bytes must hash to the published checksum, so the bytes match the pin too. The staged file is
// created only after both have passed.
void fetch_claude(const ReleaseClient& client, const std::string& pin, const std::filesystem::path& staged) {
    const std::string version(pinned_version(Engine::ClaudeCode));
    const std::string base = claude_releases() + "/" + version;
    const json::Json manifest =
        parse_document(client.get(base + "/manifest.json"), "parsing the claude release manifest");
    const json::Json* platforms = member(manifest, "platforms");
    const json::Json* entry = platforms != nullptr ? member(*platforms, CLAUDE_PLATFORM) : nullptr;
    if (entry == nullptr) throw Error(fmt::format("claude {} has no build for {}", version, CLAUDE_PLATFORM));
    const json::Json* checksum = member(*entry, "checksum");
    if (checksum == nullptr || !checksum->is_string()) {
        throw Error(fmt::format("claude manifest entry for {} has no checksum", CLAUDE_PLATFORM));
    }
    const std::string& expected = checksum->get_ref<const std::string&>();
    // Used when the manifest entry gives no file name or one that is not a string. The staged
    // file's name does not depend on it.
    std::string binary = "claude";
    if (const json::Json* named = member(*entry, "binary"); named != nullptr && named->is_string()) {
        binary = named->get<std::string>();
    }
    require_pinned(Engine::ClaudeCode, pin, expected);

    // The name comes from the manifest: one path segment, whatever it holds.
    const std::string body = client.get(base + "/" + std::string(CLAUDE_PLATFORM) + "/" +
                                        percent::encode(binary, percent::UNRESERVED_MARKS));
    try {
        verify_sha256(body, expected);
    } catch (const Error& e) {
        throw e.context("claude binary checksum mismatch");
    }
    UniqueFd file = create_file(staged);
    write_all(file.get(), body);
    close_file(std::move(file));
}

// Same chain as fetch_claude, with the digest taken from the release record. Here pin and digest
// cover the compressed archive, so the check has to come before the unpacking; the extracted
// executable has no digest of its own.
void fetch_codex(const ReleaseClient& client, const std::string& pin, const std::filesystem::path& staged) {
    const std::string tag = codex_tag();
    const std::string asset = codex_asset();
    const json::Json record =
        parse_document(client.get(github_api() + "/repos/openai/codex/releases/tags/" + tag,
                                  {{"Accept", "application/vnd.github+json"}}),
                       "parsing the codex release record");
    std::optional<std::string> expected;
    if (const json::Json* assets = member(record, "assets"); assets != nullptr && assets->is_array()) {
        for (const json::Json& candidate : *assets) {
            const json::Json* asset_name = member(candidate, "name");
            // Entries without a text name are skipped, not treated as an error, since only the one
            // named like codex_asset matters.
            if (asset_name == nullptr || !asset_name->is_string() ||
                asset_name->get_ref<const std::string&>() != asset) {
                continue;
            }
            const json::Json* digest = member(candidate, "digest");
            if (digest != nullptr && digest->is_string()) {
                const std::string& text = digest->get_ref<const std::string&>();
                // Seven characters are the prefix "sha256:", so "sha256:ab12" leaves "ab12". A
                // digest of another kind leaves expected empty and ends in the error below.
                if (text.size() >= 7 && text.starts_with("sha256:")) expected = text.substr(7);
            }
            // The first entry with the right name decides, even when its digest cannot be used.
            break;
        }
    }
    if (!expected) throw Error(fmt::format("codex release {} has no sha256 digest for {}", tag, asset));
    require_pinned(Engine::Codex, pin, *expected);

    const std::string body =
        client.get(github_download() + "/openai/codex/releases/download/" + tag + "/" + asset);
    try {
        verify_sha256(body, *expected);
    } catch (const Error& e) {
        throw e.context("codex archive checksum mismatch");
    }
    try {
        extract_single_binary(body, staged);
    } catch (const Error& e) {
        throw e.context("extracting the codex binary");
    }
}

// Needs INSTALL_LOCK held: the staging folder has a fixed name, so two runs at once would delete
// each other's files. Until the rename near the end, nothing is written to the version folder, and
// a failed download leaves an existing one as it was.
std::filesystem::path install(Engine engine, const HttpLimits& limits) {
    const std::filesystem::path dir = version_dir(engine, pinned_version(engine));
    const std::filesystem::path bin = dir / std::string(name(engine));
    std::error_code error;
    // Tested again although ensure_one has looked already; a finished copy needs neither a pin nor
    // the network.
    if (std::filesystem::is_regular_file(bin, error)) return bin;

    const std::optional<std::string> pin = pinned_sha256(engine);
    if (!pin) {
        throw Error(fmt::format("no pinned sha256 for {} {} on {}: the managed install is refused",
                                name(engine), pinned_version(engine), platform_of(engine)));
    }

    // "2.1.224" stages in "2.1.partial": the extension after the version's last dot is replaced.
    std::filesystem::path staging = dir;
    staging.replace_extension("partial");
    std::filesystem::remove_all(staging, error);
    error.clear();
    // Also creates the parent folders on the first install. An already existing folder is no
    // error.
    std::filesystem::create_directories(staging, error);
    if (error) throw system_error(error);

    const std::filesystem::path staged = staging / std::string(name(engine));
    try {
        const ReleaseClient client = http(limits);
        if (engine == Engine::ClaudeCode) {
            fetch_claude(client, *pin, staged);
        } else {
            fetch_codex(client, *pin, staged);
        }
    } catch (...) {
        // The cleanup has its own error code and cannot throw, so the caller gets the download's
        // failure and not one from the removal.
        std::error_code ignored;
        std::filesystem::remove_all(staging, ignored);
        throw;
    }

    // A failure here leaves the staging folder for the next attempt, which removes it first.
    std::filesystem::permissions(staged, static_cast<std::filesystem::perms>(0755),
                                 std::filesystem::perm_options::replace, error);
    if (error) throw system_error(error);
    // A version folder without a usable executable is replaced.
    std::filesystem::remove_all(dir, error);
    error.clear();
    // Both folders have the same parent, so this is a rename and not a copy, and the complete
    // folder appears in one step. The target had to go first because a folder cannot be renamed
    // onto one that still has content; if its removal failed, this call normally reports it.
    std::filesystem::rename(staging, dir, error);
    if (error) throw system_error(error).context("activating the staged engine dir");
    // Runs last, so the version just installed is among the folders compared.
    gc_versions(engine);
    return bin;
}

// The number in one piece of a version: "224" gives 224 and "+5" gives 5. An empty piece, one with
// other characters such as "rc1", or one too large for 64 bits gives 0 and does not fail.
std::uint64_t version_piece(std::string_view piece) {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    std::uint64_t value = 0;
    const char* end = piece.data() + piece.size();
    auto [stop, code] = std::from_chars(piece.data(), end, value);
    if (piece.empty() || code != std::errc() || stop != end) return 0;
    return value;
}

// Cuts at each "." and "-": "2.1.224" gives 2, 1, 224 and "0.144.1-rc1" gives 0, 144, 1, 0. Empty
// text gives a single 0, so the list is never empty.
std::vector<std::uint64_t> version_numbers(std::string_view text) {
    std::vector<std::uint64_t> numbers;
    while (true) {
        std::size_t cut = text.find_first_of(".-");
        numbers.push_back(version_piece(text.substr(0, cut)));
        if (cut == std::string_view::npos) return numbers;
        text.remove_prefix(cut + 1);
    }
}

}  // namespace

// Looks up by name, the spelling of programs and folders; none for a program that is not a managed
// engine, which discovery then seeks elsewhere.
std::optional<Engine> engine_named(std::string_view engine_name) {
    for (Engine engine : ENGINES) {
        if (name(engine) == engine_name) return engine;
    }
    return std::nullopt;
}

// Looks up by kind, the spelling used in the install command's argument and the default driver.
// For one engine it differs from name: "claudeCode" against "claude".
std::optional<Engine> engine_of_kind(std::string_view engine_kind) {
    for (Engine engine : ENGINES) {
        if (kind(engine) == engine_kind) return engine;
    }
    return std::nullopt;
}

// Also the folder under "engines" and the executable's file name, so changing it would hide the
// copies already installed.
std::string_view name(Engine engine) { return engine == Engine::ClaudeCode ? "claude" : "codex"; }
std::string_view kind(Engine engine) { return engine == Engine::ClaudeCode ? "claudeCode" : "codex"; }
std::string_view label(Engine engine) { return engine == Engine::ClaudeCode ? "Claude Code" : "Codex"; }
// Takes part in the folder, the download address and the pin lookup. A new value makes
// managed_binary ignore the old copy at once, and an install then needs a digest for the new
// version.
std::string_view pinned_version(Engine engine) {
    return engine == Engine::ClaudeCode ? "2.1.224" : "0.144.1";
}

std::string_view claude_platform() { return CLAUDE_PLATFORM; }
std::string_view codex_target() { return CODEX_TARGET; }
std::string codex_asset() { return "codex-" + std::string(CODEX_TARGET) + ".tar.gz"; }
// With version 0.144.1 the tag is "rust-v0.144.1"; it must match the vendor's tag, as it is part
// of both the record's and the archive's address.
std::string codex_tag() { return "rust-v" + std::string(pinned_version(Engine::Codex)); }

// For example <data folder>/engines/codex/0.144.1. Callers that have an answer without a data
// folder test try_app_data_dir first.
std::filesystem::path version_dir(Engine engine, std::string_view version) {
    return paths::app_data_dir() / "engines" / std::string(name(engine)) / std::string(version);
}

// Accepts the pinned version only, even if other versions are still on disk. Switched off, without
// a data folder or without the file the answer is none, and discovery goes on to the user's own
// binary.
std::optional<std::filesystem::path> managed_binary(Engine engine) {
    if (managed_disabled() || !paths::try_app_data_dir()) return std::nullopt;
    std::filesystem::path bin = version_dir(engine, pinned_version(engine)) / std::string(name(engine));
    std::error_code error;
    if (!std::filesystem::is_regular_file(bin, error)) return std::nullopt;
    return bin;
}

// Put together without a request, so it ends in the fixed name "claude", while fetch_claude takes
// the file name from the manifest.
std::string download_url(Engine engine) {
    if (engine == Engine::ClaudeCode) {
        return claude_releases() + "/" + std::string(pinned_version(engine)) + "/" +
               std::string(CLAUDE_PLATFORM) + "/claude";
    }
    return github_download() + "/openai/codex/releases/download/" + codex_tag() + "/" + codex_asset();
}

// Empty text when there is no data folder. The path is given whether or not the version is
// installed.
std::string version_dir_display(Engine engine) {
    if (!paths::try_app_data_dir()) return "";
    return version_dir(engine, pinned_version(engine)).string();
}

// Compares number by number, so 0.144.1 is above 0.99.0 although plain text order says the
// opposite. If one list is the start of the other, the shorter is lower: 1.2 comes before 1.2.0.
std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
    const std::vector<std::uint64_t> left = version_numbers(a);
    const std::vector<std::uint64_t> right = version_numbers(b);
    const std::strong_ordering by_numbers =
        std::lexicographical_compare_three_way(left.begin(), left.end(), right.begin(), right.end());
    // Different texts can give equal numbers, such as 1.02 and 1.2. The text then decides, so only
    // identical texts compare equal.
    if (by_numbers != 0) return by_numbers;
    return a <=> b;
}

// Keeps the two highest version folders and removes the rest: of 2.1.99, 2.1.224 and 2.1.100 only
// 2.1.99 goes. Housekeeping only, so a missing folder or a failed removal is passed over and does
// not spoil the install before it.
void gc_versions(Engine engine) {
    const auto data = paths::try_app_data_dir();
    if (!data) return;
    const std::filesystem::path root = *data / "engines" / std::string(name(engine));
    std::error_code error;
    std::filesystem::directory_iterator entries(root, error);
    if (error) return;
    std::vector<std::string> versions;
    // increment with an error code is used because ++ on the iterator would throw on a read
    // failure.
    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) break;
        std::error_code entry_error;
        if (!it->is_directory(entry_error) || entry_error) continue;
        std::string folder = it->path().filename().string();
        // A ".partial" folder is staging, not a version, and must not take one of the two kept
        // places.
        if (!unicode::is_valid_utf8(folder) || folder.ends_with(".partial")) continue;
        versions.push_back(std::move(folder));
    }
    std::sort(versions.begin(), versions.end(),
              [](const std::string& a, const std::string& b) { return compare_versions(a, b) > 0; });
    for (std::size_t i = 2; i < versions.size(); ++i) {
        std::error_code ignored;
        std::filesystem::remove_all(root / versions[i], ignored);
    }
}

// Hashes the complete bytes and throws on a difference; callers add what was being checked through
// context.
void verify_sha256(std::string_view bytes, std::string_view expected) {
    const std::string actual = sha256::hex_digest(bytes);
    if (!same_digest(actual, expected)) {
        throw Error(fmt::format("sha256 mismatch: expected {}, got {}", expected, actual));
    }
}

namespace {

// Lets unique_ptr free the reader on every way out of extract_single_binary, including the throws.
struct ArchiveReaderDeleter {
    void operator()(archive* reader) const { archive_read_free(reader); }
};

// libarchive may have no message for a failure, and the pointer is then null.
Error archive_failure(archive* reader) {
    const char* text = archive_error_string(reader);
    return Error(text != nullptr ? text : "the archive could not be read", Error::Origin::Io);
}

}  // namespace

// Unpacks the first regular file of a .tar.gz to the destination, whatever its name in the
// archive, and ignores what follows it. The entry's path is never used for writing. A failure
// midway leaves a partial file, which install removes together with the staging folder.
void extract_single_binary(std::string_view bytes, const std::filesystem::path& destination) {
    std::unique_ptr<archive, ArchiveReaderDeleter> owned(archive_read_new());
    if (!owned) throw Error("the archive reader could not be created");
    archive* reader = owned.get();
    // Only gzip and tar are switched on, so libarchive does not recognise other formats.
    archive_read_support_filter_gzip(reader);
    archive_read_support_format_tar(reader);
    if (archive_read_open_memory(reader, bytes.data(), bytes.size()) != ARCHIVE_OK) {
        throw archive_failure(reader);
    }
    while (true) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader, &entry);
        if (status == ARCHIVE_EOF) throw Error("archive contains no regular file");
        // libarchive's codes are negative and fall with severity: a mere warning lets the entry be
        // used, anything below it ends the extraction.
        if (status < ARCHIVE_WARN) throw archive_failure(reader);
        // Filter 0 is the one next to the tar format; an archive that was never compressed
        // has only the pass-through filter.
        if (archive_filter_code(reader, 0) != ARCHIVE_FILTER_GZIP)
            throw Error("the archive is not gzip-compressed");
        // A hard link is stored with a regular file's type but carries no content of its own.
        if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;

        UniqueFd file = create_file(destination);
        std::array<char, 32 * 1024> buffer;
        while (true) {
            const la_ssize_t read = archive_read_data(reader, buffer.data(), buffer.size());
            // Stricter than at the header: every negative code counts here, warnings included,
            // since the content must be complete.
            if (read < 0) throw archive_failure(reader);
            if (read == 0) break;
            write_all(file.get(), std::string_view(buffer.data(), static_cast<std::size_t>(read)));
        }
        // Closed explicitly so that a late write error is thrown; the destructor covers only the
        // failure paths.
        close_file(std::move(file));
        return;
    }
}

ReleaseClient::ReleaseClient(const HttpLimits& limits)
    : limits_(limits),
      client_(std::make_shared<http_client::Client>(http_client::Client::Settings{
          .connect_timeout = limits.connect_timeout,
      })) {}

// Fetches a whole body into memory and follows redirects in its own loop, so that require_allowed
// tests every address before it is requested: an https address that redirects to plain http on
// another host ends there. The caller's headers go along on each hop.
std::string ReleaseClient::get(const std::string& url,
                               const std::vector<http_client::Header>& headers) const {
    std::string current = url;
    for (int redirects = 0;; ++redirects) {
        require_allowed(current);
        http_client::Request request;
        request.url = current;
        request.headers = headers;
        request.headers.push_back({"User-Agent", fmt::format("tavlin-desktop/{}", build::APP_VERSION)});
        request.low_speed = http_client::LowSpeed{limits_.stall_bytes_per_second, limits_.stall_period};
        // Declared inside the loop, so the body of a redirect answer is dropped and each hop has
        // the full size limit.
        std::string body;
        bool too_large = false;
        request.on_chunk = [&](std::string_view chunk) {
            // The body never exceeds max_bytes, so the subtraction cannot wrap, as adding the two
            // sizes might. With a limit of 100 and 90 bytes held, a chunk of 10 fits and one of 11
            // stops the transfer.
            if (chunk.size() > limits_.max_bytes - body.size()) {
                too_large = true;
                return false;
            }
            body.append(chunk);
            return true;
        };

        http_client::Response response;
        try {
            response = http_client::send(RELEASE_DOWNLOAD, *client_, request);
        } catch (const http_client::TransportError&) {
            // The flag tells a transfer stopped by on_chunk from one that broke by itself; without
            // it an oversized body would be reported as a transport failure.
            if (too_large) {
                throw Error(fmt::format("response body from url ({}) is larger than {} bytes",
                                        http_client::shown_url(current), limits_.max_bytes),
                            Error::Origin::Http);
            }
            throw;
        }

        if (is_redirect(response.status)) {
            const std::optional<std::string> location = response.header("location");
            if (!location) {
                throw Error(
                    fmt::format("redirect without a location from url ({})", http_client::shown_url(current)),
                    Error::Origin::Http);
            }
            // Tested before the next hop: with a limit of 3, three redirects are followed and the
            // fourth is an error.
            if (redirects == MAX_REDIRECTS) {
                throw Error(fmt::format("too many redirects (more than {}) from url ({})", MAX_REDIRECTS,
                                        http_client::shown_url(url)),
                            Error::Origin::Http);
            }
            // The location may be relative, so it is resolved against the address that sent it and
            // not the first one.
            current = http_client::resolve_url(current, *location);
            continue;
        }
        // The status comes before the body error, so a 404 with a broken body is reported as a
        // 404.
        if (response.status < 200 || response.status > 299) throw status_error(response.status, current);
        if (response.body_error) throw *response.body_error;
        return body;
    }
}

ReleaseClient http(const HttpLimits& limits) { return ReleaseClient(limits); }

std::filesystem::path ensure_one(Engine engine) { return ensure_one(engine, HttpLimits{}); }

std::filesystem::path ensure_one(Engine engine, const HttpLimits& limits) {
    std::lock_guard lock(INSTALL_LOCK);
    // Looked up only with the lock held: a caller that waited for another install finds its result
    // here and downloads nothing.
    if (auto installed = managed_binary(engine)) return *installed;
    // Has to be asked separately, because managed_binary answers none both when managed engines
    // are off and when nothing is installed.
    if (managed_disabled()) throw Error("managed engines are disabled (PELKO_MANAGED_ENGINES=0)");
    std::filesystem::path bin = install(engine, limits);
    log::info(TARGET, "managed engine installed: {} {} at {}", name(engine), pinned_version(engine),
              bin.string());
    return bin;
}

}  // namespace pelko::engines
