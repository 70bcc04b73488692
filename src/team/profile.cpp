/*
 * Reads and changes the user's profile in the cloud and derives the onboarding state from it. Most
 * functions are a single request whose answer is read into a record. Renaming also updates the
 * session stored on this machine, after the cloud has answered and under the refresh lock. The
 * onboarding state combines the profile, the engine answers handed in by the caller and, if still
 * needed, the member list.
 */
#include "team/profile.hpp"

#include <chrono>
#include <mutex>

#include "team/members.hpp"
#include "util/unicode.hpp"
#include "util/zoned.hpp"

namespace pelko::team {

Profile set_profile(const Profile& values) {
    // Generic because the fields differ in type: text, JSON and a flag.
    const auto or_null = [](const auto& optional) -> nlohmann::json {
        if (!optional) return nullptr;
        return nlohmann::json(*optional);
    };
    nlohmann::json body = {{"brellColor", or_null(values.brell_color)},
                           {"brellConfig", or_null(values.brell_config)},
                           {"attributionSource", or_null(values.attribution_source)},
                           {"attributionDetail", or_null(values.attribution_detail)},
                           {"onboardedAt", or_null(values.onboarded_at)},
                           {"telemetryOptOut", or_null(values.telemetry_opt_out)}};
    // These keys are left out when empty, so a call that sets only the locale sends no title or
    // timezone.
    if (values.title) body["title"] = *values.title;
    if (values.timezone) body["timezone"] = *values.timezone;
    if (values.locale) body["locale"] = *values.locale;
    return cloud_call("PATCH", "/me/profile", body,
                      [](const json::Json& value) { return Profile::from_json(value); });
}

std::string rfc3339_utc_now() {
    const auto now = std::chrono::system_clock::now();
    // The clock's own tick differs between standard libraries, so the value is brought to
    // nanoseconds before formatting.
    return zoned::format_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(now));
}

CardProfile user_card_profile(const std::string& workos_user_id) {
    const std::string path = "/users/" + enc_segment(workos_user_id) + "/profile";
    return cloud_call("GET", path, std::nullopt,
                      [](const json::Json& value) { return CardProfile::from_json(value); });
}

void apply_display_name(auth::WorkosUser& user, const std::string& name) {
    const std::size_t space = name.find(' ');
    if (space == std::string::npos) {
        user.first_name = name;
        // Clears the old last name, which would otherwise stay beside the new single name.
        user.last_name.reset();
        return;
    }
    user.first_name = name.substr(0, space);
    std::string rest = name.substr(space + 1);
    // "Ann Lee Ray" gives "Ann" and "Lee Ray"; "Ann " gives "Ann" and no last name.
    user.last_name = rest.empty() ? std::nullopt : std::optional<std::string>(std::move(rest));
}

auth::WorkosUser rename_self(const std::string& name) {
    const nlohmann::json body = {{"name", std::string(unicode::trim_white_space(name))}};
    // The request runs before the lock is taken, so a slow answer does not hold up a token
    // refresh.
    const std::string stored_name = cloud_call("POST", "/me/name", body, [](const json::Json& value) {
        return json::ObjectReader(value, "Renamed").field<std::string>("name");
    });
    // A token refresh saves into the same store under this lock; taking it here keeps either
    // writer from putting back what the other just replaced.
    std::lock_guard lock(auth::refresh_lock());
    auto store = auth::session_store_for(auth::active_org_id());
    std::optional<auth::Session> session = store->load();
    if (!session) throw Error("not signed in");
    apply_display_name(session->user, stored_name);
    store->save(*session);
    return session->user;
}

OnboardingStatus onboarding_status(const EngineSetup& engines) {
    OnboardingStatus status;
    status.onboarded_at = get_profile().onboarded_at;
    status.has_any_driver = engines.any_engine_available();
    status.needs_engine_setup = !engines.default_engine_chosen();
    // For a user already onboarded the member list is not requested, and joined_existing_org stays
    // false whatever the organisation's size.
    if (!status.onboarded_at) {
        try {
            status.joined_existing_org = list_members().size() > 1;
        } catch (const std::exception&) {
            // Without the member list the user is taken for the founder of the organisation.
        }
    }
    return status;
}

}  // namespace pelko::team
