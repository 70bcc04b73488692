/*
 * Checks how events are created, which inputs are refused, and how strictly the JSON records are
 * read. Most tests take a valid event from input, override a few members, and send it through the
 * command or straight to create_event. Refusals are checked by message and by comparing snapshots
 * of the data from before and after, while accepted events are read back with row. Recurrence
 * rules get tests of their own, because a rule is stored only if its occurrences can be listed.
 */
#include <chrono>

#include "calendar/world.hpp"
#include "util/error.hpp"

namespace pelko::test {
namespace {

using Json = nlohmann::json;

class CreationTest : public CalendarWorld {
protected:
    // Gives a valid half-hour event on the fixture's calendar. An override replaces a whole
    // member, and a null override is sent as null; it does not remove the key. A test for a
    // missing key therefore has to build its own object.
    Json input(Json overrides = Json::object()) {
        Json value = {{"calendarId", calendar_id},
                      {"title", "Standup"},
                      {"startsAt", "2025-03-10T09:00:00Z"},
                      {"endsAt", "2025-03-10T09:30:00Z"}};
        for (auto& [key, member] : overrides.items()) value[key] = member;
        return value;
    }
    // The id is bound as a parameter, but the columns are pasted into the statement, so any SQL
    // expression over the row can be asked for.
    std::string row(const std::string& id, const std::string& columns) {
        return sql("select " + columns + " from events where id = $1", {db::param(id)});
    }
};

TEST_F(CreationTest, EachRefusedInputAnswersItsMessageAndWritesNothing) {
    std::string reader = google_calendar("reader");
    // One over the limit, like the six reminders and 101 attendees below; the storing test takes
    // the same fields exactly at their limits.
    std::string big_title(1001, 'a');
    Json six = Json::array();
    for (int i = 0; i < 6; ++i) six.push_back({{"method", "popup"}, {"minutes", i}});
    Json many = Json::array();
    for (int i = 0; i < 101; ++i) many.push_back({{"email", "a" + std::to_string(i) + "@x.org"}});
    std::string multibyte;
    // Each of these characters takes three bytes: 400 of them make 1200 bytes, so the title is
    // refused though it has far fewer than 1000 characters.
    for (int i = 0; i < 400; ++i) multibyte += "\xE2\x82\xAC";
    // The message need only be the beginning of the answer, which leaves room for a reason worded
    // by the rule parser.
    struct Case {
        Json overrides;
        std::string message;
    };
    // Apart from the first, the cases break one thing each. The first has both an unknown calendar
    // and an unreadable start, and shows that the calendar is checked first. An end equal to the
    // start is refused too, so an event cannot have zero length.
    const std::vector<Case> cases = {
        {{{"calendarId", "00000000-0000-0000-0000-000000000001"}, {"startsAt", "nonsense"}},
         "calendar not found"},
        {{{"calendarId", reader}}, "this calendar is read-only"},
        {{{"startsAt", "2025-03-10T09:00:00"}},
         "invalid startsAt timestamp '2025-03-10T09:00:00': premature end of input"},
        {{{"startsAt", "2025-03-10X09:00:00Z"}},
         "invalid startsAt timestamp '2025-03-10X09:00:00Z': input contains invalid characters"},
        {{{"endsAt", "2025-03-10T09:30:00Zjunk"}},
         "invalid endsAt timestamp '2025-03-10T09:30:00Zjunk': trailing input"},
        {{{"endsAt", "2025-13-10T09:30:00Z"}},
         "invalid endsAt timestamp '2025-13-10T09:30:00Z': input is out of range"},
        {{{"endsAt", "2025-03-10T09:00:00Z"}}, "event end must be after its start"},
        {{{"title", big_title}}, "title too long (max 1000 chars)"},
        {{{"title", multibyte}}, "title too long (max 1000 chars)"},
        {{{"description", std::string(8001, 'd')}}, "description too long (max 8000 chars)"},
        {{{"location", std::string(1001, 'l')}}, "location too long (max 1000 chars)"},
        {{{"rrule", "FREQ=SOMETIMES"}}, "invalid RRULE 'FREQ=SOMETIMES': "},
        {{{"timezone", "../../../../etc/passwd"}}, "unknown time zone '../../../../etc/passwd'"},
        {{{"rrule", "FREQ=DAILY;INTERVAL=2147483648"}},
         "invalid RRULE 'FREQ=DAILY;INTERVAL=2147483648': INTERVAL is more than 2147483647"},
        {{{"attendees", Json::object()}}, "attendees must be an array"},
        {{{"attendees", many}}, "too many attendees (max 100)"},
        {{{"attendees", Json::array({{{"email", ""}}})}}, "every attendee needs an email"},
        {{{"attendees", Json::array({"a@x.org"})}}, "every attendee needs an email"},
        {{{"attendees", Json::array({{{"email", "a@x.org"}}, {{"email", "Ana Perez"}}})}},
         "attendee 'Ana Perez' is not an email address"},
        {{{"attendees", Json::array({{{"email", "ana@"}}})}}, "attendee 'ana@' is not an email address"},
        {{{"attendees", Json::array({{{"email", "ana@x.org, bo@x.org"}}})}},
         "attendee 'ana@x.org, bo@x.org' is not an email address"},
        {{{"transparency", "Opaque"}}, "transparency must be 'opaque' (busy) or 'transparent' (free)"},
        {{{"reminders", Json::array()}}, "reminders must be an object"},
        {{{"reminders", {{"overrides", nullptr}}}}, "reminders.overrides must be an array"},
        {{{"reminders", {{"useDefault", false}, {"overrides", six}}}}, "too many reminder overrides (max 5)"},
        {{{"eventType", "workingLocation"}}, "eventType must be default, outOfOffice or focusTime"},
    };
    // Taken after the read-only calendar was made, so that only writes by the refused commands
    // could change it.
    std::string before = snapshot();
    for (const Case& c : cases) {
        std::string message = fails("calendar_create_event", {{"input", input(c.overrides)}});
        // Cuts the answer to the length of the expected text; a shorter answer stays as it is and
        // fails the comparison.
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.overrides.dump().substr(0, 200);
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(changes, 0);
}

TEST_F(CreationTest, AnEventIsStoredWithItsDefaultsAndAnnouncedOnce) {
    // The title and the rule are trimmed, and the rule also loses its "RRULE:" prefix, while the
    // description keeps its spaces.
    std::string id = ok("calendar_create_event",
                        {{"input", input({{"title", "  Standup  "},
                                          {"startsAt", "2025-03-10T10:00:00+02:00"},
                                          {"endsAt", "2025-03-10T10:30:00+02:00"},
                                          {"description", " keep "},
                                          {"rrule", " RRULE:FREQ=WEEKLY "},
                                          {"timezone", ""},
                                          {"attendees", Json::array({{{"email", "x@example.com"}}})}})}})
                         .get<std::string>();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(row(id, "title || '|' || description || '|' || rrule || '|' || coalesce(timezone, 'null')"),
              "Standup| keep |FREQ=WEEKLY|null");
    // Ten o'clock at +02:00 is 08:00 UTC. A bare boolean is read back as "t", whereas one joined
    // to text with || reads "true" or "false", as in the next check.
    EXPECT_EQ(row(id, "starts_at = '2025-03-10T08:00:00Z'"), "t");
    // None of these was given, so they show the defaults. The row is not dirty here, unlike those
    // on Google calendars in the next test.
    EXPECT_EQ(row(id, "transparency || reminders::text || event_type || status || dirty"),
              "opaque{\"useDefault\": true}defaultconfirmedfalse");
    // A hundred attendees, five overrides and the capitalised "Opaque"'s right spelling pass.
    Json hundred = Json::array();
    // Exactly 100 attendees and, below, exactly five reminders and 1000 title bytes: the limits
    // themselves are allowed.
    for (int i = 0; i < 100; ++i) hundred.push_back({{"email", "p" + std::to_string(i) + "@example.com"}});
    Json five = Json::array();
    for (int i = 0; i < 5; ++i) five.push_back({{"method", "popup"}, {"minutes", i}});
    ok("calendar_create_event", {{"input", input({{"title", std::string(1000, 't')},
                                                  {"attendees", hundred},
                                                  {"transparency", "opaque"},
                                                  {"reminders", {{"useDefault", false}, {"overrides", five}}},
                                                  {"rrule", "   "}})}});
    // The first event has a weekly rule, so the one row without a rule is the second event, whose
    // blank rule was stored as null.
    EXPECT_EQ(sql("select count(*) from events where rrule is null"), "1");
}

TEST_F(CreationTest, GoogleWritableCalendarsMarkTheNewRowDirty) {
    for (const std::string role : {"writer", "owner"}) {
        // The second argument gives each calendar a Google id of its own.
        std::string google = google_calendar(role, role + "@group");
        std::string id =
            ok("calendar_create_event", {{"input", input({{"calendarId", google}})}}).get<std::string>();
        // The cast makes the boolean read "true" and not "t".
        EXPECT_EQ(row(id, "dirty::text"), "true") << role;
    }
    // The right to see only busy times does not allow writing, just as for the plain reader in the
    // first test.
    EXPECT_EQ(fails("calendar_create_event",
                    {{"input", input({{"calendarId", google_calendar("freeBusyReader", "fb@group")}})}}),
              "this calendar is read-only");
}

TEST_F(CreationTest, AllDayEventsLieOnTheUtcDaysTheirTextsName) {
    // Midnight at +09:00 is 15:00 UTC on the day before. Converting it would move the event to 9
    // March, so an all-day event keeps the date as written and drops the offset.
    std::string id = calendar::create_event(
        pool, calendar::EventInput::from_json(input({{"isAllDay", true},
                                                     {"startsAt", "2025-03-10T00:00:00+09:00"},
                                                     {"endsAt", "2025-03-11T00:00:00+09:00"}})));
    EXPECT_EQ(row(id, "(starts_at = '2025-03-10T00:00:00Z' and ends_at = '2025-03-11T00:00:00Z')::text"),
              "true");
}

TEST_F(CreationTest, ARuleThatCannotBeListedIsNeverStored) {
    // The reason is looked for somewhere behind the fixed head of the message and need not be the
    // whole rest of it.
    struct Case {
        std::string rule;
        std::string reason;
    };
    const Case cases[] = {
        {"FREQ=DAILY;BYSETPOS=400", ""},
        // Parsed, but its position picks nothing from a day of one reading.
        {"FREQ=DAILY;BYSETPOS=2", "its occurrences lie too far apart to list"},
        {"FREQ=WEEKLY;BYDAY=MO;BYDAY=TU", ""},
        // A leap second is on no clock: the rule would be walked second by second to 9999.
        {"FREQ=SECONDLY;BYSECOND=60", "BYSECOND=60 names a leap second"},
        {"FREQ=MINUTELY;BYSECOND=0,60", "BYSECOND=60 names a leap second"},
        // From an even second, steps of two never meet an odd one.
        {"FREQ=SECONDLY;INTERVAL=2;BYSECOND=1", "its occurrences lie too far apart to list"},
    };
    // One snapshot serves all the cases, as none of them may write anything.
    std::string before = snapshot();
    for (const Case& c : cases) {
        // A rule without occurrences could keep a search going for a very long time, so the
        // refusal must also come quickly. The steady clock is not moved by changes to the system
        // time.
        auto started = std::chrono::steady_clock::now();
        std::string message = fails("calendar_create_event", {{"input", input({{"rrule", c.rule}})}});
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.rule;
        std::string head = "invalid RRULE '" + c.rule + "': ";
        // Searching backwards from position 0 can only match at the very beginning, so this checks
        // that the message starts with the head.
        EXPECT_EQ(message.rfind(head, 0), 0u) << message;
        // The search starts behind the head, so the rule quoted in it cannot pass for the reason.
        EXPECT_NE(message.find(c.reason, head.size()), std::string::npos) << message;
    }
    EXPECT_EQ(snapshot(), before);
}

TEST_F(CreationTest, RulesTheExpanderListsAreTakenThoughLibicalsIteratorRefusesThem) {
    // The yearly rule has the twelve month ends to pick from, and the fifth is 31 May. The monthly
    // one has 09:00 and 09:30 on the second Friday, and the second of them is 09:30.
    for (const char* rule : {"FREQ=YEARLY;BYMONTHDAY=-1;BYSETPOS=5",
                             "FREQ=MONTHLY;BYDAY=2FR;BYHOUR=9;BYMINUTE=0,30;BYSETPOS=2"}) {
        std::string id = calendar::create_event(
            pool, calendar::EventInput::from_json(input({{"rrule", rule},
                                                         {"startsAt", "2025-01-01T09:00:00Z"},
                                                         {"endsAt", "2025-01-01T09:30:00Z"}})));
        // The rule is stored word for word, not rewritten.
        EXPECT_EQ(row(id, "rrule"), rule);
    }
    std::vector<std::string> got;
    // The window opens in February, so the monthly rule's occurrence on 10 January is left out,
    // and it closes on 1 June, just after the yearly one.
    for (const calendar::OccurrenceDto& o :
         calendar::list_events(pool, org_id, "2025-02-01T00:00:00Z", "2025-06-01T00:00:00Z"))
        got.push_back(o.starts_at + " " + o.rrule.value_or(""));
    // The occurrences of both series come as one list ordered by start, not series by series.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "2025-02-14T09:30:00+00:00 FREQ=MONTHLY;BYDAY=2FR;BYHOUR=9;BYMINUTE=0,30;BYSETPOS=2",
                       "2025-03-14T09:30:00+00:00 FREQ=MONTHLY;BYDAY=2FR;BYHOUR=9;BYMINUTE=0,30;BYSETPOS=2",
                       "2025-04-11T09:30:00+00:00 FREQ=MONTHLY;BYDAY=2FR;BYHOUR=9;BYMINUTE=0,30;BYSETPOS=2",
                       "2025-05-09T09:30:00+00:00 FREQ=MONTHLY;BYDAY=2FR;BYHOUR=9;BYMINUTE=0,30;BYSETPOS=2",
                       "2025-05-31T09:00:00+00:00 FREQ=YEARLY;BYMONTHDAY=-1;BYSETPOS=5",
                   }));
}

