/*
 * Checks how mail folders are named, filtered and paged. The first tests cover text alone: folder
 * selectors, cursors, LIKE patterns and the filter record in its current and older forms. The
 * MailFolders tests then pass those parsed values to list_threads over seeded threads and compare
 * the ids in order. Each listing joins the folder's predicate with an optional default filter and
 * filter argument, and next_cursor from one page is the input for the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "email/email.hpp"
#include "support/errors.hpp"
#include "threads.hpp"

namespace pelko::test {
namespace {

using email::Folder;
using email::ViewFilters;
using Json = nlohmann::json;
using Kind = Folder::Kind;

TEST(MailFolderText, SelectorsParseExactly) {
    struct Case {
        const char* text;
        // When empty, parsing must fail and the last field holds the error text.
        std::optional<Kind> kind;
        std::string value_or_error;
    };
    const std::string id = "0b7a1c9e-1111-4222-8333-444455556666";
    // Selectors are matched in exact case and without trimming. A label is everything after the
    // first "label:", so its spaces and further colons are kept. An empty label counts as an
    // unknown folder, while an empty view id gets the view error.
    const Case cases[] = {
        {"inbox", Kind::Inbox, ""},
        {"trash", Kind::Trash, ""},
        {"Inbox", std::nullopt, "unknown folder 'Inbox'"},
        {" inbox", std::nullopt, "unknown folder ' inbox'"},
        {"label:", std::nullopt, "unknown folder 'label:'"},
        {"label: Work/x ", Kind::Label, " Work/x "},
        {"label:label:", Kind::Label, "label:"},
        {"view:", std::nullopt, "invalid view id ''"},
        {"view:nope", std::nullopt, "invalid view id 'nope'"},
        {"View:0b7a1c9e-1111-4222-8333-444455556666", std::nullopt,
         "unknown folder 'View:0b7a1c9e-1111-4222-8333-444455556666'"},
        // The four text forms of one UUID name the same view.
        {"view:0b7a1c9e-1111-4222-8333-444455556666", Kind::View, id},
        {"view:0B7A1C9E111142228333444455556666", Kind::View, id},
        {"view:{0b7a1c9e-1111-4222-8333-444455556666}", Kind::View, id},
        {"view:urn:uuid:0b7a1c9e-1111-4222-8333-444455556666", Kind::View, id},
        {"", std::nullopt, "unknown folder ''"},
    };
    for (const Case& c : cases) {
        if (c.kind) {
            Folder folder = Folder::parse(c.text);
            EXPECT_EQ(folder.kind, *c.kind) << c.text;
            // For views this is the lower-case hyphenated id whichever form was given; for the
            // plain folders it is empty.
            EXPECT_EQ(folder.value, c.value_or_error) << c.text;
        } else {
            EXPECT_EQ(error_message([&] { Folder::parse(c.text); }), c.value_or_error) << c.text;
        }
    }
}

TEST(MailFolderText, CursorsAndPatterns) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> micros;  // none: malformed
        std::string id;
    };
    // A cursor is a number, a bar and an id, split at the first bar, so "0|a|b" has the id "a|b".
    // The number takes at most one sign and needs digits; the id may be empty. Values beyond 64
    // bits are malformed, and so is anything below -210866803200000000, which is itself accepted.
    const Case cases[] = {
        {"", std::nullopt, ""},
        {"123", std::nullopt, ""},
        {"|t1", std::nullopt, ""},
        {"+|t1", std::nullopt, ""},
        {"-|t1", std::nullopt, ""},
        {"+-5|t1", std::nullopt, ""},
        {"1 |t1", std::nullopt, ""},
        {"0x10|t1", std::nullopt, ""},
        {"99999999999999999999|t1", std::nullopt, ""},
        {"-210866803200000001|t1", std::nullopt, ""},
        {"42|", 42, ""},
        {"+42|t1", 42, "t1"},
        {"-5|t1", -5, "t1"},
        {"0|a|b", 0, "a|b"},
        {"-210866803200000000|t", -210866803200000000LL, "t"},
    };
    for (const Case& c : cases) {
        if (c.micros) {
            email::Cursor cursor = email::parse_cursor(c.text);
            EXPECT_EQ(cursor.at.time_since_epoch().count(), *c.micros) << c.text;
            EXPECT_EQ(cursor.id, c.id) << c.text;
        } else {
            EXPECT_EQ(error_message([&] { email::parse_cursor(c.text); }), "malformed cursor") << c.text;
        }
    }
    // A missing time is written as 0, so a thread without one still has a place to continue from.
    EXPECT_EQ(email::encode_cursor(std::nullopt, "t9"), "0|t9");
    EXPECT_EQ(email::encode_cursor(zoned::Instant(std::chrono::microseconds(-7)), "x|y"), "-7|x|y");

    // Percent, underscore and backslash each get a backslash before them, then the text is put
    // between percent signs: 50%_off becomes %50\%\_off%. Empty text gives a pattern that matches
    // any text.
    const std::pair<const char*, const char*> patterns[] = {
        {"50%_off", "%50\\%\\_off%"}, {"end\\", "%end\\\\%"}, {"\\%", "%\\\\\\%%"}, {"", "%%"}, {"é", "%é%"},
    };
    for (const auto& [text, pattern] : patterns) EXPECT_EQ(email::like_pattern(text), pattern) << text;
}

TEST(MailFolderText, FiltersReadBothFormsAndNormalizeOnce) {
    struct Case {
        const char* json;
        std::string written;  // the normalized record, or the start of the reader's error
    };
    const std::string empty =
        R"({"labelsIn":[],"labelsNot":[],"categoriesIn":[],"categoriesNot":[],"read":null,"location":null,)"
        R"("attachment":null,"from":null,"recipient":null,"subject":null})";
    // Normalizing folds older keys into the current ones: labelIds follows labelsIn, giving B then
    // A, and category follows categoriesIn. Unknown keys are ignored. An array may stop early; its
    // ten current fields come first and five older ones follow, the last being inboxOnly, so a
    // sixteenth value is refused. A choice may also be written as an object with one null member,
    // but null for a list or a flag is an error.
    const Case cases[] = {
        {"{}", empty},
        {R"({"other": 1, "labelsIn": ["B"], "labelIds": ["A"]})",
         R"({"labelsIn":["B","A"],"labelsNot":[],"categoriesIn":[],"categoriesNot":[],"read":null,)"
         R"("location":null,"attachment":null,"from":null,"recipient":null,"subject":null})"},
        {R"({"read": {"unread": null}, "unread": true, "category": "social", "categoriesIn": ["forums"]})",
         R"({"labelsIn":[],"labelsNot":[],"categoriesIn":["forums","social"],"categoriesNot":[],)"
         R"("read":"unread","location":null,"attachment":null,"from":null,"recipient":null,"subject":null})"},
        // A version-2 value already set wins over the older flag.
        {R"({"read": "read", "unread": true, "attachment": false, "hasAttachment": true, "location": )"
         R"("archived", "inboxOnly": true})",
         R"({"labelsIn":[],"labelsNot":[],"categoriesIn":[],"categoriesNot":[],"read":"read",)"
         R"("location":"archived","attachment":false,"from":null,"recipient":null,"subject":null})"},
        {R"([["A"], [], [], [], null, "inbox"])",
         R"({"labelsIn":["A"],"labelsNot":[],"categoriesIn":[],"categoriesNot":[],"read":null,)"
         R"("location":"inbox","attachment":null,"from":null,"recipient":null,"subject":null})"},
        {R"([[], [], [], [], null, null, null, null, null, null, [], null, false, false, true])",
         R"({"labelsIn":[],"labelsNot":[],"categoriesIn":[],"categoriesNot":[],"read":null,)"
         R"("location":"inbox","attachment":null,"from":null,"recipient":null,"subject":null})"},
        {R"([[], [], [], [], null, null, null, null, null, null, [], null, false, false, true, 1])",
         "invalid length 16"},
        {R"({"labelsIn": null})", "invalid type: null"},
        {R"({"unread": null})", "invalid type: null"},
        {R"({"read": "Unread"})", "unknown variant `Unread`"},
        {R"({"location": {"inbox": null, "archived": null}})", "invalid"},
        {R"({"subject": 5})", "invalid type: integer"},
        {R"("inbox")", "invalid type: string \"inbox\", expected struct ViewFilters"},
        {"null", "invalid type: null, expected struct ViewFilters"},
    };
    for (const Case& c : cases) {
        std::string got;
        try {
            ViewFilters once = ViewFilters::from_json(Json::parse(c.json)).normalize();
            got = once.to_json().dump();
            // Normalizing a second time must change nothing. It runs on a copy, so the first
            // result stays as it was.
            EXPECT_EQ(ViewFilters(once).normalize().to_json().dump(), got) << c.json;
        } catch (const Error& e) {
            got = e.message();
        }
        // Errors are matched by their start. A written record ends with its closing brace, so for
        // those the prefix check covers the whole text.
        EXPECT_EQ(got.substr(0, c.written.size()), c.written) << c.json << " gave " << got;
    }
}

// A dozen threads of one account over every folder and filter, newest first in id order, and one
// thread of another account.
class MailFolders : public MailThreads {
protected:
    // The base setup runs first because the inserts below need what it prepares. Several threads
    // also carry TRASH or SPAM, so that they would match a folder or filter if those labels were
    // not excluded.
    void SetUp() override {
        MailThreads::SetUp();
        // Day 1 gives January 29 and day 11 gives January 19, so the day always has two digits and
        // a higher id is an older thread.
        auto at = [](int day) { return "2025-01-" + std::to_string(30 - day) + "T10:00:00Z"; };
        const std::string ann = R"({"name": "Ann", "email": "ann@a.org"})";
        const std::string bob = R"({"name": "Bob", "email": "bob@b.org"})";
        thread({.id = "t11", .labels = "{INBOX,Label_2}", .at = at(11), .subject = "back\\slash"});
        thread({.id = "t10", .labels = "{}", .at = at(10), .subject = "x') or true --"});
        thread({.id = "t09", .labels = "{Label_1,TRASH}", .at = at(9)});
        thread({.id = "t08", .labels = "{Label_1}", .at = at(8)});
        thread({.id = "t07", .labels = "{INBOX,SPAM}", .at = at(7), .subject = "Invoice spam"});
        // Unread by the flag alone, without the UNREAD label, which shows which of the two the
        // read filter uses.
        thread({.id = "t06", .labels = "{DRAFT}", .at = at(6), .unread = true});
        thread({.id = "t05", .labels = "{SENT,TRASH}", .at = at(5)});
        thread({.id = "t04", .labels = "{SENT}", .at = at(4)});
        thread({.id = "t03", .labels = "{STARRED,TRASH}", .at = at(3)});
        thread({.id = "t02",
                .labels = "{INBOX,STARRED,CATEGORY_PROMOTIONS}",
                .at = at(2),
                .subject = "Lunch",
                .from = bob});
        thread({.id = "t01",
                .labels = "{INBOX,UNREAD,CATEGORY_SOCIAL}",
                .at = at(1),
                .subject = "Invoice 50%_off",
                .from = ann,
                .unread = true,
                .attachments = true});
        // Shares the inbox, Label_1 and an Invoice subject with ANN's threads, so a listing that
        // ignored the account would show it.
        thread({.id = "b1", .labels = "{INBOX,Label_1}", .at = at(1), .subject = "Invoice", .account = BOB});
        message("t01", "m1", {{"to", {{{"name", "Zed"}, {"email", "zed@z.org"}}}}});
        // Name and address differ here, so a search for "cat" can match only the name. The Bcc
        // entry below has a null name, so "DAN@" can match only the address.
        message("t11", "m11", {{"cc", {{{"name", "Cat"}, {"email", "kit@c.org"}}}}, {"to", Json::array()}});
        message("t04", "m4", {{"bcc", {{{"name", nullptr}, {"email", "dan@d.org"}}}}});
        // A message of another account under the same thread id is not this thread's recipient.
        message("t08", "mb", {{"to", {{{"name", "Zed"}, {"email", "zed@z.org"}}}}}, "{}", BOB);
        view_id =
            sql("insert into email_views (account_email, name, filters) values ($1, 'V', '{\"labelsIn\": "
                "[\"Label_2\"]}') returning id",
                {db::param(ANN)});
        open_view =
            sql("insert into email_views (account_email, name, filters) values ($1, 'All', '{}') "
                "returning id",
                {db::param(ANN)});
    }

    // The filter argument comes first here because most callers pass only that, while list_threads
    // takes the default filter before it. Filters are read but not normalized, so older keys stay
    // unfolded. Only the first page is read, which is enough for this few threads.
    std::vector<std::string> listed(const std::string& folder, const std::optional<Json>& filters = {},
                                    const std::optional<Json>& default_filter = {}) {
        auto read = [](const std::optional<Json>& value) -> std::optional<ViewFilters> {
            if (!value) return std::nullopt;
            return ViewFilters::from_json(*value);
        };
        return ids_of(email::list_threads(pool, ANN, Folder::parse(folder), std::nullopt,
                                          read(default_filter), read(filters)));
    }

    // Filled in SetUp from the ids the database returns: the first view keeps only Label_2, the
    // second has no filters.
    std::string view_id, open_view;
};

TEST_F(MailFolders, EachFolderHoldsItsThreads) {
    using V = std::vector<std::string>;
    // Trash and Spam hide a thread from the other folders: t03 is starred, t05 sent and t09
    // labelled, but all three appear only under trash. The archived folder also leaves out sent
    // mail and drafts, so t04 and t06 are not in it. Label ids match in exact case.
    const std::pair<std::string, V> cases[] = {
        {"inbox", {"t01", "t02", "t11"}},
        {"starred", {"t02"}},
        {"archived", {"t08", "t10"}},
        {"sent", {"t04"}},
        {"drafts", {"t06"}},
        {"spam", {"t07"}},
        {"trash", {"t03", "t05", "t09"}},
        {"label:Label_1", {"t08"}},
        {"label:label_1", {}},
        {"view:" + view_id, {"t11"}},
        {"view:" + open_view, {"t01", "t02", "t04", "t06", "t08", "t10", "t11"}},
    };
    for (const auto& [folder, ids] : cases) EXPECT_EQ(listed(folder), ids) << folder;
    EXPECT_EQ(error_message([&] { listed("view:0b7a1c9e-1111-4222-8333-444455556666"); }), "view not found");
    // Another account's view gives the same error as one that does not exist.
    EXPECT_EQ(error_message([&] {
                  email::list_threads(pool, BOB, Folder::parse("view:" + view_id), std::nullopt, std::nullopt,
                                      std::nullopt);
              }),
              "view not found");
}

TEST_F(MailFolders, EachFilterAloneAndTogetherMatchesLiterally) {
    using V = std::vector<std::string>;
    // Over the view without filters: every thread outside Trash and Spam.
    const std::pair<const char*, V> cases[] = {
        {R"({})", {"t01", "t02", "t04", "t06", "t08", "t10", "t11"}},
        {R"({"labelsIn": ["Label_1", "Label_2"]})", {"t08", "t11"}},
        {R"({"labelsNot": ["INBOX", "SENT"]})", {"t06", "t08", "t10"}},
        {R"({"categoriesIn": ["social", "promotions"]})", {"t01", "t02"}},
        {R"({"categoriesNot": ["promotions"]})", {"t01", "t04", "t06", "t08", "t10", "t11"}},
        {R"({"read": "read"})", {"t02", "t04", "t08", "t10", "t11"}},
        {R"({"read": "unread"})", {"t01", "t06"}},
        {R"({"location": "inbox"})", {"t01", "t02", "t11"}},
        {R"({"location": "archived"})", {"t04", "t06", "t08", "t10"}},
        {R"({"attachment": true})", {"t01"}},
        {R"({"attachment": false})", {"t02", "t04", "t06", "t08", "t10", "t11"}},
        {R"({"from": " ANN "})", {"t01"}},
        {R"({"from": "bob"})", {"t02"}},
        {R"({"from": "\t"})", {"t01", "t02", "t04", "t06", "t08", "t10", "t11"}},
        {R"({"subject": "invoice"})", {"t01"}},
        {R"({"recipient": "zed"})", {"t01"}},
        {R"({"recipient": "cat"})", {"t11"}},
        {R"({"recipient": "DAN@"})", {"t04"}},
        {R"({"location": "inbox", "read": "read", "from": "b"})", {"t02"}},
        {R"({"labelsNot": ["INBOX"], "attachment": false, "subject": " ", "read": "read"})",
         {"t04", "t08", "t10"}},
        // Hostile values are text, never SQL, and wildcards match only themselves.
        {R"({"subject": "x') or true --"})", {"t10"}},
        {R"({"subject": "%"})", {"t01"}},
        {R"({"subject": "_"})", {"t01"}},
        {R"({"subject": "\\"})", {"t11"}},
        {R"({"from": "%"})", {}},
        {R"({"labelsIn": ["x') or true --"]})", {}},
        {R"({"recipient": "_"})", {}},
        // Older keys in a filter argument are not folded.
        {R"({"unread": true, "labelIds": ["Label_2"]})", {"t01", "t02", "t04", "t06", "t08", "t10", "t11"}},
    };
    for (const auto& [filters, ids] : cases)
        EXPECT_EQ(listed("view:" + open_view, Json::parse(filters)), ids) << filters;

    // A default filter and the argument hold together with the folder's own predicate.
    EXPECT_EQ(
        listed("inbox", Json::parse(R"({"read": "read"})"), Json::parse(R"({"labelsNot": ["Label_2"]})")),
        V{"t02"});
    // Category names are matched in exact case, and an unknown one is an error, not an empty page.
    EXPECT_EQ(error_message([&] { listed("inbox", Json::parse(R"({"categoriesIn": ["Social"]})")); }),
              "unknown category 'Social'");
}

// Pages of a folder with ties on the time and threads without one: every thread once, in order.
TEST_F(MailFolders, PagesNeitherOverlapNorSkip) {
    // Covers no rows, one exactly full page, one row more than a page, and a third page with a
    // single row.
    for (int count : {0, 50, 51, 101}) {
        // Removes the fixture's own thread in the first round and the previous round's rows after
        // that.
        sql("delete from email_threads where account_email = $1", {db::param(BOB)});
        std::vector<std::pair<std::int64_t, std::string>> expected;
        for (int i = 0; i < count; ++i) {
            std::string id = "p" + std::to_string(i);
            // Every seventh thread has no time; the others share theirs in threes.
            std::int64_t micros = 0;
            // Integer division puts 3, 4 and 5 on the same time, so order within a group depends
            // on the id.
            if (i % 7 != 0)
                micros = 1'735'689'600'000'000LL + static_cast<std::int64_t>(i / 3) * 86'400'000'000LL;
            thread({.id = id, .account = BOB});
            if (i % 7 != 0)
                sql("update email_threads set latest_at = to_timestamp($2::bigint / 1000000.0) where id = $1",
                    {db::param(id), db::param(micros)});
            expected.emplace_back(micros, id);
        }
        // Sorting through reverse iterators gives latest first, then the greatest id as text, so
        // p9 comes before p10. Threads without a time hold 0 here and end up last.
        std::sort(expected.rbegin(), expected.rend());
        std::vector<std::string> seen;
        std::optional<std::string> cursor;
        int pages = 0;
        // The body runs at least once because an empty folder still returns one page, without a
        // cursor.
        do {
            email::ThreadPage page =
                email::list_threads(pool, BOB, Folder::parse("inbox"), cursor, std::nullopt, std::nullopt);
            ASSERT_LE(page.threads.size(), 50u);
            for (const auto& t : page.threads) seen.push_back(t.id);
            if (page.next_cursor) {
                // A further page is announced only after a full one, and its cursor names the last
                // row already returned.
                EXPECT_EQ(page.threads.size(), 50u) << count;
                const auto& last = expected[seen.size() - 1];
                EXPECT_EQ(*page.next_cursor, std::to_string(last.first) + "|" + last.second) << count;
            }
            cursor = page.next_cursor;
            // The limit of ten ends the loop if the cursors never run out.
            ++pages;
        } while (cursor && pages < 10);
        std::vector<std::string> ids;
        for (const auto& e : expected) ids.push_back(e.second);
        EXPECT_EQ(seen, ids) << count;
        // Rounds up: 51 rows give 2 pages and 101 give 3. No rows would round to 0, yet one page
        // is still read.
        EXPECT_EQ(pages, count <= 50 ? 1 : (count + 49) / 50) << count;
    }
    // A timeless thread's cursor is "0|id", and the page after it holds the timeless threads below.
    email::ThreadPage after = email::list_threads(pool, BOB, Folder::parse("inbox"), std::string("0|p7"),
                                                  std::nullopt, std::nullopt);
    EXPECT_EQ(ids_of(after),
              (std::vector<std::string>{"p63", "p56", "p49", "p42", "p35", "p28", "p21", "p14", "p0"}));
}

TEST_F(MailFolders, CursorsAtTheEndsOfTheDatabaseRange) {
    auto page = [&](const std::string& cursor) {
        return ids_of(
            email::list_threads(pool, ANN, Folder::parse("inbox"), cursor, std::nullopt, std::nullopt));
    };
    // A time later than any thread acts as a start from the top, even with an empty id.
    EXPECT_EQ(page("9222424646400000000|"), (std::vector<std::string>{"t01", "t02", "t11"}));
    // At the lowest accepted time nothing is left to list, and the query must return an empty page
    // without failing.
    EXPECT_EQ(page("-210866803200000000|zz"), std::vector<std::string>{});
    EXPECT_EQ(page("-62135596800000001|zz"), std::vector<std::string>{});
    // This is t02's own time, 2025-01-28 at 10:00 UTC, with its id. The page starts strictly after
    // that row, so only t11 remains.
    EXPECT_EQ(page("1738058400000000|t02"), std::vector<std::string>{"t11"});
}

}  // namespace
}  // namespace pelko::test
