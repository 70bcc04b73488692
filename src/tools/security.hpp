#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud.hpp"
#include "util/error.hpp"

// The organisation's security settings for agents.
namespace pelko::security {

// The organisation's policy is read from the cloud's account answer and cached by the cloud
// client; the posture speaks of it by these names.
using cloud::Escalation;
using cloud::OrgPolicy;
using cloud::Posture;

// One workspace's posture; a workspace without an entry has full access.
enum class SecurityPosture { FullAccess, Sandboxed };
std::string_view to_string(SecurityPosture posture);

struct EffectivePosture {
    SecurityPosture posture = SecurityPosture::FullAccess;
    // The organisation fixes the posture.
    bool managed = false;
    bool require_sandbox = false;
};

// The workspace's own posture from `<app data>/security/settings.json` (loaded once, on first
// use). Never fails.
SecurityPosture posture_for_workspace(const std::string& workspace_id);
// Changes the workspace's entry and rewrites the file through a temporary file beside it,
// renamed over it; an unreadable file is first moved aside as "settings.json.corrupt-<UTC
// time>". The store changes only once the file has; a failed step throws its file error.
void set_posture(const std::string& workspace_id, SecurityPosture posture);
// The organisation's posture when it fixes one, else the workspace's own. Never fails.
EffectivePosture effective_for_workspace(const std::string& workspace_id);
// The current organisation policy locks escalation. Never fails.
bool escalation_locked();
// The "sandbox" object of a sandboxed session's engine settings. Never fails.
nlohmann::json claude_sandbox_settings();
// bwrap and socat on PATH: what the engine's sandbox needs on Linux.
bool kernel_sandbox_supported();

// Forgets the loaded settings so the next use reads the file again (tests).
void reset_store_for_tests();

}  // namespace pelko::security
