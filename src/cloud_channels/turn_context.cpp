/*
 * Builds the text and images that give an agent's turn its view of one channel thread. The text
 * grows in a fixed order: people with their mention tokens, the thread's messages under their
 * authors' names, then the closing instruction. Image ids are gathered from the messages on the
 * way and fetched once the text is complete. The four list reads go through or_empty and failed
 * image fetches are logged, so a failing source thins the context instead of ending the turn.
 */
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cloud_channels/public_channels.hpp"
#include "cloud_channels/turns.hpp"
#include "team/attachments.hpp"
#include "team/members.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"

namespace pelko::cloud_channels {
namespace {

constexpr std::string_view TARGET = "pelko_lib";
// Group 1 is the id, which runs to the first closing parenthesis: "![plan](attachment:a1)" gives
// "a1". The alt text may be empty, the id may not, and a link without the leading "!" does not
// match.
constexpr std::string_view IMAGE_LINK = R"(!\[[^\]]*\]\(attachment:([^)]+)\))";
constexpr std::string_view PERSONAL_AGENT_PREFIX = "brell:";

constexpr std::string_view PEOPLE_HEADING =
    "People in this channel \u2014 to notify someone (only when you need their attention), include their "
    "exact token below VERBATIM. Plain \"@name\" does NOT notify anyone; the `mention:<id>` part is what "
    "pings them.\n\n";
constexpr std::string_view THREAD_HEADING = "Conversation in this thread:\n\n";
constexpr std::string_view CLOSING = "\nRespond to the latest message.";

// Compiled on first use and shared by every thread afterwards: a compiled ICU pattern may be
// matched from several threads at once, each with a matcher of its own.
const icu::RegexPattern& image_link_pattern() {
    static const std::unique_ptr<icu::RegexPattern> pattern = [] {
        UErrorCode status = U_ZERO_ERROR;
        UParseError parse_error;
        std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
            icu::UnicodeString::fromUTF8(icu::StringPiece(IMAGE_LINK.data(), IMAGE_LINK.size())), 0,
            parse_error, status));
        if (U_FAILURE(status) || !compiled) {
            // A pattern fixed in the source that does not compile is a fault of the program.
            log::to_stderr("valid image-attachment regex");
            std::abort();
        }
        return compiled;
    }();
    return *pattern;
}

// T cannot be deduced from a lambda, so callers name it. Only std::exception and its descendants
// are turned into an empty list.
template <class T>
std::vector<T> or_empty(const std::function<std::vector<T>()>& read) {
    try {
        return read();
    } catch (const std::exception&) {
        // A source that cannot be read only leaves its part of the context out.
        return {};
    }
}

// Strips repeated prefixes too: "brell:brell:u1" becomes "u1".
std::string without_personal_prefix(std::string_view id) {
    while (id.starts_with(PERSONAL_AGENT_PREFIX)) id.remove_prefix(PERSONAL_AGENT_PREFIX.size());
    return std::string(id);
}

// The result refers into the map or to the key itself, so both must outlive it; callers here copy
// it at once.
const std::string& name_or(const std::map<std::string, std::string>& names, const std::string& key) {
    const auto found = names.find(key);
    return found == names.end() ? key : found->second;
}

// With "u1" known as "Ana", the agent author "brell:u1" reads "Brell of Ana (agent)". An unknown
// person is shown by id, while an unknown project agent gets a generic name.
std::string author_name(const ChannelMessage& message, const std::map<std::string, std::string>& members,
                        const std::map<std::string, std::string>& agents) {
    if (message.author_type == "agent") {
        if (message.author_id.starts_with(PERSONAL_AGENT_PREFIX)) {
            const std::string person = without_personal_prefix(message.author_id);
            return "Brell of " + name_or(members, person) + " (agent)";
        }
        const auto found = agents.find(message.author_id);
        return found == agents.end() ? std::string("Project Agent (agent)") : found->second + " (agent)";
    }
    if (message.author_type == "system") return "System";
    return name_or(members, message.author_id);
}

}  // namespace

