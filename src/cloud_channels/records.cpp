#include "cloud_channels/cloud_channels.hpp"

namespace pelko::cloud_channels {

namespace {

// A field with a default: only an absent key takes it; a null is a value of the wrong type.
template <class T>
T or_default(const json::ObjectReader& reader, std::string_view key, T fallback) {
    const json::Json* member = reader.find(key);
    return member == nullptr ? std::move(fallback) : json::read<T>(*member);
}

std::string uuid_field(const json::ObjectReader& reader, std::string_view key) {
    return reader.field<json::Uuid>(key).text;
}

std::optional<std::string> optional_uuid(const json::ObjectReader& reader, std::string_view key) {
    std::optional<json::Uuid> id = reader.optional<json::Uuid>(key);
    return id ? std::optional<std::string>(id->text) : std::nullopt;
}

template <class T>
std::vector<T> records(const json::Json& value) {
    if (!value.is_array()) json::invalid_type(value, "a sequence");
    std::vector<T> items;
    items.reserve(value.size());
    for (const json::Json& item : value) items.push_back(T::from_json(item));
    return items;
}

template <class T>
std::vector<T> records_or_empty(const json::ObjectReader& reader, std::string_view key) {
    const json::Json* member = reader.find(key);
    return member == nullptr ? std::vector<T>() : records<T>(*member);
}

}  // namespace

CloudPeer CloudPeer::from_json(const cloud::Json& value) {
    json::ObjectReader reader(value, "CloudPeer");
    CloudPeer peer;
    peer.workos_user_id = reader.field<std::string>("workosUserId");
    peer.name = reader.optional<std::string>("name");
    peer.email = reader.optional<std::string>("email");
    return peer;
}

CloudChannel CloudChannel::from_json(const cloud::Json& value) {
    json::ObjectReader reader(value, "CloudChannel");
    CloudChannel channel;
    channel.id = uuid_field(reader, "id");
    channel.dm_key = reader.optional<std::string>("dmKey");
    channel.project_uid = reader.optional<std::string>("projectUid");
    channel.space_project_id = reader.optional<std::string>("spaceProjectId");
    channel.title = reader.optional<std::string>("title");
    channel.seq = reader.field<std::int64_t>("seq");
    channel.peers = records_or_empty<CloudPeer>(reader, "peers");
    channel.unread = reader.field<std::int64_t>("unread");
    channel.mentions = or_default<std::int64_t>(reader, "mentions", 0);
    channel.visibility = reader.optional<std::string>("visibility");
    return channel;
}

CloudMessage CloudMessage::from_json(const cloud::Json& value) {
    json::ObjectReader reader(value, "CloudMessage");
    CloudMessage message;
    message.id = uuid_field(reader, "id");
    message.channel_id = uuid_field(reader, "channelId");
    message.channel_seq = reader.optional<std::int64_t>("channelSeq");
    message.author_id = reader.field<std::string>("authorId");
    message.content = reader.field<std::string>("content");
    message.client_msg_id = uuid_field(reader, "clientMsgId");
    message.created_at = reader.field<std::string>("createdAt");
    message.author_type = reader.optional<std::string>("authorType");
    message.state = reader.optional<std::string>("state");
    message.reply_to = optional_uuid(reader, "replyTo");
    message.edited_at = reader.optional<std::string>("editedAt");
    message.metadata = reader.optional<cloud::Json>("metadata");
    return message;
}

CloudReaction CloudReaction::from_json(const cloud::Json& value) {
    json::ObjectReader reader(value, "CloudReaction");
    CloudReaction reaction;
    reaction.message_id = uuid_field(reader, "messageId");
    reaction.participant_id = reader.field<std::string>("participantId");
    reaction.emoji = reader.field<std::string>("emoji");
    return reaction;
}

FetchPage FetchPage::from_json(const cloud::Json& value) {
    json::ObjectReader reader(value, "FetchPage");
    FetchPage page;
    page.messages = records<CloudMessage>(reader.field<json::Json>("messages"));
    page.reactions = records_or_empty<CloudReaction>(reader, "reactions");
    return page;
}

ContextRef ContextRef::from_json(const cloud::Json& value) {
    json::ObjectReader reader(value, "ContextRef");
    return ContextRef{reader.field<std::string>("relPath"), reader.field<std::string>("kind")};
}

nlohmann::ordered_json ContextRef::to_json() const {
    nlohmann::ordered_json value;
    value["relPath"] = rel_path;
    value["kind"] = kind;
    return value;
}

std::vector<ContextRef> context_refs_from_json(const cloud::Json& value) {
    return records<ContextRef>(value);
}

}  // namespace pelko::cloud_channels
