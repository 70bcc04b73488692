/*
 * Checks how stored mail records become the JSON sent to the interface, which folders name a
 * provider label to backfill, and what the database removes along with an account. The record
 * tests build rows in memory and pass them through the conversion functions, mostly with malformed
 * JSON, which has to give empty values and not an error. The last test needs the database and
 * works on rows for two accounts.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "email/email.hpp"
#include "world.hpp"

namespace pelko::test {
namespace {

using Json = nlohmann::json;

email::MessageRow message(Json headers, Json attachments = Json::array()) {
    // Fields not set here keep their defaults, which is why the first check expects a null date, a
    // null body and an empty snippet.
    email::MessageRow row;
    row.id = "m1";
    row.headers = std::move(headers);
    row.attachments = std::move(attachments);
    return row;
}

TEST(MailRecords, MessageRowsReadStoredJsonWithoutFailing) {
    // Compares the written text, so the order of the fields counts as well as their values.
    EXPECT_EQ(email::message_row_to_dto(message(Json::object())).to_json().dump(),
              R"({"id":"m1","from":{"name":null,"email":""},"to":[],"cc":[],"at":null,"snippet":"",)"
              R"("bodyHtml":null,"hasRemoteImages":false,"attachments":[]})");
    Json headers = {{"from", {{"email", "a@x.org"}}},
                    {"to", {{{"name", "B"}, {"email", "b@x.org"}}, {{"name", "C"}}}},
                    {"cc", {{{"name", nullptr}, {"email", "c@x.org"}}}},
                    {"bcc", {{{"name", nullptr}, {"email", "hidden@x.org"}}}}};
    Json dto = email::message_row_to_dto(message(headers)).to_json();
    EXPECT_EQ(dto["from"], (Json{{"name", nullptr}, {"email", "a@x.org"}}));
    // The second recipient has no email, and that empties the whole list: the valid entry for B is
    // not kept either.
    EXPECT_EQ(dto["to"], Json::array());
    EXPECT_EQ(dto["cc"].size(), 1u);
    // Blind copies are stored but must not reach the answer.
    EXPECT_FALSE(dto.contains("bcc"));

    Json good = {{"id", "a"}, {"filename", "f"}, {"mime", "text/plain"}, {"size", 3}};
    // Lacks a size. As with recipients, one bad entry next to a good one gives an empty list, not
    // a list of one.
    Json bad = {{"id", "b"}, {"filename", "f"}, {"mime", "text/plain"}};
    EXPECT_EQ(email::message_row_to_dto(message(Json::object(), {good})).to_json()["attachments"].size(), 1u);
    EXPECT_EQ(email::message_row_to_dto(message(Json::object(), {good, bad})).to_json()["attachments"],
              Json::array());
    // An object where an array belongs reads as no attachments.
    EXPECT_EQ(email::message_row_to_dto(message(Json::object(), Json::object())).to_json()["attachments"],
              Json::array());
    EXPECT_EQ(email::address_list(std::nullopt).size(), 0u);
    EXPECT_EQ(email::address_list(Json("x")).size(), 0u);
}

// The list takes its sender from the thread's latest message, the opened thread from each
// message's headers: one sender, however it was stored, reads the same in both.
TEST(MailRecords, TheListAndTheThreadWriteOneSenderAlike) {
    const char* const NONE = R"({"name":null,"email":""})";
    // A name of the wrong type discards the sender along with its valid email, while a missing
    // name is accepted and written as null.
    const std::pair<std::optional<Json>, std::string> cases[] = {
        {std::nullopt, NONE},
        {Json(nullptr), NONE},
        {Json("ada@x.org"), NONE},
        {Json{{"name", 3}, {"email", "ada@x.org"}}, NONE},
        {Json{{"email", "ada@x.org"}}, R"({"name":null,"email":"ada@x.org"})"},
        {Json{{"name", "Ada"}, {"email", "ada@x.org"}}, R"({"name":"Ada","email":"ada@x.org"})"},
    };
    for (const auto& [stored, written] : cases) {
        SCOPED_TRACE(stored ? stored->dump() : "no value");
        email::ThreadRow thread;
        thread.latest_from = stored;
        Json headers = Json::object();
        // With no value the key is left out, while a stored JSON null is written as null; both
        // must read as no sender.
        if (stored) headers["from"] = *stored;
        EXPECT_EQ(email::row_to_dto(thread).to_json()["from"].dump(), written);
        EXPECT_EQ(email::message_row_to_dto(message(headers)).to_json()["from"].dump(), written);
    }
}

TEST(MailRecords, FoldersThatBackfill) {
    // The label: prefix is removed, so label:L7 gives L7. Folders expected to have no value, such
    // as inbox or a view, name no label to backfill.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"sent", "SENT"},
        {"drafts", "DRAFT"},
        {"spam", "SPAM"},
        {"trash", "TRASH"},
        {"label:L7", "L7"},
        {"inbox", std::nullopt},
        {"starred", std::nullopt},
        {"archived", std::nullopt},
        {"view:0b7a1c9e-1111-4222-8333-444455556666", std::nullopt},
    };
    for (const auto& [selector, label] : cases)
        EXPECT_EQ(email::Folder::parse(selector).backfill_label(), label) << selector;
}

class MailTables : public MailWorld {};

TEST_F(MailTables, DeletingAnAccountEmptiesItsSixTablesAndLeavesTheOther) {
    // Both accounts get the same ids, INBOX, t1 and m1, so the inserts also show that these ids
    // need to be unique only within an account.
    for (const char* account : {ANN, BOB}) {
        std::vector<db::Param> a = {db::param(account)};
        sql("insert into email_labels (account_email, id, name, kind) values ($1, 'INBOX', 'Inbox', "
            "'system')",
            a);
        sql("insert into email_threads (account_email, id) values ($1, 't1')", a);
        sql("insert into email_messages (account_email, id, thread_id) values ($1, 'm1', 't1')", a);
        sql("insert into email_outbox (account_email, mime_raw, send_after) values ($1, '\\x00', now())", a);
        sql("insert into email_views (account_email, name) values ($1, 'V')", a);
        sql("insert into email_folder_filters (account_email, folder) values ($1, 'inbox')", a);
    }
    // Only the account row is deleted here; the database itself has to clear the other tables.
    sql("delete from google_accounts where email = $1", {db::param(ANN)});
    for (const char* table : {"email_labels", "email_threads", "email_messages", "email_outbox",
                              "email_views", "email_folder_filters"}) {
        // The table name is joined into the text because SQL parameters can stand for values but
        // not for identifiers; the account is bound as usual.
        EXPECT_EQ(
            sql(std::string("select count(*) from ") + table + " where account_email = $1", {db::param(ANN)}),
            "0")
            << table;
        // One row left for the other account shows that the removal is limited to the deleted one.
        EXPECT_EQ(
            sql(std::string("select count(*) from ") + table + " where account_email = $1", {db::param(BOB)}),
            "1")
            << table;
    }
}

}  // namespace
}  // namespace pelko::test
