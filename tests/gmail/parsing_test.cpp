/*
 * Runs the Gmail message parser on small JSON payloads and on mail fixtures, and checks the header
 * objects, metadata, bodies, attachments and excerpts it gives. Most tests are tables: each row
 * goes through the parser, and the streamed name or input tells which row failed. Payload rows are
 * wrapped into a message by full_message, fixtures reach the same wrapper through fixture_message,
 * and the deep-nesting test writes its reply as raw text because the functions it calls take text.
 * The tests share helpers but no mutable state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gmail/gmail.hpp"
#include "support/fake_gmail.hpp"
#include "util/zoned.hpp"

namespace pelko {
namespace {

using Json = nlohmann::json;

// Wraps a payload in the smallest message these tests need, an id and the payload. There are no
// labels, snippet or date, so whatever extraction returns comes from the payload.
gmail::GFullMessage full_message(const Json& payload) {
    return gmail::GFullMessage::from_json(Json{{"id", "m1"}, {"payload", payload}});
}

// A fixture as Gmail's full message of it.
gmail::GFullMessage fixture_message(const std::string& name) {
    // The id given here is the one full_message sets, and the attachment id att-m1-0.2 expected
    // further down carries it. Change the two together.
    return full_message(test::gmail_payload(test::mail_fixture(name), "m1"));
}

// Builds a list rather than a map, so order and repeated names survive. The lookup test depends on
// that when it passes two subject headers and expects the first.
std::vector<gmail::GHeader> headers(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    std::vector<gmail::GHeader> out;
    for (const auto& [name, value] : pairs) out.push_back({name, value});
    return out;
}

// Bodies in payloads travel as URL-safe base64 without padding. For instance, "p" is encoded here
// before it goes into a part's data, and extraction has to bring back the same "p".
std::string data_of(std::string_view bytes) { return gmail::encode_base64url(bytes); }

TEST(GmailAddresses, EdgeCasesOfTheHeaderObject) {
    struct Case {
        const char* header;
        const char* value;
        Json expected;
    };
    const Case cases[] = {
        {"To", R"("Lovelace, Ada" <ada@x.com>, bob@x.com)",
         Json::array({{{"name", "Lovelace, Ada"}, {"email", "ada@x.com"}},
                      {{"name", nullptr}, {"email", "bob@x.com"}}})},
        // Gmail hands an encoded word over decoded, a comma and all: the name stays one name.
        {"To", "Lovelace, Ada <ada@x.com>, bob@x.com",
         Json::array({{{"name", "Lovelace, Ada"}, {"email", "ada@x.com"}},
                      {{"name", nullptr}, {"email", "bob@x.com"}}})},
        {"To", "=?UTF-8?Q?Lovelace=2C_Ada?= <ada@x.com>, bob@x.com",
         Json::array({{{"name", "Lovelace, Ada"}, {"email", "ada@x.com"}},
                      {{"name", nullptr}, {"email", "bob@x.com"}}})},
        // An escaped quote neither ends the quoted name nor swallows the next recipient.
        {"Cc", R"("Ada \" L" <ada@x.com>, bob@x.com)",
         Json::array(
             {{{"name", "Ada \" L"}, {"email", "ada@x.com"}}, {{"name", nullptr}, {"email", "bob@x.com"}}})},
        {"Cc", R"("Ada \"The\" L" <ada@x.com>, =?UTF-8?B?Qm8gIkIi?= <bo@x.com>)",
         Json::array({{{"name", "Ada \"The\" L"}, {"email", "ada@x.com"}},
                      {{"name", "Bo \"B\""}, {"email", "bo@x.com"}}})},
        // Overrides and controls of a name or an address show as marks.
        {"To", "\"Ada \u202E\x1b\" <ada\u202E@x.com>",
         Json::array({{{"name", "Ada [U+202E]\u241B"}, {"email", "ada[U+202E]@x.com"}}})},
        {"Cc", "<a,b@x.com>",
         Json::array({{{"name", nullptr}, {"email", "a"}}, {{"name", nullptr}, {"email", "b@x.com"}}})},
        {"To", "Ada <>", Json::array()},
        {"Bcc", "a> b <c",
         Json::array({{{"name", nullptr}, {"email", "a"}}, {{"name", "b"}, {"email", "c"}}})},
        // A group gives its members and nothing for its name; an empty one gives nothing.
        {"To", "undisclosed-recipients:;", Json::array()},
        {"Cc", R"(Team: "Ada" <ada@x.com>, bob@x.com;, cy@x.com)",
         Json::array({{{"name", "Ada"}, {"email", "ada@x.com"}},
                      {{"name", nullptr}, {"email", "bob@x.com"}},
                      {{"name", nullptr}, {"email", "cy@x.com"}}})},
        // A semicolon that closes no group separates recipients, as many mail programs write it;
        // one inside a name, an address or a comment separates nothing.
        {"To", R"("Re: notes" <ada@x.com>; bob@x.com)",
         Json::array(
             {{{"name", "Re: notes"}, {"email", "ada@x.com"}}, {{"name", nullptr}, {"email", "bob@x.com"}}})},
        {"To", "ada@x.com;bob@x.com; ;cy@x.com;",
         Json::array({{{"name", nullptr}, {"email", "ada@x.com"}},
                      {{"name", nullptr}, {"email", "bob@x.com"}},
                      {{"name", nullptr}, {"email", "cy@x.com"}}})},
        {"Cc", "Team: ada@x.com; bob@x.com",
         Json::array(
             {{{"name", nullptr}, {"email", "ada@x.com"}}, {{"name", nullptr}, {"email", "bob@x.com"}}})},
        {"Cc", R"("A; B" <ab@x.com> (x; y), =?UTF-8?Q?C=3B_D?= <cd@x.com>; e@x.com)",
         Json::array({{{"name", "A; B"}, {"email", "ab@x.com"}},
                      {{"name", "C; D"}, {"email", "cd@x.com"}},
                      {{"name", nullptr}, {"email", "e@x.com"}}})},
        {"To", R"( , "  Ada  " <  ada@x.com  >,)", Json::array({{{"name", "Ada"}, {"email", "ada@x.com"}}})},
        {"To", "", Json::array()},
        {"Cc", "ada@x.com (Lovelace, Ada), bob@x.com (Bob)",
         Json::array({{{"name", "Lovelace, Ada"}, {"email", "ada@x.com"}},
                      {{"name", "Bob"}, {"email", "bob@x.com"}}})},
    };
    for (const Case& c : cases) {
        // The result keeps its keys in insertion order. Converting it to plain Json gives both
        // sides of the comparison the same type and takes key order out of it.
        const Json object = Json(gmail::headers_json(headers({{c.header, c.value}})));
        // The header name becomes the object's key by lowering its first letter, To to "to" and
        // Bcc to "bcc". That works for these one-word names but not for In-Reply-To, whose key is
        // inReplyTo. The key must exist, since reading an absent one from a const Json is
        // undefined; headers_json writes the recipient keys even when their lists are empty.
        std::string key = c.header;
        key[0] = static_cast<char>(std::tolower(key[0]));
        EXPECT_EQ(object[key], c.expected) << c.header << ": " << c.value;
    }
}

// Unlike the recipient fields, "from" is a single object or null, not an array. A value with no
// address in it gives null where the same value under To gives an empty array.
TEST(GmailAddresses, FromIsItsFirstAuthor) {
    struct Case {
        const char* value;
        // A braced list of pairs that start with a string becomes a JSON object, and nullptr
        // becomes JSON null, so a row can state either result directly.
        Json expected;
    };
    const Case cases[] = {
        {"Ada <ada@x.com>, Bob <bob@x.com>", {{"name", "Ada"}, {"email", "ada@x.com"}}},
        {"ada@x.com, bob@x.com", {{"name", nullptr}, {"email", "ada@x.com"}}},
        {"Lovelace, Ada <ada@x.com>", {{"name", "Lovelace, Ada"}, {"email", "ada@x.com"}}},
        {"undisclosed-recipients:;", nullptr},
        {"Authors: Ada <ada@x.com>, bob@x.com;", {{"name", "Ada"}, {"email", "ada@x.com"}}},
        {"\"ada@x.com, bob@x.com\"", {{"name", nullptr}, {"email", "\"ada@x.com, bob@x.com\""}}},
        {"Ada <>", nullptr},
        {"ada@x.com (Ada Lovelace)", {{"name", "Ada Lovelace"}, {"email", "ada@x.com"}}},
        {"  ada@x.com  (  Lovelace, Ada )", {{"name", "Lovelace, Ada"}, {"email", "ada@x.com"}}},
        {"ada@x.com ()", {{"name", nullptr}, {"email", "ada@x.com"}}},
        {"(Ada)", nullptr},
        {"   ", nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Json(gmail::headers_json(headers({{"From", c.value}}))["from"]), c.expected) << c.value;
    }
}

TEST(GmailHeaders, LookupFoldsAsciiCaseTakesTheFirstAndKeepsValuesVerbatim) {
    // Names are matched whole and without regard to case: FROM is found, and Fromm must not be
    // taken for it. Of the two subjects the earlier wins, with its two leading spaces intact.
    const Json object = Json(gmail::headers_json(headers({{"FROM", "Ada <ada@x.com>"},
                                                          {"subject", "  first"},
                                                          {"Subject", "second"},
                                                          {"message-id", "<m@x>"},
                                                          {"IN-REPLY-TO", "<p@x>"},
                                                          {"references", "<o@x> <p@x>"},
                                                          {"Date", "Wed, 17 Dec 2026 10:00:00 +0000"},
                                                          {"Fromm", "nobody@x.com"}})));
    EXPECT_EQ(object["from"], (Json{{"name", "Ada"}, {"email", "ada@x.com"}}));
    EXPECT_EQ(object["subject"], "  first");
    EXPECT_EQ(object["messageId"], "<m@x>");
    EXPECT_EQ(object["inReplyTo"], "<p@x>");
    EXPECT_EQ(object["references"], "<o@x> <p@x>");
    EXPECT_EQ(object["date"], "Wed, 17 Dec 2026 10:00:00 +0000");

    // With no headers at all every field is still present: null for from, empty arrays for
    // recipients, empty strings for the rest. Comparing the dumped text also fixes the order of
    // the keys, which a comparison of plain Json values would not.
    const auto empty = gmail::headers_json({});
    EXPECT_EQ(
        empty.dump(),
        R"({"from":null,"to":[],"cc":[],"bcc":[],"subject":"","date":"","messageId":"","inReplyTo":"","references":""})");
}

TEST(GmailMessages, MetadataAndInternalDate) {
    struct Case {
        // Held as Json rather than a string so that a row can also pass a JSON null.
        Json internal_date;
        std::optional<std::string> expected;
    };
    // The value is a decimal string of milliseconds since 1970, with an optional single sign.
    // Negative values count back across the second: -1500 is 1.5 s before the epoch, 23:59:58.500.
    // Spaces, trailing letters and a double sign give no date, as does a number too large for 64
    // bits. The largest 64-bit value does fit, yet it too gives no date.
    const Case cases[] = {
        {"1766000000123", "2025-12-17T19:33:20.123+00:00"},
        {"+1766000000123", "2025-12-17T19:33:20.123+00:00"},
        {"-1", "1969-12-31T23:59:59.999+00:00"},
        {"-1500", "1969-12-31T23:59:58.500+00:00"},
        {"0", "1970-01-01T00:00:00+00:00"},
        {"", std::nullopt},
        {" 12", std::nullopt},
        {"12 ", std::nullopt},
        {"+-12", std::nullopt},
        {"12a", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"9223372036854775807", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        Json message = {{"id", "m1"}, {"labelIds", {"INBOX", "UNREAD"}}, {"internalDate", c.internal_date}};
        // The JSON carries no thread id, so the t1 checked below can only come from this argument.
        const auto meta = gmail::message_meta("t1", gmail::GMessage::from_json(message));
        EXPECT_EQ(meta.id, "m1");
        EXPECT_EQ(meta.thread_id, "t1");
        EXPECT_EQ(meta.label_ids, (std::vector<std::string>{"INBOX", "UNREAD"}));
        EXPECT_EQ(meta.snippet, "");
        EXPECT_EQ(meta.headers, nlohmann::ordered_json::object()) << "no payload: the empty object";
        std::optional<std::string> got;
        // Formatting the time before comparing makes a failure show a readable date, and keeps an
        // absent time distinct from the epoch, which is a valid result.
        if (meta.internal_at) got = zoned::format_utc(*meta.internal_at);
        EXPECT_EQ(got, c.expected) << c.internal_date.dump();
    }
}

TEST(GmailMessages, RepliesThatDoNotReadFailWhole) {
    // One fault per row: a thread without an id, a header without a value, labels given as a
    // string, and a size given as a string. One bad message makes the whole thread throw instead
    // of being left out quietly.
    const char* bad[] = {
        R"({"messages":[]})",
        R"({"id":"t","messages":[{"id":"m","payload":{"headers":[{"name":"From"}]}}]})",
        R"({"id":"t","messages":[{"id":"m","labelIds":"INBOX"}]})",
        R"({"id":"t","messages":[{"id":"m","payload":{"body":{"size":"12"}}}]})",
    };
    for (const char* text : bad) {
        EXPECT_THROW(gmail::GFullThread::from_json(Json::parse(text)), pelko::json::ReadError) << text;
    }
    // An explicit null is accepted where a wrong type is not. It reads as absent: no history id,
    // and a body size of 0.
    const auto thread = gmail::GFullThread::from_json(
        Json::parse(R"({"id":"t","historyId":null,"messages":[{"id":"m","snippet":null,"labelIds":null,
                       "payload":{"body":{"size":null},"parts":null,"headers":null}}]})"));
    EXPECT_FALSE(thread.history_id);
    EXPECT_EQ(thread.messages[0].payload->body->size, 0);
}

// A reply whose first message nests `depth` levels of parts, each with its headers and a body at the
// bottom, and whose second message is flat.
std::string nested_reply(std::size_t depth) {
    // Only the innermost level is text; the levels above it are multipart. At depth 0 the root
    // itself is the innermost, so it is text/plain.
    auto mime = [&](std::size_t level) { return level == depth ? "text/plain" : "multipart/mixed"; };
    // The snippet contains the characters "parts":[ inside a JSON string. A reader that counted
    // levels by searching the raw text would take them for a real level, so the depth must follow
    // the JSON structure.
    std::string reply =
        R"({"id":"t","historyId":"9","messages":[{"id":"deep","snippet":"\"parts\":[","payload":{"mimeType":")" +
        std::string(mime(0)) + "\"";
    // Each pass opens an array and an object and leaves both open, so the next level lands inside
    // this one. Depth 2 opens two such pairs, writes the body in the inner object, then closes
    // with "}]" twice.
    for (std::size_t level = 1; level <= depth; ++level)
        reply += R"(,"parts":[{"mimeType":")" + std::string(mime(level)) +
                 R"(","headers":[{"name":"X-Level","value":")" + std::to_string(level) + R"("}])";
    reply += R"(,"body":{"data":"aGk"})";
    for (std::size_t level = 1; level <= depth; ++level) reply += "}]";
    // The first two braces close the deep message's payload and the message itself. The data here
    // decodes to "ok", and the deep body's aGk to "hi", which tells the two messages apart in the
    // checks.
    reply += R"(}},{"id":"flat","payload":{"mimeType":"text/plain","body":{"data":"b2s"}}}]})";
    return reply;
}

// How many levels of parts a tree holds below its top.
std::size_t depth_of(const gmail::GPart& part) {
    std::size_t depth = 0;
    // Following the first child is enough because nested_reply puts exactly one part on each
    // level. The walk is a loop, so the depth of the tree costs no stack.
    for (const gmail::GPart* at = &part; !at->parts.empty(); at = &at->parts.front()) ++depth;
    return depth;
}

// A tree of any depth reads: the levels past the bound are cut, that message alone is marked, and
// the other message of the thread reads whole.
TEST(GmailMessages, PartsNestedPastTheBoundAreCutAndOnlyTheirMessageMarked) {
    // The values on either side of the limit matter most: MAX_PART_DEPTH must still be read whole,
    // and one more is the first to be cut. Zero covers a payload without parts, and the largest
    // shows that extreme depth is cut rather than refused.
    const std::size_t depths[] = {0, 1, gmail::MAX_PART_DEPTH, gmail::MAX_PART_DEPTH + 1, 126, 130, 100'000};
    for (std::size_t depth : depths) {
        const std::string reply = nested_reply(depth);
        const gmail::ThreadReply parsed = gmail::parse_thread_reply(reply);
        const bool cut = depth > gmail::MAX_PART_DEPTH;
        // cut_messages holds positions in the thread's message list. The deep message is at 0, so
        // a cut gives {0}, and the flat one at 1 must never appear.
        EXPECT_EQ(parsed.cut_messages, cut ? std::vector<std::size_t>{0} : std::vector<std::size_t>{})
            << depth;
        const auto thread = gmail::GFullThread::from_json(parsed.value);
        ASSERT_EQ(thread.messages.size(), 2u) << depth;
        EXPECT_EQ(thread.messages[0].snippet, "\"parts\":[") << depth;
        // A cut keeps as many levels as the bound allows: with depth one past the limit, exactly
        // MAX_PART_DEPTH levels remain, neither fewer nor none.
        EXPECT_EQ(depth_of(*thread.messages[0].payload), std::min(depth, gmail::MAX_PART_DEPTH)) << depth;

        // The same text goes through the full reader as well, to show that the cut noted by
        // position in parse_thread_reply arrives as the truncated flag on the right message.
        const email::DriverThreadFull full = gmail::read_full_thread(reply);
        ASSERT_EQ(full.messages.size(), 2u) << depth;
        EXPECT_EQ(full.messages[0].truncated, cut) << depth;
        // The body sat at the bottom, below the cut when there was one.
        EXPECT_EQ(full.messages[0].body, cut ? std::nullopt : std::optional<std::string>("hi")) << depth;
        EXPECT_FALSE(full.messages[1].truncated) << depth;
        EXPECT_EQ(full.messages[1].body, "ok") << depth;
    }
}

TEST(GmailBodies, TheBodyIsChosenInOrder) {
    const std::string html = data_of("<p>h</p>");
    const std::string plain = data_of("p");
    struct Case {
        const char* name;
        Json payload;
        std::optional<std::string> body;
        // The flag follows the type of the part that was chosen, not whether its data could be
        // decoded. That is why the row with "ab+c" expects no body and still expects plain to be
        // true.
        bool plain;
    };
    // The root payload is judged more loosely than parts below it. There, text/calendar, a type
    // with parameters or no type at all is read as plain text, so "text/html; charset=utf-8"
    // returns its markup with the plain flag set. Below the root that leniency is gone, and a part
    // with a file name is passed over even when it is HTML. Empty data gives an empty string,
    // which is a body, unlike nullopt.
    const Case cases[] = {
        {"alternative: HTML wins",
         {{"mimeType", "multipart/alternative"},
          {"parts",
           {{{"mimeType", "text/plain"}, {"body", {{"data", plain}}}},
            {{"mimeType", "text/html"}, {"body", {{"data", html}}}}}}},
         "<p>h</p>",
         false},
        {"plain only",
         {{"mimeType", "multipart/mixed"},
          {"parts", {{{"mimeType", "text/plain"}, {"body", {{"data", plain}}}}}}},
         "p",
         true},
        {"single text/calendar payload",
         {{"mimeType", "text/calendar"}, {"body", {{"data", plain}}}},
         "p",
         true},
        {"payload without a type", {{"body", {{"data", plain}}}}, "p", true},
        {"payload HTML with a file name",
         {{"mimeType", "text/html"}, {"filename", "a.html"}, {"body", {{"data", html}}}},
         "<p>h</p>",
         false},
        {"an attached HTML file is never the body",
         {{"mimeType", "multipart/mixed"},
          {"parts",
           {{{"mimeType", "text/html"}, {"filename", "a.html"}, {"body", {{"data", html}}}},
            {{"mimeType", "text/plain"}, {"body", {{"data", plain}}}}}}},
         "p",
         true},
        {"capitals and parameters are not matched below the root",
         {{"mimeType", "multipart/mixed"},
          {"parts",
           {{{"mimeType", "TEXT/HTML"}, {"body", {{"data", html}}}},
            {{"mimeType", "text/plain; charset=utf-8"}, {"body", {{"data", plain}}}}}}},
         std::nullopt,
         false},
        {"a root type with parameters is plain text",
         {{"mimeType", "text/html; charset=utf-8"}, {"body", {{"data", html}}}},
         "<p>h</p>",
         true},
        {"a root type in capitals is no body",
         {{"mimeType", "TEXT/PLAIN"}, {"body", {{"data", plain}}}},
         std::nullopt,
         false},
        {"empty data is the empty body", {{"mimeType", "text/plain"}, {"body", {{"data", ""}}}}, "", true},
        {"data with + is no body, still plain",
         {{"mimeType", "text/plain"}, {"body", {{"data", "ab+c"}}}},
         std::nullopt,
         true},
        {"data with a line break is no body",
         {{"mimeType", "text/html"}, {"body", {{"data", "ab\ncd"}}}},
         std::nullopt,
         false},
        {"invalid UTF-8 becomes U+FFFD",
         {{"mimeType", "text/plain"},
          {"body",
           {{"data", data_of("a\xFF"
                             "b")}}}},
         "a\xEF\xBF\xBD"
         "b",
         true},
        {"no body part", {{"mimeType", "image/png"}, {"body", {{"size", 3}}}}, std::nullopt, false},
    };
    for (const Case& c : cases) {
        const auto full = gmail::extract_full_message(full_message(c.payload));
        EXPECT_EQ(full.body, c.body) << c.name;
        EXPECT_EQ(full.body_is_plain, c.plain) << c.name;
    }
    // A message with no payload still keeps its id and gives empty results instead of failing.
    const auto none = gmail::extract_full_message(gmail::GFullMessage::from_json(Json{{"id", "m9"}}));
    EXPECT_EQ(none.id, "m9");
    EXPECT_FALSE(none.body);
    EXPECT_FALSE(none.body_is_plain);
    EXPECT_TRUE(none.attachments.empty() && none.inline_parts.empty());
}

TEST(GmailBodies, FixturesGiveTheirBodyAndHeaders) {
    const auto alternative = fixture_message("alternative");
    const auto full = gmail::extract_full_message(alternative);
    EXPECT_EQ(full.body, "<p>The <b>HTML</b> notes.</p>");
    EXPECT_FALSE(full.body_is_plain);
    // Body and metadata are taken from one parsed message by separate calls, so both have to agree
    // with the same fixture.
    const auto meta = gmail::full_message_meta("t1", alternative);
    EXPECT_EQ(Json(meta.headers["from"]), (Json{{"name", "Lovelace, Ada"}, {"email", "ada@example.com"}}));
    EXPECT_EQ(meta.headers["to"].size(), 2u);
    EXPECT_EQ(meta.headers["inReplyTo"], "<notes-0@example.com>");

    EXPECT_TRUE(gmail::extract_full_message(fixture_message("plain")).body_is_plain);
    // The trailing CRLF is part of the expected value: extraction returns the body as it was sent
    // and trims nothing.
    EXPECT_EQ(gmail::extract_full_message(fixture_message("html_only")).body, "<h1>News</h1>\r\n");
}

TEST(GmailBodies, AttachmentsAndInlineParts) {
    const auto full = gmail::extract_full_message(fixture_message("attachments"));
    EXPECT_EQ(full.body, "<p><img src=\"cid:logo@x\"><img src=\"cid:chart@x\"></p>");
    // The checks below index into the list, so the test must stop here if the count is wrong.
    ASSERT_EQ(full.inline_parts.size(), 2u);
    // Spaces and doubled brackets around the id go; an inline disposition in capitals counts.
    EXPECT_EQ(full.inline_parts[0].content_id, "logo@x");
    EXPECT_EQ(full.inline_parts[0].mime, "image/png");
    EXPECT_EQ(full.inline_parts[0].size, 48);
    EXPECT_EQ(full.inline_parts[1].content_id, "chart@x");
    std::vector<std::string> files;
    for (const auto& attachment : full.attachments)
        files.push_back(attachment.filename + " " + attachment.mime);
    // chart.png is listed here and among the inline parts, while the logo is inline only. The
    // notes.txt entry shows that a text/plain file with a name is an attachment and does not
    // compete to be the body.
    EXPECT_EQ(files, (std::vector<std::string>{"chart.png image/png", "report.pdf application/pdf",
                                               "notes.txt text/plain"}));
    // A part found in both lists carries one attachment id in each, so the two entries can be
    // matched to each other.
    EXPECT_EQ(full.attachments[0].id, full.inline_parts[1].attachment_id);
    EXPECT_EQ(full.attachments[0].to_json().dump(),
              R"({"id":"att-m1-0.2","filename":"chart.png","mime":"image/png","size":48})");
}

TEST(GmailBodies, ClassificationOfCandidates) {
    // Each part is used as the root payload, so a message consisting of a single file is
    // classified too.
    struct Case {
        const char* name;
        Json part;
        std::size_t inline_parts;
        std::size_t attachments;
        // Checked only for the lists that have an entry, so it stays empty in rows that expect
        // none. A part that gives no type is reported as application/octet-stream.
        std::string mime;
    };
    // An attachment id is what makes a part a candidate; data alone does not, even with a file
    // name. After that a content id makes it inline and a file name makes it an attachment. With
    // both and no disposition it is counted in each list.
    const Case cases[] = {
        {"content id, no file name",
         {{"headers", {{{"name", "Content-ID"}, {"value", "<a>"}}}}, {"body", {{"attachmentId", "A"}}}},
         1,
         0,
         "application/octet-stream"},
        {"neither", {{"mimeType", ""}, {"body", {{"attachmentId", "A"}}}}, 0, 0, ""},
        {"data without an attachment id", {{"filename", "x.bin"}, {"body", {{"data", "AA"}}}}, 0, 0, ""},
        {"file name, content id, no disposition",
         {{"filename", "x.png"},
          {"headers", {{{"name", "content-id"}, {"value", " < <x> > "}}}},
          {"body", {{"attachmentId", "A"}}}},
         1,
         1,
         "application/octet-stream"},
    };
    for (const Case& c : cases) {
        const auto full = gmail::extract_full_message(full_message(c.part));
        EXPECT_EQ(full.inline_parts.size(), c.inline_parts) << c.name;
        EXPECT_EQ(full.attachments.size(), c.attachments) << c.name;
        if (!full.inline_parts.empty()) {
            EXPECT_EQ(full.inline_parts[0].mime, c.mime) << c.name;
        }
        if (!full.attachments.empty()) {
            EXPECT_EQ(full.attachments[0].mime, c.mime) << c.name;
        }
    }
    // Refers to the last row by position, so a row inserted above it changes what is tested. Its
    // header " < <x> > " loses the outer spaces and the outer brackets, leaving " <x> ".
    const auto spaced = gmail::extract_full_message(full_message(cases[3].part));
    EXPECT_EQ(spaced.inline_parts[0].content_id, " <x> ") << "spaces inside the brackets stay";
}

TEST(GmailBodies, BodiesAreReadInTheirDeclaredCharset) {
    // Every row expects UTF-8, whatever the fixture's own charset. The two Japanese rows share one
    // expected text because they differ only in how the mail encodes it.
    struct Case {
        const char* fixture;
        std::string expected;
    };
    const Case cases[] = {
        {"latin1_qp", "Caf\u00e9 cr\u00e8me \u00e0 Z\u00fcrich"},
        {"cp1252_b64", "\u201cQuoted\u201d \u20ac5 \u2014 done"},
        {"sjis_b64", "\u65e5\u672c\u8a9e\u306e\u30e1\u30fc\u30eb"},
        {"iso2022jp", "\u65e5\u672c\u8a9e\u306e\u30e1\u30fc\u30eb"},
        // UTF-8 bytes under an ISO-2022-JP label: every byte that label refuses is U+FFFD.
        {"mislabelled", "Caf\uFFFD\uFFFD"},
        // A name no converter knows keeps the UTF-8 reading.
        {"unknown_charset", "Caf\u00e9 \uFFFD\uFFFD"},
        // iconv lacks HZ; ICU's converter reads it.
        {"hz", "\u4e2d\u6587"},
    };
    for (const Case& c : cases) {
        const auto full = gmail::extract_full_message(fixture_message(c.fixture));
        ASSERT_TRUE(full.body) << c.fixture;
        // The line breaks that end a fixture are not what is tested here. They are trimmed from a
        // copy so that a row can state just its text.
        std::string body = *full.body;
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
        EXPECT_EQ(body, c.expected) << c.fixture;
    }
    // Byte E9 would be é in Latin-1, but the us-ascii label does not allow it, so it becomes
    // U+FFFD instead of being guessed at. The next check shows that UTF8 without its hyphen is
    // accepted as a charset name.
    EXPECT_EQ(gmail::text_in_charset("caf\xE9", std::string("us-ascii")), "caf\uFFFD");
    EXPECT_EQ(gmail::text_in_charset("\xE2\x82\xAC", std::string("UTF8")), "\u20ac");
}

TEST(GmailBase64url, StrictDecoding) {
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    };
    // Padding may be full, partial or absent, so YQ, YQ= and YQ== all give "a". Five characters
    // such as YWJjZ fail because the last one holds six bits, too few for a byte. YR fails because
    // its four spare bits are 0001 rather than zero; accepting it would let two texts stand for
    // the same byte. The standard alphabet's + and /, whitespace, and padding in the middle are
    // refused as well.
    const Case cases[] = {
        {"", ""},
        {"YQ", "a"},
        {"YQ==", "a"},
        {"YQ=", "a"},
        {"YWI", "ab"},
        {"-_8", "\xFB\xFF"},
        {"YWJjZA", "abcd"},
        {"YWJjZ", std::nullopt},
        {"YR", std::nullopt},
        {"Y+E", std::nullopt},
        {"Y/E", std::nullopt},
        {"Y=Q", std::nullopt},
        {"YW I", std::nullopt},
        {"YW\nI", std::nullopt},
    };
    for (const Case& c : cases) {
        if (c.bytes) {
            EXPECT_EQ(gmail::decode_base64url(c.text), *c.bytes) << c.text;
        } else {
            // Caught by hand rather than with EXPECT_THROW because the message prefix is checked
            // too. If nothing is thrown, ADD_FAILURE records it and the loop goes on to the next
            // row.
            try {
                gmail::decode_base64url(c.text);
                ADD_FAILURE() << c.text << " decoded";
            } catch (const Error& e) {
                EXPECT_TRUE(e.message().starts_with("base64url decode failed: ")) << e.message();
            }
        }
    }
    // Holds every byte value once, so the 256-byte round trip exercises zero bytes and bytes above
    // 127. Lengths 0 to 3 cover the ways input can end within a three-byte group.
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    for (std::size_t length : {0u, 1u, 2u, 3u, 256u}) {
        const std::string encoded = gmail::encode_base64url(all.substr(0, length));
        EXPECT_EQ(encoded.find_first_of("=+/"), std::string::npos);
        EXPECT_EQ(gmail::decode_base64url(encoded), all.substr(0, length));
    }
}

TEST(GmailExcerpt, ThreeHundredCharactersOnOneLine) {
    std::string long_text;
    // Every 50th character is a line break, at 49, 99 and so on. The first 300 characters
    // therefore hold six breaks and 294 two-byte letters, 594 bytes in all; a limit counted in
    // bytes would give a shorter result.
    for (int i = 0; i < 1000; ++i) long_text += i % 50 == 49 ? "\n" : "\u00e9";
    const std::string cut = gmail::excerpt(long_text);
    EXPECT_EQ(cut.find('\n'), std::string::npos);
    EXPECT_EQ(cut.size(), 294u * 2 + 6u) << "300 characters: 294 two-byte ones and six spaces";
    // Only the line feed turns into a space, one for one. The carriage return and the tab stay, so
    // the result has as many characters as the input.
    EXPECT_EQ(gmail::excerpt("a\r\nb\tc"), "a\r b\tc");
    EXPECT_EQ(gmail::excerpt(""), "");
}

}  // namespace
}  // namespace pelko
