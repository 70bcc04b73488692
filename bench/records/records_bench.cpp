// Records declared once against records written by hand: 100,000 channel messages written to JSON
// text and read back strictly, through hand-written functions of the form the records had (kept
// here as the anchor) and through the field list of util/record.hpp. The last line prints
// ratio=<declared time>/<hand-written time>, which should stay at or below 1.1.
//
// With PELKO_BENCH_TINY set it is 2,000 messages, so CI proves the benchmark works in a moment.
// The two forms take turns within each of ten rounds, the first of a round alternating, so that
// on a shared machine a load that comes and goes falls on both forms alike, and the form run first
// does not pay alone for the heap's first growth. The figures are the medians of each form's rounds
// (common/alternating.hpp); `cpu_ratio=` is printed before the ratio.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "../common/alternating.hpp"
#include "../common/ratio.hpp"
#include "util/json.hpp"
#include "util/record.hpp"

namespace pelko {
namespace {

int message_count() { return std::getenv("PELKO_BENCH_TINY") != nullptr ? 2'000 : 100'000; }

// The members of a channel message, as both forms hold them.
struct MessageFields {
    std::string id;
    std::string channel_id;
    std::int64_t channel_seq = 0;
    std::string author_type;
    std::string author_id;
    std::optional<std::string> reply_to;
    std::string content;
    std::string state;
    std::string client_msg_id;
    std::int32_t reply_count = 0;
    std::optional<std::int64_t> thread_last_seq;
    std::optional<std::string> edited_at;
    std::string created_at;
    std::string updated_at;
};

struct HandMessage : MessageFields {
    nlohmann::ordered_json to_json() const {
        nlohmann::ordered_json json = nlohmann::ordered_json::object();
        json["id"] = id;
        json["channelId"] = channel_id;
        json["channelSeq"] = channel_seq;
        json["authorType"] = author_type;
        json["authorId"] = author_id;
        json["replyTo"] = json::or_null(reply_to);
        json["content"] = content;
        json["state"] = state;
        json["clientMsgId"] = client_msg_id;
        json["replyCount"] = reply_count;
        json["threadLastSeq"] = json::or_null(thread_last_seq);
        json["editedAt"] = json::or_null(edited_at);
        json["createdAt"] = created_at;
        json["updatedAt"] = updated_at;
        return json;
    }
    static HandMessage from_json(const json::Json& value) {
        const json::ObjectReader record(value, "Message");
        HandMessage message;
        message.id = record.field<std::string>("id");
        message.channel_id = record.field<std::string>("channelId");
        message.channel_seq = record.field<std::int64_t>("channelSeq");
        message.author_type = record.field<std::string>("authorType");
        message.author_id = record.field<std::string>("authorId");
        message.reply_to = record.optional<std::string>("replyTo");
        message.content = record.field<std::string>("content");
        message.state = record.field<std::string>("state");
        message.client_msg_id = record.field<std::string>("clientMsgId");
        message.reply_count = record.field<std::int32_t>("replyCount");
        message.thread_last_seq = record.optional<std::int64_t>("threadLastSeq");
        message.edited_at = record.optional<std::string>("editedAt");
        message.created_at = record.field<std::string>("createdAt");
        message.updated_at = record.field<std::string>("updatedAt");
        return message;
    }
};

struct DeclaredMessage : MessageFields {
    static constexpr std::string_view NAME = "Message";
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &DeclaredMessage::id),
        record::field("channelId", &DeclaredMessage::channel_id),
        record::field("channelSeq", &DeclaredMessage::channel_seq),
        record::field("authorType", &DeclaredMessage::author_type),
        record::field("authorId", &DeclaredMessage::author_id),
        record::field("replyTo", &DeclaredMessage::reply_to),
        record::field("content", &DeclaredMessage::content),
        record::field("state", &DeclaredMessage::state),
        record::field("clientMsgId", &DeclaredMessage::client_msg_id),
        record::field("replyCount", &DeclaredMessage::reply_count),
        record::field("threadLastSeq", &DeclaredMessage::thread_last_seq),
        record::field("editedAt", &DeclaredMessage::edited_at),
        record::field("createdAt", &DeclaredMessage::created_at),
        record::field("updatedAt", &DeclaredMessage::updated_at),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
    static DeclaredMessage from_json(const json::Json& value) { return record::read<DeclaredMessage>(value); }
};

template <class M>
std::vector<M> messages() {
    std::vector<M> out(static_cast<std::size_t>(message_count()));
    for (std::size_t i = 0; i < out.size(); ++i) {
        M& m = out[i];
        m.id = "01JD6TAVL1NDESKT0PC11EN" + std::to_string(100 + i % 900);
        m.channel_id = "3f1c2b7e-8a4d-4c1e-9b2f-6d5e4a3b2c1d";
        m.channel_seq = static_cast<std::int64_t>(i);
        m.author_type = i % 2 == 0 ? "user" : "agent";
        m.author_id = "user_01JD6TAVL1";
        if (i % 3 == 0) m.reply_to = "01JD6TAVL1NDESKT0PC11EN000";
        m.content = "A message of a channel, about as long as a chat line usually is: " + std::to_string(i);
        m.state = "sent";
        m.client_msg_id = "c-" + std::to_string(i);
        m.reply_count = static_cast<std::int32_t>(i % 5);
        if (i % 4 == 0) m.thread_last_seq = static_cast<std::int64_t>(i + 1);
        if (i % 7 == 0) m.edited_at = "2026-12-17T02:10:05.123456Z";
        m.created_at = "2026-12-17T02:10:05.123456Z";
        m.updated_at = "2026-12-17T02:10:05.123456Z";
    }
    return out;
}

// One round of one form: the messages written, dumped, parsed and read back.
template <class M>
void write_and_read(const std::vector<M>& input, benchmark::State& state) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const M& message : input) array.push_back(message.to_json());
    const std::string text = array.dump();
    const std::vector<M> back = json::records_of<M>(json::parse_strict(text));
    if (back.size() != input.size() || back.back().content != input.back().content)
        state.SkipWithError("the messages did not come back");
}

constexpr int ROUNDS = 10;
bench::Cost hand_runs;
bench::Cost declared_runs;

void BM_HandWrittenAgainstDeclared(benchmark::State& state) {
    const std::vector<HandMessage> hand = messages<HandMessage>();
    const std::vector<DeclaredMessage> declared = messages<DeclaredMessage>();
    bench::alternate_rounds(
        state, [&] { write_and_read(hand, state); }, [&] { write_and_read(declared, state); }, hand_runs,
        declared_runs);
    state.counters["messages"] = static_cast<double>(hand.size());
}

BENCHMARK(BM_HandWrittenAgainstDeclared)->UseManualTime()->Iterations(ROUNDS)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const pelko::bench::Cost anchor = pelko::bench::medians(pelko::hand_runs);
    const pelko::bench::Cost declared = pelko::bench::medians(pelko::declared_runs);
    std::printf("messages written and read back: hand-written %.1f ms, declared %.1f ms (medians of %d)\n",
                anchor.wall * 1000, declared.wall * 1000, pelko::ROUNDS);
    return pelko::bench::print_ratios(declared, anchor, 0, "", 3);
}
