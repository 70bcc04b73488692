/*
 * Connects the command names the front end calls to the functions of the team area. Each handler
 * reads its arguments from the call by name, runs one operation and turns the result into a JSON
 * value; a command with nothing to tell answers an empty value. Failures are mostly left to travel
 * out of the handler as exceptions. The only state kept here is the source of the engine answers,
 * which is set from outside and consulted when the onboarding status is asked for.
 */
#include "team/commands.hpp"

#include <strings.h>

#include <cstdint>

#include "core/paths.hpp"
#include "team/attachments.hpp"
#include "team/avatars.hpp"
#include "team/members.hpp"
#include "team/organizations.hpp"
#include "team/profile.hpp"
#include "team/teams.hpp"
#include "util/unicode.hpp"

namespace pelko::team {

namespace {

using ipc::Call;
using ipc::Mode;
using ipc::Value;

// Kept in lower case, but compared without regard to case, as HTTP header names are.
constexpr const char* ATTACHMENT_TYPE_HEADER = "x-attachment-content-type";

template <class T>
Value records(const std::vector<T>& values) {
    return json::array_of(values);
}

// Gives the front end an explicit null for "none", so that it stays distinct from an empty text.
Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

// The one holder that the setter writes and engine_setup reads. A static inside the function is
// built on first use, so the setter works even when it is called while other static objects are
// still being set up. Reading and replacing take no lock, so the source has to be in place before
// commands run.
EngineSetupSource& engine_setup_source() {
    static EngineSetupSource source;
    return source;
}

EngineSetup engine_setup(const Call& call) {
    // An empty std::function tests false, which is how "nothing registered yet" is told apart.
    if (const EngineSetupSource& source = engine_setup_source()) return source(call);
    // Both members get a callable because onboarding_status calls them without testing, and
    // calling an empty std::function throws.
    return EngineSetup{[] { return false; }, [] { return false; }};
}

// The MIME type an upload names in its header: taken when it could stand as a header value on
// the wire (an empty one included), else the generic type.
std::string attachment_type(const ipc::Bytes& request) {
    for (const auto& [name, value] : request.headers) {
        if (::strcasecmp(name.c_str(), ATTACHMENT_TYPE_HEADER) != 0) continue;
        if (header_text(value)) return value;
        // The first header of that name decides: when its value cannot be used, a later duplicate
        // is not looked at and the generic type applies.
        break;
    }
    return "application/octet-stream";
}

void register_members(ipc::Registry& registry) {
    registry.add("list_members", Mode::Async, [](Call&) { return records(list_members()); });
    // Gives the same list as "list_members", under a name of its own.
    registry.add("dm_members", Mode::Async, [](Call&) { return records(list_members()); });
    registry.add("invite_member", Mode::Async, [](Call& call) {
        invite_member(call.arg<std::string>("email"));
        return Value();
    });
    registry.add("resend_invitation", Mode::Async,
                 [](Call& call) { return Value(resend_invitation(call.arg<std::string>("invitationId"))); });
    registry.add("cancel_invitation", Mode::Async, [](Call& call) {
        cancel_invitation(call.arg<std::string>("invitationId"));
        return Value();
    });
}

void register_organizations(ipc::Registry& registry) {
    registry.add("list_pending_invitations", Mode::Async,
                 [](Call&) { return records(list_pending_invitations()); });
    registry.add("accept_invitation", Mode::Async,
                 [](Call& call) { return Value(accept_invitation(call.arg<std::string>("invitationId"))); });
    registry.add("list_my_organizations", Mode::Async,
                 [](Call&) { return records(list_my_organizations()); });
    registry.add("create_personal_organization", Mode::Async, [](Call& call) {
        return Value(create_personal_organization(call.arg<std::string>("name")));
    });
    registry.add("rename_organization", Mode::Async,
                 [](Call& call) { return Value(rename_organization(call.arg<std::string>("name"))); });
}

void register_profile(ipc::Registry& registry) {
    registry.add("get_onboarding_profile", Mode::Async, [](Call&) { return get_profile().to_json(); });
    registry.add("set_onboarding_profile", Mode::Async, [](Call& call) {
        // An argument the caller leaves out stays empty here; set_profile then sends null for it
        // or, for the title and the timezone, no key at all.
        Profile values;
        values.brell_color = call.opt_arg<std::string>("brellColor");
        values.brell_config = call.opt_arg<nlohmann::json>("brellConfig");
        values.attribution_source = call.opt_arg<std::string>("attributionSource");
        values.attribution_detail = call.opt_arg<std::string>("attributionDetail");
        // The caller only asks for the mark; the time comes from this machine's clock. A missing
        // flag and an explicit false act alike, and no time is set.
        if (call.opt_arg<bool>("markOnboarded").value_or(false)) values.onboarded_at = rfc3339_utc_now();
        values.title = call.opt_arg<std::string>("title");
        values.timezone = call.opt_arg<std::string>("timezone");
        return set_profile(values).to_json();
    });
    registry.add("get_telemetry_opt_out", Mode::Async,
                 [](Call&) { return Value(get_profile().telemetry_opt_out.value_or(false)); });
    registry.add("set_telemetry_opt_out", Mode::Async, [](Call& call) {
        Profile values;
        values.telemetry_opt_out = call.arg<bool>("optedOut");
        set_profile(values);
        return Value();
    });
    registry.add("get_locale", Mode::Async, [](Call&) { return optional_text(get_profile().locale); });
    registry.add("set_locale", Mode::Async, [](Call& call) {
        Profile values;
        values.locale = call.arg<std::string>("locale");
        set_profile(values);
        return Value();
    });
    registry.add("user_card_profile", Mode::Async, [](Call& call) {
        return user_card_profile(call.arg<std::string>("workosUserId")).to_json();
    });
    registry.add("rename_self", Mode::Async, [](Call& call) {
        const auth::WorkosUser user = rename_self(call.arg<std::string>("name"));
        try {
            // Sent only after rename_self has returned, so a rename that failed announces nothing.
            call.app().emit("identity://changed", auth::to_json(user));
        } catch (const std::exception&) {
            // The name is stored; a front end that cannot be told reads it on its next load.
        }
        return auth::to_json(user);
    });
    registry.add("onboarding_status", Mode::Async,
                 [](Call& call) { return onboarding_status(engine_setup(call)).to_json(); });
}

void register_teams(ipc::Registry& registry) {
    registry.add("list_teams", Mode::Async, [](Call&) { return records(list_teams()); });
    registry.add("create_team", Mode::Async,
                 [](Call& call) { return create_team(call.arg<std::string>("name")).to_json(); });
    registry.add("list_team_members", Mode::Async,
                 [](Call& call) { return records(list_team_members(call.arg<std::string>("teamId"))); });
    registry.add("add_team_member", Mode::Async, [](Call& call) {
        // Read in a statement of its own because C++ does not fix the order in which function
        // arguments are evaluated. With both arguments missing, the error is thus about "teamId"
        // each time.
        const std::string team_id = call.arg<std::string>("teamId");
        add_team_member(team_id, call.arg<std::string>("email"));
        return Value();
    });
    registry.add("remove_team_member", Mode::Async, [](Call& call) {
        const std::string team_id = call.arg<std::string>("teamId");
        remove_team_member(team_id, call.arg<std::string>("workosUserId"));
        return Value();
    });
}

void register_avatars(ipc::Registry& registry) {
    registry.add("upload_avatar", Mode::Async, [](Call& call) {
        const std::vector<std::uint8_t> data = call.arg<std::vector<std::uint8_t>>("data");
        const std::string content_type = call.arg<std::string>("contentType");
        // The string serves as a byte container: built from the iterator range, it keeps zero
        // bytes and the full length.
        upload_avatar(std::string(data.begin(), data.end()), content_type);
        return Value();
    });
    registry.add("avatar_data_url", Mode::Async, [](Call& call) {
        return optional_text(avatar_data_url(call.arg<std::string>("workosUserId")));
    });
    registry.add("avatar_data_url_by_email", Mode::Async, [](Call& call) {
        return optional_text(avatar_data_url_by_email(call.arg<std::string>("email")));
    });
    registry.add("remove_avatar", Mode::Async, [](Call&) {
        remove_avatar();
        return Value();
    });
}

void register_attachments(ipc::Registry& registry) {
    registry.add("message_attachment_upload", Mode::Async, [](Call& call) {
        // A call carries either named arguments or raw bytes; get_if gives null for the former.
        // The pointer refers into the call's own payload, so it must not outlive the handler.
        const auto* request = std::get_if<ipc::Bytes>(&call.payload());
        if (request == nullptr) throw Error("attachment upload expects a raw binary body");
        return Value(upload_message_attachment(request->body, attachment_type(*request)));
    });
    registry.add("message_attachment_data_url", Mode::Async, [](Call& call) {
        return optional_text(message_attachment_data_url(call.arg<std::string>("id")));
    });
    registry.add("message_attachment_download", Mode::Async, [](Call& call) {
        const std::string id = call.arg<std::string>("id");
        const std::string filename = call.arg<std::string>("filename");
        // The download comes before the folder lookup, and saving comes last: when either of the
        // first two fails, no file has been written.
        const DownloadedAttachment attachment = download_message_attachment(id);
        const std::optional<std::filesystem::path> folder = paths::downloads_dir();
        if (!folder) throw Error("unknown path");
        // Answers the path that save_attachment_into reports, not one built from the requested
        // name. A path on disk may hold bytes that are not valid UTF-8, which JSON text cannot
        // carry, hence the lossy decoding.
        return Value(
            unicode::decode_lossy(save_attachment_into(*folder, filename, attachment.bytes).string()));
    });
}

}  // namespace

// Replaces whatever was set before; passing an empty function brings back the "no engine" answers.
void set_engine_setup_source(EngineSetupSource source) { engine_setup_source() = std::move(source); }

// The command names differ across the groups, so the order of these calls does not matter.
void register_commands(ipc::Registry& registry) {
    register_members(registry);
    register_organizations(registry);
    register_profile(registry);
    register_teams(registry);
    register_avatars(registry);
    register_attachments(registry);
}

}  // namespace pelko::team
