#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/env.hpp"
#include "support/fake_http.hpp"

// The engines' three release hosts in one fake server on 127.0.0.1: the Claude Code release
// manifest and executable, and the Codex release record (as the GitHub REST API answers it,
// with assets and digests) and release archive, at the paths the real hosts use.
namespace pelko::test {

// One entry of a tar archive made for a test.
struct TarEntry {
    enum class Type { File, Folder, Symlink, HardLink };
    std::string name;
    Type type = Type::File;
    // A file's bytes, or the target of a link.
    std::string content;
};

// A tar archive of the entries in order, gzip-compressed or not.
enum class Gzip { No, Yes };
std::string tar_archive(const std::vector<TarEntry>& entries, Gzip gzip = Gzip::Yes);

class FakeRelease {
public:
    // Serves the default release: the manifest without a "binary" member, the record with
    // another platform's asset before this machine's, and an archive whose one regular file,
    // after a folder and a symbolic link, is named as the vendor names it.
    FakeRelease();

    FakeHttp& http() { return http_; }

    // What the default release serves, and the digests its documents publish.
    std::string claude_binary() const { return claude_binary_; }
    std::string codex_binary() const { return codex_binary_; }
    std::string codex_archive() const { return codex_archive_; }
    std::string claude_sha256() const;
    std::string codex_sha256() const;

    // The default documents, for a test to change and serve.
    nlohmann::json manifest() const;
    nlohmann::json record() const;

    std::string manifest_path() const;
    // The executable under the name the manifest gives.
    std::string claude_binary_path(const std::string& binary = "claude") const;
    std::string record_path() const;
    std::string archive_path() const;

    void serve_manifest(const std::string& text);
    void serve_record(const std::string& text);
    void serve_claude_binary(const std::string& bytes, const std::string& binary = "claude");
    void serve_codex_archive(const std::string& bytes);

    // The configuration that points the installs here: the gate open, the three hosts, and
    // the pins of the default release.
    std::map<std::string, std::optional<std::string>> environment() const;

private:
    FakeHttp http_;
    std::string claude_binary_;
    std::string codex_binary_;
    std::string codex_archive_;
};

// Every variable of `env` set (a null value unset) for the life of the answer.
std::vector<std::unique_ptr<ScopedEnv>> scoped_environment(
    const std::map<std::string, std::optional<std::string>>& env);

}  // namespace pelko::test
