#include "support/fake_release.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

#include "engines/installs.hpp"
#include "util/sha256.hpp"

namespace pelko::test {

namespace {

struct WriterDeleter {
    void operator()(archive* writer) const { archive_write_free(writer); }
};

la_ssize_t append_block(archive*, void* out, const void* data, size_t size) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
}

void check(archive* writer, int status) {
    if (status < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(writer));
}

}  // namespace

std::string tar_archive(const std::vector<TarEntry>& entries, Gzip gzip) {
    std::string out;
    std::unique_ptr<archive, WriterDeleter> owned(archive_write_new());
    archive* writer = owned.get();
    if (gzip == Gzip::Yes) check(writer, archive_write_add_filter_gzip(writer));
    check(writer, archive_write_set_format_pax_restricted(writer));
    check(writer, archive_write_open(writer, &out, nullptr, &append_block, nullptr));
    for (const TarEntry& item : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.name.c_str());
        archive_entry_set_perm(entry, 0755);
        switch (item.type) {
            case TarEntry::Type::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
                break;
            case TarEntry::Type::Folder:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case TarEntry::Type::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, item.content.c_str());
                break;
            case TarEntry::Type::HardLink:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, item.content.c_str());
                archive_entry_set_size(entry, 0);
                break;
        }
        check(writer, archive_write_header(writer, entry));
        if (item.type == TarEntry::Type::File && !item.content.empty()) {
            archive_write_data(writer, item.content.data(), item.content.size());
        }
        archive_entry_free(entry);
    }
    check(writer, archive_write_close(writer));
    return out;
}

FakeRelease::FakeRelease()
    : claude_binary_("#!/bin/sh\necho 'managed claude 2.1.224'\n"),
      codex_binary_("#!/bin/sh\necho 'managed codex 0.144.1'\n") {
    const std::string vendor_name = "codex-" + std::string(engines::codex_target());
    codex_archive_ = tar_archive({{"dist/", TarEntry::Type::Folder, ""},
                                  {"dist/codex", TarEntry::Type::Symlink, vendor_name},
                                  {"dist/" + vendor_name, TarEntry::Type::File, codex_binary_}});
    serve_manifest(manifest().dump());
    serve_claude_binary(claude_binary_);
    serve_record(record().dump());
    serve_codex_archive(codex_archive_);
}

std::string FakeRelease::claude_sha256() const { return sha256::hex_digest(claude_binary_); }
std::string FakeRelease::codex_sha256() const { return sha256::hex_digest(codex_archive_); }

nlohmann::json FakeRelease::manifest() const {
    nlohmann::json platforms = nlohmann::json::object();
    platforms["darwin-arm64"] = {{"checksum", std::string(64, 'a')}, {"size", 1}};
    platforms[std::string(engines::claude_platform())] = {{"checksum", claude_sha256()},
                                                          {"size", claude_binary_.size()}};
    return {{"version", "2.1.224"}, {"buildDate", "2026-01-01T00:00:00Z"}, {"platforms", platforms}};
}

nlohmann::json FakeRelease::record() const {
    const std::string tag = engines::codex_tag();
    const auto asset = [&](const std::string& name, const std::string& digest) {
        return nlohmann::json{{"name", name},
                              {"digest", digest},
                              {"browser_download_url",
                               "https://github.com/openai/codex/releases/download/" + tag + "/" + name}};
    };
    return {{"tag_name", tag},
            {"assets", nlohmann::json::array(
                           {asset("codex-aarch64-apple-darwin.tar.gz", "sha256:" + std::string(64, 'b')),
                            asset(engines::codex_asset(), "sha256:" + codex_sha256())})}};
}

std::string FakeRelease::manifest_path() const { return "/claude-code-releases/2.1.224/manifest.json"; }

std::string FakeRelease::claude_binary_path(const std::string& binary) const {
    return "/claude-code-releases/2.1.224/" + std::string(engines::claude_platform()) + "/" + binary;
}

std::string FakeRelease::record_path() const {
    return "/repos/openai/codex/releases/tags/" + engines::codex_tag();
}

std::string FakeRelease::archive_path() const {
    return "/openai/codex/releases/download/" + engines::codex_tag() + "/" + engines::codex_asset();
}

void FakeRelease::serve_manifest(const std::string& text) {
    http_.on("GET", manifest_path(), FakeResponse::json(200, text));
}

void FakeRelease::serve_claude_binary(const std::string& bytes, const std::string& binary) {
    FakeResponse response = FakeResponse::json(200, bytes);
    response.content_type = "application/octet-stream";
    http_.on("GET", claude_binary_path(binary), response);
}

void FakeRelease::serve_record(const std::string& text) {
    http_.on("GET", record_path(), FakeResponse::json(200, text));
}

void FakeRelease::serve_codex_archive(const std::string& bytes) {
    FakeResponse response = FakeResponse::json(200, bytes);
    response.content_type = "application/gzip";
    http_.on("GET", archive_path(), response);
}

std::map<std::string, std::optional<std::string>> FakeRelease::environment() const {
    return {
        {"PELKO_UNSAFE_ENV", "1"},
        {"PELKO_CLAUDE_RELEASES_URL", http_.base_url() + "/claude-code-releases"},
        {"PELKO_GITHUB_API_URL", http_.base_url()},
        {"PELKO_GITHUB_DOWNLOAD_URL", http_.base_url()},
        {"PELKO_CLAUDE_SHA256", claude_sha256()},
        {"PELKO_CODEX_SHA256", codex_sha256()},
    };
}

std::vector<std::unique_ptr<ScopedEnv>> scoped_environment(
    const std::map<std::string, std::optional<std::string>>& env) {
    std::vector<std::unique_ptr<ScopedEnv>> scopes;
    for (const auto& [name, value] : env) {
        scopes.push_back(std::make_unique<ScopedEnv>(name.c_str(), value ? value->c_str() : nullptr));
    }
    return scopes;
}

}  // namespace pelko::test
