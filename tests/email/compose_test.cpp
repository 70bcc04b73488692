/*
 * Checks how a mail record becomes a raw MIME message: JSON goes through input_of into a
 * ComposeInput, and build or email::compose turns that into the text under test. Top-level headers
 * are read back by the small reader here, while bodies and attachments go through gmail_payload,
 * so the output is judged by what a parser makes of it. Plain tests need no database; the
 * ReplyThreading tests insert parent messages first, because compose looks the parent up by
 * account and id.
 */
#include "email/compose.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/errors.hpp"
#include "support/fake_gmail.hpp"
#include "util/base64.hpp"
#include "world.hpp"

namespace pelko::test {
namespace {

using email::ComposeInput;
using Json = nlohmann::json;

ComposeInput input_of(Json value) { return ComposeInput::from_json(value); }

// The header lines of a raw message, unfolded, in order.
std::vector<std::pair<std::string, std::string>> header_lines(const std::string& raw) {
    std::vector<std::pair<std::string, std::string>> out;
    // The match begins at the CRLF that closes the last header, so the block ends without a line
    // end and the loop below needs its own case for the final line.
    std::size_t end = raw.find("\r\n\r\n");
    std::string block = raw.substr(0, end);
    std::string unfolded;
    for (std::size_t i = 0; i < block.size(); ++i) {
        // A CRLF followed by a space continues the line before. One step here and one in the loop
        // land on that space, which is then copied: "a\r\n b" becomes "a b".
        if (block.compare(i, 3, "\r\n ") == 0) {
            i += 1;
            continue;
        }
        unfolded += block[i];
    }
    std::size_t start = 0;
    while (start < unfolded.size()) {
        std::size_t line_end = unfolded.find("\r\n", start);
        if (line_end == std::string::npos) line_end = unfolded.size();
        std::string line = unfolded.substr(start, line_end - start);
        std::size_t colon = line.find(':');
        // Skips the colon and the space after it. For "Subject: " that position equals the line's
        // length, where substr gives an empty string instead of throwing.
        out.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        start = line_end + 2;
    }
    return out;
}

std::vector<std::string> names_of(const std::vector<std::pair<std::string, std::string>>& headers) {
    std::vector<std::string> names;
    for (const auto& header : headers) names.push_back(header.first);
    return names;
}

// Compares names in exact case and returns the first match. The marker keeps a missing header
// apart from one that is present but empty, as Subject may be.
std::string header_of(const std::string& raw, const std::string& name) {
    for (const auto& [key, value] : header_lines(raw))
        if (key == name) return value;
    return "<absent>";
}

// The part must have data: indexing a const Json by a missing key is undefined, so a caller that
// may meet an empty part has to test for it first.
std::string part_text(const Json& part) {
    return base64::decode_symbols(part["body"]["data"].get<std::string>(), base64::Alphabet::UrlSafe);
}

std::string build(const Json& value) {
    return email::build_mime("me@example.com", input_of(value), std::nullopt, {});
}

TEST(Compose, HeadersInOrderWithRecipientsDedupedAcrossTheLists) {
    // Addresses are trimmed, blanks dropped, and repeats removed ignoring case, with To before Cc
    // before Bcc. The first Cc repeats To and the first Bcc repeats the second Cc, so one address
    // stays in To, one in Cc, and Bcc ends up empty.
    std::string raw = build({{"to", {"X@Example.com"}},
                             {"cc", {"x@example.COM", "  y@example.com "}},
                             {"bcc", {"Y@example.com", "   "}},
                             {"subject", ""}});
    // Bcc is missing from the list because a header without addresses is left out, whereas an
    // empty Subject is still written.
    EXPECT_EQ(names_of(header_lines(raw)),
              (std::vector<std::string>{"From", "Subject", "To", "Cc", "Message-ID", "Date", "MIME-Version",
                                        "Content-Type"}));
    EXPECT_EQ(header_of(raw, "From"), "me@example.com");
    EXPECT_EQ(header_of(raw, "To"), "<X@Example.com>");
    EXPECT_EQ(header_of(raw, "Cc"), "<y@example.com>");
    EXPECT_EQ(header_of(raw, "Subject"), "");
    EXPECT_EQ(header_of(raw, "MIME-Version"), "1.0");

    std::string with_bcc = build({{"to", {"a@x.org"}}, {"bcc", {"b@x.org"}}, {"subject", "S"}});
    EXPECT_EQ(header_of(with_bcc, "Bcc"), "<b@x.org>");
    std::string only_bcc = build({{"bcc", {"b@x.org"}}});
    EXPECT_EQ(header_of(only_bcc, "To"), "<absent>");
}

TEST(Compose, AlternativePlainFirstThroughTheParser) {
    std::string raw =
        build({{"to", {"a@x.org"}}, {"bodyHtml", "<p>Hi&nbsp;&amp;&lt;b&gt;</p>\n<p>there</p>"}});
    Json payload = gmail_payload(raw, "m");
    ASSERT_EQ(payload["mimeType"], "multipart/alternative");
    ASSERT_EQ(payload["parts"].size(), 2u);
    EXPECT_EQ(payload["parts"][0]["mimeType"], "text/plain");
    EXPECT_EQ(payload["parts"][1]["mimeType"], "text/html");
    // Tags go before entities are decoded, so the escaped <b> survives as text. The line break
    // between the paragraphs shrinks to one space.
    EXPECT_EQ(part_text(payload["parts"][0]), "Hi &<b> there");
    // Text parts travel with canonical CRLF line ends.
    EXPECT_EQ(part_text(payload["parts"][1]), "<p>Hi&nbsp;&amp;&lt;b&gt;</p>\r\n<p>there</p>");
    EXPECT_NE(raw.find("charset=utf-8"), std::string::npos);

    // Without a body the message still has both alternatives. The plain part may lack data
    // altogether or hold data that decodes to nothing.
    Json empty = gmail_payload(build({{"to", {"a@x.org"}}}), "m");
    ASSERT_EQ(empty["parts"].size(), 2u);
    EXPECT_FALSE(empty["parts"][0]["body"].contains("data") && !part_text(empty["parts"][0]).empty());
}

TEST(Compose, PlainTextOfHtml) {
    // Each tag becomes a space, then runs of spaces shrink to one and the ends are trimmed.
    // Whatever lies between "<" and the next ">" counts as a tag, so "1 < 2 and 3 > 2" keeps only
    // "1 2", but an empty pair or an unclosed "<" stays. "&amp;lt;" turns into "&lt;" and then
    // "<".
    const std::pair<const char*, const char*> cases[] = {
        {"<p>Hi&nbsp;&amp;&lt;b&gt;</p>\n<p>there</p>", "Hi &<b> there"},
        {"1 < 2 and 3 > 2", "1 2"},
        {"a<b>c</b>d", "a c d"},
        {"<br>", ""},
        {"a <> b", "a <> b"},
        {"open < never closed", "open < never closed"},
        {"&amp;lt;", "<"},
    };
    for (const auto& [html, text] : cases) EXPECT_EQ(email::strip_html_to_text(html), text) << html;
}

TEST(Compose, NonAsciiSubjectAndAttachmentsThroughTheParser) {
    std::string raw =
        build({{"to", {"a@x.org"}},
               {"subject", "Grüße aus Köln — a long subject that has to be folded somewhere along"},
               {"attachments",
                {{{"name", "ab.txt"}, {"mime", "text/plain"}, {"bytesB64", "YWI="}},
                 {{"name", "résumé.pdf"}, {"mime", "application/pdf"}, {"bytesB64", "AAEC"}}}}});
    for (const auto& [name, value] : header_lines(raw)) {
        // The cast matters where char is signed: a byte such as 0xC3 would be negative there and
        // pass the comparison.
        for (char c : value) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << name;
    }
    EXPECT_EQ(header_of(raw, "Subject").substr(0, 8), "=?UTF-8?") << header_of(raw, "Subject");
    std::map<std::string, std::string> attachments;
    // Attachment bytes land in the map under "att-", the message id and a number in message order,
    // apart from the payload tree.
    Json payload = gmail_payload(raw, "m", &attachments);
    // With attachments the two text alternatives move one level down and become the first part of
    // a mixed message.
    ASSERT_EQ(payload["mimeType"], "multipart/mixed");
    ASSERT_EQ(payload["parts"].size(), 3u);
    EXPECT_EQ(payload["parts"][0]["mimeType"], "multipart/alternative");
    EXPECT_EQ(payload["parts"][1]["filename"], "ab.txt");
    EXPECT_EQ(payload["parts"][2]["filename"], "résumé.pdf");
    EXPECT_EQ(payload["parts"][2]["mimeType"], "application/pdf");
    EXPECT_EQ(attachments["att-m-1"], "ab");
    // The explicit length is needed because the content starts with a zero byte, which would
    // otherwise end the literal at once.
    EXPECT_EQ(attachments["att-m-2"], std::string("\0\1\2", 3));
    EXPECT_NE(raw.find("filename*="), std::string::npos);
    EXPECT_NE(raw.find("Content-Transfer-Encoding: base64"), std::string::npos);
}

TEST(Compose, Refusals) {
    // Each list entry must be one bare address, without a display name or a second address. Line
    // breaks are refused because they would start a new header line. The last two cases are strict
    // base64: "YWI" lacks its padding, and "YWJ=" leaves nonzero bits after the last whole byte,
    // where "YWI=" leaves none.
    const std::pair<Json, const char*> cases[] = {
        {Json::object(), "no recipients"},
        {{{"to", {" ", ""}}, {"cc", Json::array()}}, "no recipients"},
        {{{"to", {"a@x.org, b@x.org"}}}, "invalid address 'a@x.org, b@x.org'"},
        {{{"to", {"Ann <a@x.org>"}}}, "invalid address 'Ann <a@x.org>'"},
        {{{"cc", {"a@x.org\r\nBcc: evil@x.org"}}}, "invalid address 'a@x.org\r\nBcc: evil@x.org'"},
        {{{"to", {"a@x.org;b@x.org"}}}, "invalid address 'a@x.org;b@x.org'"},
        {{{"to", {"a@x.org"}}, {"subject", "Hi\r\nBcc: evil@x.org"}}, "invalid subject"},
        {{{"to", {"a@x.org"}}, {"subject", std::string("a\0b", 3)}}, "invalid subject"},
        {{{"to", {"a@x.org"}},
          {"attachments", {{{"name", "a\nb"}, {"mime", "text/plain"}, {"bytesB64", ""}}}}},
         "attachment a\nb has an invalid name"},
        {{{"to", {"a@x.org"}},
          {"attachments", {{{"name", "a"}, {"mime", "text/plain\r\nX: y"}, {"bytesB64", ""}}}}},
         "attachment a has an invalid type"},
        {{{"to", {"a@x.org"}}, {"attachments", {{{"name", "a"}, {"mime", "text"}, {"bytesB64", ""}}}}},
         "attachment a has an invalid type"},
        {{{"to", {"a@x.org"}},
          {"attachments", {{{"name", "a"}, {"mime", "text/plain"}, {"bytesB64", "YWI"}}}}},
         "attachment a is not valid base64: "},
        {{{"to", {"a@x.org"}},
          {"attachments", {{{"name", "a"}, {"mime", "text/plain"}, {"bytesB64", "YWJ="}}}}},
         "attachment a is not valid base64: "},
    };
    for (const auto& [value, message] : cases) {
        std::string got = error_message([&] { build(value); });
        // Only the start is compared, since the base64 messages go on with a detail after the
        // colon.
        EXPECT_EQ(got.substr(0, std::string(message).size()), message) << value.dump();
    }
}

TEST(Compose, RecordReading) {
    // Null is not the same as leaving the key out: other tests omit lists freely, but an explicit
    // null is an error.
    EXPECT_EQ(error_message([] { input_of(Json::parse(R"({"to": null})")); }),
              "invalid type: null, expected a sequence");
    // A record may also be an array in field order. The fourth value is the subject and the
    // seventh the parent id; the array stops there, so the thread id stays unset.
    ComposeInput positional = input_of(Json::parse(R"([["a@x.org"], [], [], "S", "", [], "m1"])"));
    EXPECT_EQ(positional.subject, "S");
    EXPECT_EQ(positional.reply_to_message_id, "m1");
    EXPECT_FALSE(positional.thread_id);
    EXPECT_EQ(
        error_message([] { input_of(Json::parse(R"({"attachments": [{"name": "a", "mime": "b"}]})")); }),
        "missing field `bytesB64`");
}

class ReplyThreading : public MailWorld {};

TEST_F(ReplyThreading, CachedParentGivesItsThreadAndIds) {
    // The stray spaces are deliberate: the id must come out trimmed, and the two references must
    // be joined by a single space.
    sql("insert into email_messages (account_email, id, thread_id, headers) values ($1, 'p1', 't-parent', "
        "$2)",
        {db::param(ANN),
         db::param(R"({"messageId": " <p1@x.org> ", "references": "<r1@x.org>  <r2@x.org>"})")});
    // This parent has references but an empty id of its own, so there is nothing to reply to by
    // id.
    sql("insert into email_messages (account_email, id, thread_id, headers) values ($1, 'p2', 't2', $2)",
        {db::param(ANN), db::param(R"({"messageId": "", "references": "<r1@x.org>"})")});
    ComposeInput input =
        input_of({{"to", {"a@x.org"}}, {"replyToMessageId", "p1"}, {"threadId", "t-caller"}});
    email::Composed composed = email::compose(pool, ANN, input);
    // The cached parent's thread wins over the one the caller passed.
    EXPECT_EQ(composed.thread_id, "t-parent");
    EXPECT_EQ(header_of(composed.raw, "In-Reply-To"), "<p1@x.org>");
    // The parent's own id goes after its references, which keeps the chain oldest first.
    EXPECT_EQ(header_of(composed.raw, "References"), "<r1@x.org> <r2@x.org> <p1@x.org>");

    composed = email::compose(pool, ANN, input_of({{"to", {"a@x.org"}}, {"replyToMessageId", "p2"}}));
    EXPECT_EQ(header_of(composed.raw, "In-Reply-To"), "<absent>");
    EXPECT_EQ(header_of(composed.raw, "References"), "<r1@x.org>");

    // Not cached, or cached for another account: the caller's thread and no reply headers.
    for (const char* account : {ANN, BOB}) {
        // The conversion to std::string makes this compare text; two char pointers would compare
        // addresses. ANN asks for an id that was never stored, BOB for one stored under ANN.
        std::string id = account == std::string(ANN) ? "missing" : "p1";
        composed = email::compose(
            pool, account,
            input_of({{"to", {"a@x.org"}}, {"replyToMessageId", id}, {"threadId", "t-caller"}}));
        EXPECT_EQ(composed.thread_id, "t-caller");
        EXPECT_EQ(header_of(composed.raw, "In-Reply-To"), "<absent>");
        EXPECT_EQ(header_of(composed.raw, "References"), "<absent>");
    }
}

}  // namespace
}  // namespace pelko::test
