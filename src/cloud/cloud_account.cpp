#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>

#include "cloud/cloud.hpp"
#include "core/paths.hpp"
#include "identity/auth.hpp"
#include "util/atomic_file.hpp"
#include "util/log.hpp"

namespace pelko::cloud {

namespace {

constexpr std::chrono::seconds ME_CACHE_LIFE{5};
constexpr const char* POLICY_CACHE_FILE = "policy-cache.json";

// The policy's texts, in the order of each enumeration. The arrays behind the lists live as
// long as the lists, for the whole program.
const std::initializer_list<std::string_view> POSTURES{"members_choose", "full_access", "sandboxed"};
const std::initializer_list<std::string_view> ESCALATIONS{"members_can_approve", "locked"};

template <class Enum>
void read_enum_member(const json::ObjectReader& reader, std::string_view key,
                      std::initializer_list<std::string_view> texts, Enum& target) {
    if (const nlohmann::json* member = reader.find(key)) {
        target = static_cast<Enum>(json::read_variant(*member, texts));
    }
}

template <class Enum>
std::string_view text_of(Enum value, std::initializer_list<std::string_view> texts) {
    return *(texts.begin() + static_cast<std::size_t>(value));
}

struct MeEntry {
    std::string key;
    clock::Clock::TimePoint fetched;
    Json answer;
};

struct PolicyEntry {
    std::string key;
    OrgPolicy policy;
};

std::mutex me_mutex;
std::optional<MeEntry> ME_CACHE;

std::mutex policy_mutex;
std::optional<PolicyEntry> LAST_GOOD_POLICY;

// Serialises the read-compare-write of the file, so two updates never interleave.
std::mutex policy_file_mutex;

// The key names the account within its organisation. Organisation ids hold no ":", so
// "<org>:<user>" can never be read two ways; the org part is empty without one.
std::string account_key(const std::optional<std::string>& org_id, const std::string& user_id) {
    return org_id.value_or("") + ":" + user_id;
}

std::optional<std::filesystem::path> policy_cache_path() {
    auto dir = paths::try_app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / POLICY_CACHE_FILE;
}

// The file's object; missing, unreadable or unparsable all read as empty.
nlohmann::ordered_json read_policy_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nlohmann::ordered_json::object();
    std::ostringstream text;
    text << in.rdbuf();
    Json parsed;
    try {
        parsed = json::parse_strict(text.str());
    } catch (const std::exception&) {
        return nlohmann::ordered_json::object();
    }
    if (!parsed.is_object()) return nlohmann::ordered_json::object();
    // The strict reader bounds the nesting, so this recursive copy stays shallow.
    return nlohmann::ordered_json(parsed);
}

std::optional<OrgPolicy> policy_in(const nlohmann::ordered_json& object, const std::string& key) {
    auto member = object.find(key);
    if (member == object.end()) return std::nullopt;
    try {
        return OrgPolicy::from_json(Json(*member));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Written to a unique file beside it and renamed over it, so a torn write can never
// cost the policies of the other accounts.
void write_policy_file(const std::filesystem::path& path, const std::string& text) {
    atomic_file::try_replace(path, text, {.mode = 0600, .durability = atomic_file::Durability::Synced});
}

}  // namespace

OrgPolicy OrgPolicy::from_json(const nlohmann::json& value) {
    // The enumerations stand first in the record, so a fault in them is the one named.
    const json::ObjectReader reader(value, NAME);
    Posture posture = Posture::MembersChoose;
    Escalation escalation = Escalation::MembersCanApprove;
    read_enum_member(reader, "posture", POSTURES, posture);
    read_enum_member(reader, "escalation", ESCALATIONS, escalation);
    OrgPolicy policy = record::read<OrgPolicy>(value);
    policy.posture = posture;
    policy.escalation = escalation;
    return policy;
}

nlohmann::ordered_json OrgPolicy::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["posture"] = text_of(posture, POSTURES);
    out["escalation"] = text_of(escalation, ESCALATIONS);
    record::write_into(out, *this);
    return out;
}

std::optional<std::string> active_account_key() {
    try {
        std::optional<std::string> org_id = auth::active_org_id();
        auto store = auth::session_store_for(org_id);
        std::optional<auth::Session> session = store->load();
        if (!session) return std::nullopt;
        return account_key(org_id, session->user.id);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Json me_cached(const std::optional<std::string>& key, const http_client::CancelToken& cancel) {
    if (key) {
        std::lock_guard lock(me_mutex);
        if (ME_CACHE && ME_CACHE->key == *key) {
            auto age =
                std::chrono::duration_cast<std::chrono::seconds>(clock::current()->now() - ME_CACHE->fetched);
            if (age < ME_CACHE_LIFE) return ME_CACHE->answer;
        }
    }
    Json answer = call_json<Json>("GET", "/me", cancel);
    if (!key) return answer;
    {
        std::lock_guard lock(me_mutex);
        ME_CACHE = MeEntry{*key, clock::current()->now(), answer};
    }
    // An answer without a readable policy leaves both the memory and the file as they
    // were: the last good policy stays in force.
    if (answer.is_object()) {
        auto member = answer.find("policy");
        if (member != answer.end()) {
            std::optional<OrgPolicy> policy;
            try {
                policy = OrgPolicy::from_json(*member);
            } catch (const std::exception& e) {
                log::warn("pelko_lib::cloud", "the cloud's policy is unreadable, the last good one stays: {}",
                          full_message(e));
            }
            if (policy) remember_policy(*key, *policy);
        }
    }
    return answer;
}

void remember_policy(const std::string& key, const OrgPolicy& policy) {
    {
        std::lock_guard lock(policy_mutex);
        LAST_GOOD_POLICY = PolicyEntry{key, policy};
    }
    auto path = policy_cache_path();
    if (!path) return;
    std::lock_guard file_lock(policy_file_mutex);
    nlohmann::ordered_json object = read_policy_file(*path);
    if (policy_in(object, key) == policy) return;
    object[key] = policy.to_json();
    std::error_code ignored;
    std::filesystem::create_directories(path->parent_path(), ignored);
    write_policy_file(*path, object.dump());
}

std::optional<OrgPolicy> cached_org_policy() {
    std::optional<std::string> key = active_account_key();
    if (key) {
        {
            std::lock_guard lock(policy_mutex);
            if (LAST_GOOD_POLICY && LAST_GOOD_POLICY->key == *key) return LAST_GOOD_POLICY->policy;
        }
        auto path = policy_cache_path();
        if (!path) return std::nullopt;
        return policy_in(read_policy_file(*path), *key);
    }
    std::lock_guard lock(policy_mutex);
    if (LAST_GOOD_POLICY) return LAST_GOOD_POLICY->policy;
    return std::nullopt;
}

}  // namespace pelko::cloud
