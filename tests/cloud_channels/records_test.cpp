/*
 * Table-driven checks of how JSON text from the cloud service becomes records, and of how records
 * are written back as JSON. Each case pairs a text with the one string a reader should give for
 * it: a summary of the record, its rewritten JSON, or "error: " with the reason. A `Read` closes
 * over a decoder and a summary function, `outcome` runs it and turns exceptions into text, and
 * `run` compares the results case by case. Ids appear in the tables as `$ID`, `$UP` and `$OT`,
 * which `with_ids` replaces in both input and expectation. The last test skips the readers and
 * checks writers on records built in place.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cloud_channels/cloud_channels.hpp"

namespace pelko::cloud_channels {
namespace {

// One id in both spellings the service may send, and another one.
constexpr const char* ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Must stay the same id as `ID` apart from letter case. Cases send it in as `$UP` and expect `$ID`
// back, which is how they pin that readers bring ids to lower case.
constexpr const char* ID_UPPER = "0F8FAD5B-D9CB-469F-A165-70867728950E";
// A different id, so that a record with two id fields shows it when they are swapped or one is
// copied into the other.
constexpr const char* OTHER = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Takes the text by value and edits that copy, so the tables keep their tokens. `{"id":"$UP"}`
// becomes the same object with the upper-case id, and text without tokens comes back unchanged.
std::string with_ids(std::string text) {
    for (const auto& [from, to] :
         {std::pair{"$ID", ID}, std::pair{"$UP", ID_UPPER}, std::pair{"$OT", OTHER}}) {
        // Every pass searches again from the start, which ends only because no id contains a `$`.
        // A replacement that held its own token would loop forever.
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from))
            text.replace(at, std::string_view(from).size(), to);
    }
    return text;
}

using Read = std::function<std::string(const std::string&)>;

// What a read gives: the reader's summary of the record, or "error: " and the reader's reason.
std::string outcome(const Read& read, const std::string& text) {
    // Success and failure both end as a string, so one comparison serves both kinds of case.
    // Handlers are tried in order: an `Error` gives the last entry of its chain, and other
    // standard exceptions give `what()`.
    try {
        return read(with_ids(text));
    } catch (const Error& e) {
        // The reader's reason, which a decoding failure names after its own words.
        std::string reason = e.chain().back();
        constexpr std::string_view DECODING = "error decoding response body: ";
        // With the prefix gone, a fault reads the same whether it came through `decode_answer` or
        // straight from a `from_json`, so the tables need one wording, such as "error: missing
        // field `seq`". A reason without the prefix is left whole.
        if (reason.starts_with(DECODING)) reason.erase(0, DECODING.size());
        return "error: " + reason;
    } catch (const std::exception& e) {
        // Reached also by exceptions from the summary functions themselves, such as the
        // `std::out_of_range` of a vector's `at`.
        return std::string("error: ") + e.what();
    }
}

// Decodes the text as a whole answer of type `T`, then summarises it with `show`. Callers name `T`
// explicitly, because it can't be deduced from a lambda passed where a `std::function` is
// expected.
template <class T>
Read body(std::function<std::string(const T&)> show) {
    // `show` is captured by value since the returned function is called long after this parameter
    // is gone.
    return [show](const std::string& text) { return show(decode_answer<T>(text)); };
}

// A record with a writer is shown as it writes itself.
template <class T>
Read written() {
    return [](const std::string& text) { return decode_answer<T>(text).to_json().dump(); };
}
// Reads a JSON array of `T` and writes it back, so a case checks reader and writer in one step.
// Key order counts in the comparison, as the result is compared as text.
template <class T>
Read written_list() {
    return [](const std::string& text) {
        // Started as an array on purpose: a default-constructed value is null, and an empty list
        // would then be written as `null` and not `[]`.
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        // The whole list is decoded before the first item is written, so one bad element makes the
        // case an error and leaves no partial output.
        for (const T& item : decode_answer<std::vector<T>>(text)) array.push_back(item.to_json());
        return array.dump();
    };
}
// A payload record, read from a value already parsed.
template <class T>
Read payload(std::function<std::string(const T&)> show) {
    // Parsing and reading are separate steps here, unlike in `body`: `from_json` sees a finished
    // JSON value and not the text.
    return [show](const std::string& text) { return show(T::from_json(json::parse_strict(text))); };
}

// One line per channel, with "-" for an optional that is empty. A null title and an absent one
// therefore look alike, and the cases expect exactly that.
std::string show_channel(const CloudChannel& c) {
    std::string peers;
    // Each peer leaves a space behind it, also the last one, hence expectations such as
    // `peers=[u1/Ann ]`.
    for (const CloudPeer& peer : c.peers) peers += peer.workos_user_id + "/" + peer.name.value_or("-") + " ";
    return c.id + " seq=" + std::to_string(c.seq) + " unread=" + std::to_string(c.unread) +
           " mentions=" + std::to_string(c.mentions) + " title=" + c.title.value_or("-") + " peers=[" +
           peers + "]";
}

// Puts "-" for a missing position or missing metadata. Metadata is dumped as JSON, so an object
// and an array stay distinguishable in the expectation.
std::string show_message(const CloudMessage& m) {
    return m.id + " seq=" + (m.channel_seq ? std::to_string(*m.channel_seq) : "-") + " content=" + m.content +
           " created=" + m.created_at + " metadata=" + (m.metadata ? m.metadata->dump() : "-");
}

// One row of a table. `text` and `expected` may both hold id tokens; `name` serves only to label a
// failure.
struct Case {
    const char* name;
    Read read;
    std::string text;
    std::string expected;
};

void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // Adds the case's name to a failure message, since the line number alone would be the same
        // for every row. `EXPECT_EQ` doesn't stop the loop, so one run reports all failing rows.
        SCOPED_TRACE(c.name);
        // The expectation goes through `with_ids` too, because error texts can quote an id, as in
        // `invalid type: string "$ID"`.
        EXPECT_EQ(outcome(c.read, c.text), with_ids(c.expected));
    }
}

// The rules pinned here: a defaulted key may be absent but not null, an optional may be either,
// and a required key must be there. Key names match by exact case, and unlisted keys are ignored
// at each level, even when repeated, while a listed key given twice is an error.
TEST(WireRecords, ChannelsReadByTheirListedKeysOnly) {
    const Read channel = body<CloudChannel>(show_channel);
    // Ends each channel with ";", so an empty list gives an empty string and the number of
    // elements can be seen.
    const Read channels = body<std::vector<CloudChannel>>([](const std::vector<CloudChannel>& list) {
        std::string text;
        for (const CloudChannel& c : list) text += show_channel(c) + ";";
        return text;
    });
    // Absent `mentions` reads as 0, yet `"mentions":null` fails with "expected i64". With
    // `{"id":"$ID"}` both `seq` and `unread` are missing, and the error names `seq`, the one
    // declared first. `{"Seq":1,"seq":2,"UNREAD":0}` passes over `Seq` and `UNREAD`, so it is
    // `unread` that is reported missing.
    run({
        {"defaulted keys absent", channel, R"({"id":"$UP","seq":10,"unread":3})",
         "$ID seq=10 unread=3 mentions=0 title=- peers=[]"},
        {"optional null", channel, R"({"id":"$ID","seq":1,"unread":0,"title":null,"dmKey":null})",
         "$ID seq=1 unread=0 mentions=0 title=- peers=[]"},
        {"required keys missing, the first declared named", channel, R"({"id":"$ID"})",
         "error: missing field `seq`"},
        {"unread missing", channel, R"({"id":"$ID","seq":1})", "error: missing field `unread`"},
        {"null peers", channel, R"({"id":"$ID","seq":1,"unread":0,"peers":null})",
         "error: invalid type: null, expected a sequence"},
        {"null mentions", channel, R"({"id":"$ID","seq":1,"unread":0,"mentions":null})",
         "error: invalid type: null, expected i64"},
        {"unknown keys at every level", channel,
         R"({"id":"$ID","seq":1,"unread":0,"later":{"x":[1]},"peers":[{"workosUserId":"u1","name":"Ann","flag":true}]})",
         "$ID seq=1 unread=0 mentions=0 title=- peers=[u1/Ann ]"},
        {"a key in other case is an unknown key", channel, R"({"id":"$ID","Seq":1,"seq":2,"UNREAD":0})",
         "error: missing field `unread`"},
        {"a whole value of another type", channel, R"("$ID")",
         R"(error: invalid type: string "$ID", expected struct CloudChannel)"},
        {"a peer of another type", channel, R"({"id":"$ID","seq":1,"unread":0,"peers":[5]})",
         "error: invalid type: integer `5`, expected struct CloudPeer"},
        {"an id that is no UUID", channel, R"({"id":"abc","seq":1,"unread":0})",
         R"(error: invalid value: string "abc", expected UUID)"},
        {"a listed key twice", channel, R"({"id":"$ID","seq":1,"seq":2,"unread":0})",
         "error: duplicate field `seq`"},
        {"an unlisted key twice", channel, R"({"id":"$ID","x":1,"x":2,"seq":1,"unread":0})",
         "$ID seq=1 unread=0 mentions=0 title=- peers=[]"},
        {"a listed key twice in a nested record", channel,
         R"({"id":"$ID","seq":1,"unread":0,"peers":[{"workosUserId":"a","workosUserId":"b"}]})",
         "error: duplicate field `workosUserId`"},
        {"an unlisted key twice in a nested record", channel,
         R"({"id":"$ID","seq":1,"unread":0,"peers":[{"workosUserId":"a","n":1,"n":2}]})",
         "$ID seq=1 unread=0 mentions=0 title=- peers=[a/- ]"},
        {"white space after the value", channel, "{\"id\":\"$ID\",\"seq\":1,\"unread\":0} \n\t",
         "$ID seq=1 unread=0 mentions=0 title=- peers=[]"},
        {"one bad element fails the list", channels,
         R"([{"id":"$ID","seq":1,"unread":0},{"id":"$OT","seq":1}])", "error: missing field `unread`"},
        {"an empty list", channels, "[]", ""},
    });
    // Text after the value fails, whatever the JSON reader calls it.
    for (const char* text :
         {R"({"id":"$ID","seq":1,"unread":0} x)", R"({"id":"$ID","seq":1,"unread":0}{})"}) {
        SCOPED_TRACE(text);
        // Only the prefix is compared, as the wording belongs to the JSON library. `rfind` with
        // position 0 can match only at the very start, so it gives 0 for an error and `npos` for a
        // channel that was read.
        EXPECT_EQ(outcome(channel, text).rfind("error: ", 0), 0u);
    }
}

// Covers both integer widths of the records: `seq` is signed 64-bit, `peerIndex` unsigned 32-bit.
// A number written with a fraction or an exponent counts as floating point, whatever its value.
TEST(WireRecords, IntegersAreWholeSixtyFourBitNumbers) {
    const Read channel = body<CloudChannel>([](const CloudChannel& c) { return std::to_string(c.seq); });
    // `at(0)` throws on an empty list, which `outcome` would report as an error, so the frames
    // below always carry one participant.
    const Read frame = payload<CircleFrame>(
        [](const CircleFrame& f) { return std::to_string(f.participants.at(0).peer_index); });
    // The value is pasted in unquoted, so the caller decides its JSON type: `1.5` is a number,
    // `"\"5\""` a string.
    const auto seq = [](const char* value) {
        return std::string(R"({"id":"$ID","unread":0,"seq":)") + value + "}";
    };
    // Same idea, with the value placed inside the only participant; the closing text ends the
    // participant, the list and the frame.
    const auto peer = [](const char* value) {
        return std::string(R"({"channelId":"$ID","active":true,"participants":[{"userId":"u","peerIndex":)") +
               value + "}]}";
    };
    // 9223372036854775808 is 2^63, one more than the largest signed 64-bit value, and 4294967295
    // is 2^32 - 1, the largest `peerIndex`. `1e3` equals 1000 but is refused as `1000.0`.
    // Out-of-range numbers give "invalid value", whereas a wrong kind of value gives "invalid
    // type".
    run({
        {"-1", channel, seq("-1"), "-1"},
        {"1.5", channel, seq("1.5"), "error: invalid type: floating point `1.5`, expected i64"},
        {"1e3", channel, seq("1e3"), "error: invalid type: floating point `1000.0`, expected i64"},
        {"a string", channel, seq("\"5\""), R"(error: invalid type: string "5", expected i64)"},
        {"above the range", channel, seq("9223372036854775808"),
         "error: invalid value: integer `9223372036854775808`, expected i64"},
        {"peerIndex at its top", frame, peer("4294967295"), "4294967295"},
        {"peerIndex above", frame, peer("4294967296"),
         "error: invalid value: integer `4294967296`, expected u32"},
        {"peerIndex negative", frame, peer("-1"), "error: invalid value: integer `-1`, expected u32"},
    });
}

// Messages are read alone, inside a page and inside a turn, to show that a fault in a nested
// message surfaces with the same reason as in a lone one.
TEST(WireRecords, MessagesPagesAndTurns) {
    const Read message = body<CloudMessage>(show_message);
    // Counts are enough here, since the content of a message is checked by the cases that read one
    // alone.
    const Read page = body<FetchPage>([](const FetchPage& p) {
        return std::to_string(p.messages.size()) + " messages, " + std::to_string(p.reactions.size()) +
               " reactions";
    });
    const Read turn = body<StartTurnResp>([](const StartTurnResp& t) {
        return t.turn_id + " existed=" + (t.existed ? "true" : "false") +
               " depth=" + std::to_string(t.chain_depth) + " " + show_message(t.message);
    });
    // The inside of a message object, without braces and without `createdAt`, so that each case
    // can add its own keys. Closed as it stands, `"{" + m + "}"` is the case that misses
    // `createdAt`.
    const std::string m = R"("id":"$ID","channelId":"$OT","authorId":"u","content":"hi","clientMsgId":"$OT")";
    // `createdAt` is kept as plain text, so "not a time" is accepted. A page may leave out
    // `reactions` but not `messages`. In a turn, absent `existed` and `chainDepth` read as false
    // and 0, while a null `existed` is refused. The second message in the bad page has only an id,
    // so the first missing key is `channelId`.
    run({
        {"a working reply without a position", message,
         "{" + m + R"(,"createdAt":"2025-03-01T09:30:00.123Z","channelSeq":null})",
         "$ID seq=- content=hi created=2025-03-01T09:30:00.123Z metadata=-"},
        {"any time text, an object of metadata", message,
         "{" + m + R"(,"createdAt":"not a time","channelSeq":4,"metadata":{"circle":{"state":"active"}}})",
         R"($ID seq=4 content=hi created=not a time metadata={"circle":{"state":"active"}})"},
        {"an array of metadata", message, "{" + m + R"(,"createdAt":"t","metadata":[1,"a"]})",
         R"($ID seq=- content=hi created=t metadata=[1,"a"])"},
        {"null metadata, a system note", message,
         "{" + m + R"(,"createdAt":"t","metadata":null,"authorType":"system"})",
         "$ID seq=- content=hi created=t metadata=-"},
        {"no clientMsgId", message,
         R"({"id":"$ID","channelId":"$OT","authorId":"u","content":"hi","createdAt":"t"})",
         "error: missing field `clientMsgId`"},
        {"no createdAt", message, "{" + m + "}", "error: missing field `createdAt`"},
        {"a page without reactions", page, R"({"messages":[{)" + m + R"(,"createdAt":"t"}]})",
         "1 messages, 0 reactions"},
        {"a page without messages", page, R"({"reactions":[]})", "error: missing field `messages`"},
        {"one bad message fails the page", page,
         R"({"messages":[{)" + m + R"(,"createdAt":"t"},{"id":"$ID"}]})", "error: missing field `channelId`"},
        {"a turn with its defaults", turn,
         R"({"turnId":"turn-1","message":{)" + m + R"(,"createdAt":"t","state":"working"}})",
         "turn-1 existed=false depth=0 $ID seq=- content=hi created=t metadata=-"},
        {"a turn that existed", turn,
         R"({"turnId":"turn-1","message":{)" + m + R"(,"createdAt":"t"},"existed":true,"chainDepth":2})",
         "turn-1 existed=true depth=2 $ID seq=- content=hi created=t metadata=-"},
        {"a null default", turn,
         R"({"turnId":"turn-1","message":{)" + m + R"(,"createdAt":"t"},"existed":null})",
         "error: invalid type: null, expected a boolean"},
        {"a message of another type", turn, R"({"turnId":"turn-1","message":"x"})",
         R"(error: invalid type: string "x", expected struct CloudMessage)"},
    });
}

// A frame is strict about repeats among its own listed keys and lenient inside its payload, where
// the later value wins.
TEST(WireRecords, StreamFramesCheckOnlyTheirOwnKeysForRepeats) {
    // Written out by hand because a frame enters through `SseData::from_frame` and not through
    // `decode_answer`.
    const Read frame = [](const std::string& text) {
        const SseData data = SseData::from_frame(text);
        std::string shown = std::to_string(data.event_seq) + " " + data.channel_id.value_or("-") + " " +
                            data.kind + " " + data.payload.dump();
        // Only this kind has its payload read on as a record. For another kind the payload is just
        // shown, so an unknown kind such as "later" passes.
        if (data.kind == "message") shown += " | " + show_message(CloudMessage::from_json(data.payload));
        return shown;
    };
    // An ended circle may come with neither a start nor participants, which the summary shows as
    // "-" and 0.
    const Read circle = payload<CircleFrame>([](const CircleFrame& f) {
        return f.channel_id + " " + (f.active ? "active" : "ended") +
               " started=" + f.started_at.value_or("-") + " members=" + std::to_string(f.participants.size());
    });
    // Keeps the ids in the order they came, each followed by a space; no ids give an empty string.
    const Read deleted = payload<DeleteEvent>([](const DeleteEvent& event) {
        std::string ids;
        for (const std::string& id : event.ids) ids += id + " ";
        return ids;
    });
    const Read presence = body<PresenceSnapshot>(
        [](const PresenceSnapshot& p) { return std::to_string(p.online.size()) + " online"; });
    const Read reaction = payload<ReactionEvent>([](const ReactionEvent& r) {
        return r.message_id + " " + r.participant_id + " " + r.emoji + " " + r.op;
    });
    // In the first case the payload holds `content` twice: the dump keeps "second", and the
    // message read from it has the same. `"payload":null` counts as present and is shown as
    // `null`, while leaving the key out is an error. The second live room sends its keys in
    // another order and still comes out as `channelId`, `startedAt`, `participants`, with
    // `peerIndex` before `userId`.
    run({
        {"a message frame whose payload repeats content", frame,
         R"({"eventSeq":7,"channelId":"$UP","kind":"message","payload":{"id":"$ID","channelId":"$OT","authorId":"u","content":"first","content":"second","clientMsgId":"$OT","createdAt":"t"}})",
         R"(7 $ID message {"authorId":"u","channelId":"$OT","clientMsgId":"$OT","content":"second","createdAt":"t","id":"$ID"} | $ID seq=- content=second created=t metadata=-)"},
        {"eventSeq twice", frame, R"({"eventSeq":1,"eventSeq":2,"kind":"x","payload":null})",
         "error: duplicate field `eventSeq`"},
        {"payload twice", frame, R"({"eventSeq":1,"kind":"x","payload":{"a":1},"payload":null})",
         "error: duplicate field `payload`"},
        {"an unlisted key twice", frame, R"({"eventSeq":1,"v":1,"v":2,"kind":"x","payload":null})",
         "1 - x null"},
        {"no channel, a null payload, an unknown kind", frame,
         R"({"eventSeq":0,"channelId":null,"kind":"later","payload":null})", "0 - later null"},
        {"no payload", frame, R"({"eventSeq":1,"kind":"turn"})", "error: missing field `payload`"},
        {"a frame of another type", frame, "[]", "error: invalid type: sequence, expected struct SseData"},
        {"a circle frame with its defaults", circle, R"({"channelId":"$ID","active":false})",
         "$ID ended started=- members=0"},
        {"null participants", circle, R"({"channelId":"$ID","active":true,"participants":null})",
         "error: invalid type: null, expected a sequence"},
        {"deletions of none", deleted, R"({"ids":[]})", ""},
        {"deletions in upper case", deleted, R"({"ids":["$UP","$OT"]})", "$ID $OT "},
        {"a deletion that is no UUID", deleted, R"({"ids":["$ID","x"]})",
         R"(error: invalid value: string "x", expected UUID)"},
        {"a reaction", reaction, R"({"messageId":"$UP","participantId":"p","emoji":"+1","op":"Add"})",
         "$ID p +1 Add"},
        {"nobody online", presence, R"({"online":[]})", "0 online"},
        {"presence without online", presence, "{}", "error: missing field `online`"},
        {"no live rooms", written_list<CircleActive>(), "[]", "[]"},
        {"live rooms as an object", written_list<CircleActive>(), "{}",
         "error: invalid type: map, expected a sequence"},
        {"live rooms of none and of two members", written_list<CircleActive>(),
         R"([{"channelId":"$UP","startedAt":"s","participants":[]},{"participants":[{"userId":"a","peerIndex":0},{"userId":"b","peerIndex":1}],"startedAt":"s2","channelId":"$OT"}])",
         R"([{"channelId":"$ID","startedAt":"s","participants":[]},{"channelId":"$OT","startedAt":"s2","participants":[{"peerIndex":0,"userId":"a"},{"peerIndex":1,"userId":"b"}]}])"},
        {"a live room without its start", written_list<CircleActive>(),
         R"([{"channelId":"$ID","participants":[]}])", "error: missing field `startedAt`"},
    });
}

// Reads directory lists and writes them back: output order is fixed whatever the input order, an
// absent optional is written as an explicit null, and unlisted keys are dropped.
TEST(WireRecords, DirectoryRecordsWriteEveryKeyInOrder) {
    // `label()` falls back in steps. The three members of the case have an id only, an email, and
    // a name with an email, and give `u1`, `b@x` and `C`: name first, then email, then id.
    const Read labels = body<std::vector<ChannelMember>>([](const std::vector<ChannelMember>& list) {
        std::string text;
        for (const ChannelMember& member : list) text += member.label() + ";";
        return text;
    });
    // The first public channel arrives as `joined`, `members`, `id`, `extra` and leaves as `id`,
    // `title`, `projectUid`, `members`, `joined`, with two nulls filled in and `extra` gone. In
    // the other-case row `TYPE` is ignored next to `type`, so no duplicate is reported, but `Role`
    // doesn't count as `role`, which is then missing.
    run({
        {"public channels with nulls", written_list<PublicChannel>(),
         R"([{"joined":false,"members":3,"id":"$UP","extra":1},{"id":"$OT","title":"T","projectUid":"p","members":1,"joined":true}])",
         R"([{"id":"$ID","title":null,"projectUid":null,"members":3,"joined":false},{"id":"$OT","title":"T","projectUid":"p","members":1,"joined":true}])"},
        {"a public channel whose id is no UUID", written_list<PublicChannel>(),
         R"([{"id":"x","members":3,"joined":false}])", R"(error: invalid value: string "x", expected UUID)"},
        {"participants", written_list<Participant>(),
         R"([{"role":"owner","type":"person","id":"u1","teamSize":null},{"id":"t1","type":"team","name":"Ops","email":null,"role":"member","teamSize":4,"pending":true}])",
         R"([{"id":"u1","type":"person","name":null,"email":null,"role":"owner","teamSize":null,"pending":null},{"id":"t1","type":"team","name":"Ops","email":null,"role":"member","teamSize":4,"pending":true}])"},
        {"a team size with a fraction", written_list<Participant>(),
         R"([{"id":"t","type":"team","role":"m","teamSize":3.5}])",
         "error: invalid type: floating point `3.5`, expected i64"},
        {"a role twice", written_list<Participant>(), R"([{"id":"t","type":"team","role":"m","role":"n"}])",
         "error: duplicate field `role`"},
        {"keys in another case", written_list<Participant>(),
         R"([{"id":"t","TYPE":"team","type":"x","Role":"m"}])", "error: missing field `role`"},
        {"agents", written_list<AgentDirectoryEntry>(),
         R"([{"mentionId":"agent:1","projectUid":"p","hasAvatar":false}])",
         R"([{"mentionId":"agent:1","projectUid":"p","name":null,"projectName":null,"spaceProjectId":null,"hasAvatar":false}])"},
        {"an agent without hasAvatar", written_list<AgentDirectoryEntry>(),
         R"([{"mentionId":"a","projectUid":"p"}])", "error: missing field `hasAvatar`"},
        {"an agent without its ids", written_list<AgentDirectoryEntry>(), R"([{"hasAvatar":true}])",
         "error: missing field `mentionId`"},
        {"members shown by their label", labels,
         R"([{"workosUserId":"u1"},{"workosUserId":"u2","email":"b@x"},{"workosUserId":"u3","name":"C","email":"c@x"}])",
         "u1;b@x;C;"},
        {"a member of another type", labels, "[null]",
         "error: invalid type: null, expected struct ChannelMember"},
        {"an empty list", labels, "[]", ""},
    });
}

// The same read-and-rewrite check for search hits, mentions, threads and inbox marks, with input
// keys shuffled in some rows so that a writer echoing the input order would fail.
TEST(WireRecords, PersonalViewRecordsKeepTheirTableOrder) {
    // A position may be negative (-3) but not a string or 12.5. Optional ids are normalised as
    // well: `threadRootId` goes in as `$UP` and comes out as `$ID`. An inbox `state` may be any
    // text, such as "later", but not null.
    run({
        {"a search hit without its optional keys", written_list<MessageSearchHit>(),
         R"([{"createdAt":"c","snippet":"s","authorName":"A","authorType":"human","channelSeq":-3,"conversationLabel":"L","channelType":"dm","channelId":"$UP","messageId":"$UP","later":1}])",
         R"([{"messageId":"$ID","channelId":"$ID","channelType":"dm","conversationLabel":"L","spaceProjectId":null,"channelSeq":-3,"replyTo":null,"authorType":"human","authorName":"A","snippet":"s","createdAt":"c"}])"},
        {"a search hit with a string position", written_list<MessageSearchHit>(),
         R"([{"messageId":"$ID","channelId":"$ID","channelType":"dm","conversationLabel":"L","channelSeq":"12","authorType":"h","authorName":"A","snippet":"s","createdAt":"c"}])",
         R"(error: invalid type: string "12", expected i64)"},
        {"a search hit at 12.5", written_list<MessageSearchHit>(),
         R"([{"messageId":"$ID","channelId":"$ID","channelType":"dm","conversationLabel":"L","channelSeq":12.5,"authorType":"h","authorName":"A","snippet":"s","createdAt":"c"}])",
         "error: invalid type: floating point `12.5`, expected i64"},
        {"a mention", written_list<MentionLogItem>(),
         R"([{"id":9,"channelId":"$UP","channelType":"project","messageId":"$OT","authorId":"agent:x","snippet":"s","threadRootId":"$UP","createdAt":"c"}])",
         R"([{"id":9,"channelId":"$ID","channelType":"project","channelTitle":null,"spaceProjectId":null,"messageId":"$OT","authorId":"agent:x","snippet":"s","threadRootId":"$ID","createdAt":"c"}])"},
        {"a thread without replies", written_list<ThreadSummary>(),
         R"([{"rootMessageId":"$UP","channelId":"$OT","channelType":"dm","rootAuthorType":"human","rootAuthorId":"u","rootSnippet":"r","replyCount":0,"lastActivitySeq":5,"lastReadSeq":5,"unread":0,"policy":"followed","lastActivityAt":"a"}])",
         R"([{"rootMessageId":"$ID","channelId":"$OT","channelType":"dm","channelTitle":null,"spaceProjectId":null,"rootAuthorType":"human","rootAuthorId":"u","rootSnippet":"r","replyCount":0,"lastActivitySeq":5,"lastReadSeq":5,"unread":0,"policy":"followed","lastReplyAuthorType":null,"lastReplyAuthorId":null,"lastReplySnippet":null,"lastActivityAt":"a"}])"},
        {"a thread of another type", written_list<ThreadSummary>(), "[true]",
         "error: invalid type: boolean `true`, expected struct ThreadSummary"},
        {"an inbox mark of any state", written<InboxItemState>(),
         R"({"notedAt":"n","state":"later","itemRef":"r","itemType":"dm"})",
         R"({"itemType":"dm","itemRef":"r","state":"later","snoozeUntil":null,"snippet":null,"notedAt":"n","doneAt":null})"},
        {"an inbox mark with a null state", written<InboxItemState>(),
         R"({"notedAt":"n","state":null,"itemRef":"r","itemType":"dm"})",
         "error: invalid type: null, expected a string"},
    });
}

// These records are built directly and only written, so no reader is involved. They are filled by
// position: reordering members of the same type in a struct would still compile, and would show
// here as values under the wrong keys.
TEST(FrontEndRecords, WritersKeepTheDeclaredOrderAndWriteNulls) {
    const ChannelMessage message{ID,   OTHER,     std::nullopt, "agent", "agent:1",    std::nullopt,
                                 "w…", "working", OTHER,        "c",     std::nullopt, std::nullopt};
    EXPECT_EQ(
        message.to_json().dump(),
        with_ids(
            R"({"id":"$ID","channelId":"$OT","channelSeq":null,"authorType":"agent","authorId":"agent:1","replyTo":null,"content":"w…","state":"working","clientMsgId":"$OT","createdAt":"c","editedAt":null,"metadata":null})"));
    // Here the optional fields hold values, the counterpart to the message above. The order
    // differs too: `authorType` comes after `createdAt`.
    const DmMessage dm{ID, OTHER, 4, "u", "hi", OTHER, "c", "human", ID, "sent", "e"};
    EXPECT_EQ(
        dm.to_json().dump(),
        with_ids(
            R"({"id":"$ID","channelId":"$OT","channelSeq":4,"authorId":"u","content":"hi","clientMsgId":"$OT","createdAt":"c","authorType":"human","replyTo":"$ID","state":"sent","editedAt":"e"})"));
    // The four counters have different values, 10, 7, 3 and 1, so a mix-up between any two of them
    // changes the output.
    const ProjectChannel channel{ID, "p", std::nullopt, "T", 10, 7, 3, 1, std::nullopt};
    EXPECT_EQ(
        channel.to_json().dump(),
        with_ids(
            R"({"id":"$ID","projectUid":"p","spaceProjectId":null,"title":"T","lastSeq":10,"lastReadSeq":7,"unread":3,"mentions":1,"visibility":null})"));
    // A peer is written with its id under `id`, unlike the `workosUserId` key that channels from
    // the service use for theirs.
    const DmChannel conversation{ID, std::nullopt, {DmPeer{"u1", std::nullopt, "a@x"}}, 3, 1, 2, "u"};
    EXPECT_EQ(
        conversation.to_json().dump(),
        with_ids(
            R"({"id":"$ID","dmKey":null,"peers":[{"id":"u1","name":null,"email":"a@x"}],"lastSeq":3,"lastReadSeq":1,"unread":2,"updatedAt":"u"})"));
    // The parentheses around the braced list matter: a macro splits its arguments at commas that
    // are inside braces only, so `MessageReaction{ID, "p", "+1"}` written directly here would not
    // compile.
    EXPECT_EQ(MessageReaction({ID, "p", "+1"}).to_json().dump(),
              with_ids(R"({"messageId":"$ID","participantId":"p","emoji":"+1"})"));
}

}  // namespace
}  // namespace pelko::cloud_channels