std::vector<std::string> image_attachment_ids(std::string_view text) {
    std::vector<std::string> ids;
    UErrorCode status = U_ZERO_ERROR;
    // The matcher refers to this string without copying it, so it must stay a named local that
    // outlives the matcher.
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
    std::unique_ptr<icu::RegexMatcher> matcher(image_link_pattern().matcher(input, status));
    if (U_FAILURE(status)) return ids;
    // Ids come in text order with repeats kept; a matching error ends the search and keeps those
    // already found.
    while (matcher->find(status) && U_SUCCESS(status)) {
        std::string id;
        matcher->group(1, status).toUTF8String(id);
        if (U_FAILURE(status)) break;
        ids.push_back(std::move(id));
    }
    return ids;
}

TurnContext build_cloud_turn_context(const db::Pool& pool, const std::string& channel_id,
                                     const std::string& root_message_id) {
    // Message ids are compared with this as text, so the form uuid::parse returns is used; an id
    // it does not parse is compared as given.
    const std::string root = uuid::parse(root_message_id).value_or(root_message_id);
    const std::vector<ChannelMessage> messages =
        or_empty<ChannelMessage>([&] { return cached_channel_messages(pool, channel_id); });

    std::map<std::string, std::string> members;
    for (const team::Member& member : or_empty<team::Member>([] { return team::list_members(); })) {
        // Without a user id there is no key by which a message's author could be looked up.
        if (!member.workos_user_id) continue;
        members[*member.workos_user_id] = member.name    ? *member.name
                                          : member.email ? *member.email
                                                         : *member.workos_user_id;
    }

    TurnContext context;
    std::string& text = context.text;
    const std::vector<ChannelMember> people =
        or_empty<ChannelMember>([&] { return list_members(channel_id); });
    // The heading explains tokens listed below it, so an empty or unreadable list drops the whole
    // section.
    if (!people.empty()) {
        text += PEOPLE_HEADING;
        for (const ChannelMember& person : people) {
            const std::string& label = person.label();
            // Label "Ana" with id "u1" gives "- Ana: [@Ana](mention:u1)".
            text += "- " + label + ": [@" + label + "](mention:" + person.workos_user_id + ")\n";
        }
        text += '\n';
    }

    std::map<std::string, std::string> agents;
    for (const AgentDirectoryEntry& entry :
         or_empty<AgentDirectoryEntry>([] { return agents_directory(); })) {
        // A blank name is left out so that author_name uses its generic name rather than printing
        // an empty one.
        if (entry.name && !unicode::trim_white_space(*entry.name).empty())
            agents[entry.mention_id] = *entry.name;
    }

    text += THREAD_HEADING;
    std::vector<std::string> image_ids;
    for (const ChannelMessage& message : messages) {
        // The thread is the root message and its direct replies; a reply to a reply is not
        // followed.
        if (message.id != root && message.reply_to != root) continue;
        if (unicode::trim_white_space(message.content).empty()) continue;
        for (std::string& id : image_attachment_ids(message.content)) {
            // The first mention keeps its place, and that order decides which images survive the
            // limit below.
            if (std::find(image_ids.begin(), image_ids.end(), id) == image_ids.end())
                image_ids.push_back(std::move(id));
        }
        text += author_name(message, members, agents) + ": " + message.content + "\n";
    }
    text += CLOSING;

    // Cutting before the fetch spares the requests for surplus images. A failed fetch is not made
    // up for: with three ids and a limit of two, one failure leaves one image.
    if (image_ids.size() > MAX_TURN_IMAGES) {
        log::info(TARGET, "channel {}: {} images in thread, hydrating the first {}", channel_id,
                  image_ids.size(), MAX_TURN_IMAGES);
        image_ids.resize(MAX_TURN_IMAGES);
    }
    for (const std::string& id : image_ids) {
        try {
            // No value means the attachment was not found, an exception that fetching failed; both
            // skip just this image.
            if (std::optional<std::string> data_url = team::message_attachment_data_url(id)) {
                context.images.push_back(std::move(*data_url));
            } else {
                log::warn(TARGET, "channel {}: image attachment {} not found", channel_id, id);
            }
        } catch (const std::exception& e) {
            log::warn(TARGET, "channel {}: image attachment {} fetch failed: {}", channel_id, id,
                      full_message(e));
        }
    }
    return context;
}

}  // namespace pelko::cloud_channels