TEST_F(CreationTest, TheRecordsReadTheirKeysStrictly) {
    // The description may be left out, as input does, but null is not taken to mean the same.
    EXPECT_EQ(
        fails("calendar_create_event", {{"input", input({{"description", nullptr}})}}),
        "invalid args `input` for command `calendar_create_event`: invalid type: null, expected a string");
    // Built from scratch because input always brings a calendarId.
    EXPECT_EQ(fails("calendar_create_event", {{"input", Json{{"title", "x"}}}}),
              "invalid args `input` for command `calendar_create_event`: missing field `calendarId`");
    // The wrong type is reported before any calendar is looked up, and the message quotes the
    // value that was sent.
    EXPECT_EQ(
        fails("calendar_create_event", {{"input", input({{"calendarId", 5}})}}),
        "invalid args `input` for command `calendar_create_event`: invalid type: integer `5`, expected a "
        "formatted UUID string");
    EXPECT_EQ(
        fails("calendar_create_event", {{"input", "text"}}),
        "invalid args `input` for command `calendar_create_event`: invalid type: string \"text\", expected "
        "struct EventInput");

    // A patch tells an absent colour from a cleared one, and a null title is no title.
    calendar::EventPatch cleared = calendar::EventPatch::from_json({{"color", nullptr}, {"title", nullptr}});
    // Asserted, since the next line dereferences the outer optional.
    ASSERT_TRUE(cleared.color.has_value());
    EXPECT_FALSE(cleared.color->has_value());
    EXPECT_FALSE(cleared.title.has_value());
    // With no keys at all, even the outer optionals are empty, which means that nothing is to be
    // changed.
    calendar::EventPatch absent = calendar::EventPatch::from_json(Json::object());
    EXPECT_FALSE(absent.color.has_value());
    EXPECT_FALSE(absent.rrule.has_value());
    calendar::EventPatch set = calendar::EventPatch::from_json({{"color", "red"}, {"rrule", "FREQ=DAILY"}});
    EXPECT_EQ(set.color, std::optional<std::string>("red"));
    // The sequence form: thirteen values in order, where null clears the rule.
    calendar::EventPatch sequence = calendar::EventPatch::from_json(
        Json::array({nullptr, "T", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr}));
    EXPECT_EQ(sequence.title, std::optional<std::string>("T"));
    // The outer optional is set and the inner one empty, the same state that a null colour gives
    // in the object form.
    ASSERT_TRUE(sequence.rrule.has_value());
    EXPECT_FALSE(sequence.rrule->has_value());
}

}  // namespace
}  // namespace pelko::test
