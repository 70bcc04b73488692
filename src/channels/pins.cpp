/*
 * Keeps the pinned documents of a channel in channel_pins, one row for each pair of channel and
 * document, with one SQL statement per call.
 */
#include <string_view>

#include "channels/channels.hpp"
#include "core/record_row.hpp"
#include "workspace/workspace.hpp"

namespace pelko::channels {

std::vector<Pin> list_pins(const db::Pool& pool, const std::string& channel_id) {
    static constexpr std::string_view SQL =
        R"(select * from channel_pins where channel_id = $1 order by created_at)";
    return record::read_rows<Pin>(pool.acquire()->exec(SQL, {db::param(channel_id)}));
}

void pin_doc(const db::Pool& pool, const std::string& channel_id, const std::string& doc_id,
             bool always_load) {
    // Pinning a document again only overwrites always_load; created_at is not touched, so the pin
    // keeps its place in list_pins.
    static constexpr std::string_view SQL =
        R"(insert into channel_pins (channel_id, doc_id, always_load) values ($1, $2, $3) on conflict (channel_id, doc_id) do update set always_load = excluded.always_load)";
    // Only the channel's foreign key gets a message of its own here.
    db::naming_violations({{"channel_pins_channel_id_fkey", workspace::channel_not_found(channel_id)}}, [&] {
        return pool.acquire()->exec(SQL, {db::param(channel_id), db::param(doc_id), db::param(always_load)});
    });
}

void unpin_doc(const db::Pool& pool, const std::string& channel_id, const std::string& doc_id) {
    // The count of deleted rows is not looked at, so removing a pin that does not exist succeeds.
    static constexpr std::string_view SQL =
        R"(delete from channel_pins where channel_id = $1 and doc_id = $2)";
    pool.acquire()->exec(SQL, {db::param(channel_id), db::param(doc_id)});
}

}  // namespace pelko::channels
