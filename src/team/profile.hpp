#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "identity/auth.hpp"
#include "team/team.hpp"
#include "util/json.hpp"
#include "util/record.hpp"

// The signed-in user's profile and onboarding state, kept by the cloud service; the user's
// name, kept there and in the stored session.
namespace pelko::team {

// Another user's card, read by the same rules as the own profile.
struct CardProfile {
    std::optional<std::string> title;
    std::optional<std::string> timezone;
    std::optional<std::string> brell_color;
    std::optional<nlohmann::json> brell_config;

    static constexpr std::string_view NAME = "CardProfile";
    static constexpr auto FIELDS = std::tuple{
        record::field("title", &CardProfile::title),
        record::field("timezone", &CardProfile::timezone),
        record::field("brellColor", &CardProfile::brell_color),
        record::field("brellConfig", &CardProfile::brell_config),
    };
    static CardProfile from_json(const json::Json& value) { return record::read<CardProfile>(value); }
    // title, timezone, brellColor, brellConfig, in this order, none as null.
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// PATCH "/me/profile": the six keys brellColor, brellConfig, attributionSource,
// attributionDetail, onboardedAt and telemetryOptOut always (null for none), title, timezone
// and locale only when given. Gives the profile the cloud answers.
Profile set_profile(const Profile& values);

// The current UTC time as RFC 3339 with a "+00:00" offset and 3, 6 or 9 fractional digits as
// the clock value needs them (none when they are zero).
std::string rfc3339_utc_now();

// GET "/users/{id}/profile" with the id encoded, not trimmed.
CardProfile user_card_profile(const std::string& workos_user_id);

// The first name is the text before the first space (the whole name without one); the last
// name is the rest after that space, none when it is empty. Further spaces stay.
void apply_display_name(auth::WorkosUser& user, const std::string& name);

// POST "/me/name" with the trimmed name, then the name the cloud answers written into the
// stored session of the active organisation. The session is loaded, changed and saved under the
// refresh lock, so a refresh running at the same time neither loses the new name nor has its
// new tokens overwritten. Fails with "not signed in" when no session is stored; the cloud's
// rename stays done. Gives the updated user.
auth::WorkosUser rename_self(const std::string& name);

// Whether onboarding is still to be done.
struct OnboardingStatus {
    std::optional<std::string> onboarded_at;
    bool needs_engine_setup = false;
    bool has_any_driver = false;
    bool joined_existing_org = false;

    static constexpr std::string_view NAME = "OnboardingStatus";
    static constexpr auto FIELDS = std::tuple{
        record::field("onboardedAt", &OnboardingStatus::onboarded_at),
        record::field("needsEngineSetup", &OnboardingStatus::needs_engine_setup),
        record::field("hasAnyDriver", &OnboardingStatus::has_any_driver),
        record::field("joinedExistingOrg", &OnboardingStatus::joined_existing_org),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// What onboarding asks of the agent runtime, read in this order after the profile.
struct EngineSetup {
    std::function<bool()> any_engine_available;
    std::function<bool()> default_engine_chosen;
};

// GET "/me/profile" (its failure is the call's), the engine questions, then, while the user is
// not onboarded, GET "/organizations/members": more than one member means the user joined an
// existing organisation; a failed member list counts as not.
OnboardingStatus onboarding_status(const EngineSetup& engines);

}  // namespace pelko::team
