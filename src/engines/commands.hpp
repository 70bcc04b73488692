#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc.hpp"
#include "util/json.hpp"
#include "util/record.hpp"

// What the settings view shows of the two engines (installed, managed, signed in) and of the
// programs they need, and the commands that answer it and sign the user in to Codex.
namespace pelko::engines {

// One engine as the settings view lists it.
struct EngineOverview {
    std::string kind;
    std::string label;
    bool installed = false;
    // The discovered executable is the managed copy of the pinned version.
    bool managed = false;
    std::string pinned_version;
    std::optional<std::string> program;
    bool on_path = false;
    std::string download_url;
    std::string version_dir;
    std::string docs_url;

    static constexpr auto FIELDS = std::tuple{
        record::field("kind", &EngineOverview::kind),
        record::field("label", &EngineOverview::label),
        record::field("installed", &EngineOverview::installed),
        record::field("managed", &EngineOverview::managed),
        record::field("pinnedVersion", &EngineOverview::pinned_version),
        record::field("program", &EngineOverview::program),
        record::field("onPath", &EngineOverview::on_path),
        record::field("downloadUrl", &EngineOverview::download_url),
        record::field("versionDir", &EngineOverview::version_dir),
        record::field("docsUrl", &EngineOverview::docs_url),
    };
    json::OrderedJson to_json() const { return record::write(*this); }
};

// Whether the user is signed in to one engine; none where it cannot be told.
struct EngineSignIn {
    std::string kind;
    std::optional<bool> signed_in;
    std::optional<std::string> account;

    static constexpr auto FIELDS = std::tuple{
        record::field("kind", &EngineSignIn::kind),
        record::field("signedIn", &EngineSignIn::signed_in),
        record::field("account", &EngineSignIn::account),
    };
    json::OrderedJson to_json() const { return record::write(*this); }
};

// Claude Code first, then Codex. Never fails.
std::vector<EngineOverview> overview();
// The overview as the commands answer it: a list of the records' JSON.
ipc::Value overview_answer();

// Claude Code first, then Codex; runs the Claude Code status probe (at most 5 s). Never fails.
std::vector<EngineSignIn> sign_in_status();

// The Claude Code sign-in of the binary found for PELKO_CLAUDE_BIN / "claude", read from its
// "auth status --json" output; unknown when there is none or it fails.
EngineSignIn claude_sign_in_via(const std::optional<std::filesystem::path>& binary);

// The sign-in state in Claude Code's status output: an object whose "loggedIn" is a boolean,
// with "email" as the account when it is a text; unknown otherwise.
EngineSignIn parse_claude_auth_status(std::string_view output);

// The Codex sign-in state from ~/.codex/auth.json: unknown without a home folder or when the
// file cannot be read as JSON, false without the file.
std::optional<bool> codex_sign_in();

// Whether a folder of the agent PATH holds a regular file named `program`.
bool on_agent_path(std::string_view program);

// The Codex sign-in and model list, the engine overview, the sign-in status and the checks
// for git and node.
void register_commands(ipc::Registry& registry);

}  // namespace pelko::engines
