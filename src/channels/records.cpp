/*
 * Builds the channel records from result rows through the shared record readers, so the queries of
 * the other files need no column handling of their own, and announces channel changes to the app.
 */
#include "channels/channels.hpp"
#include "core/record_row.hpp"
#include "util/log.hpp"

namespace pelko::channels {
namespace {

constexpr std::string_view TARGET = "pelko_lib::channels";

}  // namespace

Channel Channel::from_row(const db::Result& result, int row) {
    return record::read_row<Channel>(result, row);
}

Message Message::from_row(const db::Result& result, int row) {
    return record::read_row<Message>(result, row);
}

std::vector<Message> Message::from_rows(const db::Result& result) {
    return record::read_rows<Message>(result);
}

ChannelSummary ChannelSummary::from_row(const db::Result& result, int row) {
    return record::read_row<ChannelSummary>(result, row);
}

// The event carries no payload: it does not say which channel changed.
void emit_channels_changed(App& app) {
    log::best_effort(TARGET, "emit channels://changed", [&] { app.emit("channels://changed"); });
}

}  // namespace pelko::channels
