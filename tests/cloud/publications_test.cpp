#include "cloud/publications.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "cloud/commands.hpp"
#include "support/fake_cloud.hpp"
#include "support/hostile_http.hpp"

namespace pelko {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::CloudWorld;
using test::FakeResponse;

// Kept in lower case on purpose: the test of canonical ids sends this value in upper case and
// expects exactly this spelling in the URL.
const std::string PROJECT = "3f2b8c1e-5d4a-4e0b-9c7d-1a2b3c4d5e6f";
// The project that holds the source item. An app's source path starts with it, as in OWNER +
// "/board", while the URL carries PROJECT.
const std::string OWNER = "9a8b7c6d-1111-4222-8333-444455556666";

// GoogleTest builds a new fixture for each test, so registered routes, stored publications and the
// signed-in token do not leak from one test into the next.
class Publishing : public ::testing::Test {
protected:
    Publishing() {
        cloud::register_commands(registry);
        world.sign_in(test::fresh_token("a"));
    }

    // Looks the command up as a caller outside the program would, by its name, and runs its
    // handler on the calling thread. An unknown name comes back as a failed answer, not as an
    // exception.
    ipc::Answer invoke(const std::string& command, Json args) {
        const ipc::Registry::Entry* entry = registry.find(command);
        if (entry == nullptr) return ipc::Answer::failure("Command " + command + " not found");
        ipc::Invocation invocation;
        invocation.command = command;
        invocation.payload = std::move(args);
        ipc::Answer answer;
        // The callback writes to a local by reference, so the handler has to answer before
        // run_handler returns. A handler that answered later would write to a dead variable, and
        // the caller would see a default answer.
        invocation.respond = [&](ipc::Answer given) { answer = std::move(given); };
        ipc::run_handler(app, entry->handler, invocation);
        return answer;
    }
    // The answer's value, or the test fails with its message.
    Json value_of(const std::string& command, Json args) {
        ipc::Answer answer = invoke(command, std::move(args));
        // ASSERT macros return without a value and so cannot be used in a function that returns
        // Json. After a failure the test goes on with the error message as the value.
        EXPECT_TRUE(answer.ok) << answer.value;
        return answer.value;
    }
    // Returns the error of a call that is expected to fail, and keeps what the call writes to
    // stderr out of the test log. GoogleTest allows one stderr capture at a time in the process,
    // so this must not be called from several threads at once.
    std::string error_of(const std::string& command, Json args) {
        testing::internal::CaptureStderr();
        ipc::Answer answer = invoke(command, std::move(args));
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(answer.ok);
        // Errors are normally plain strings. Anything else is dumped, so that a comparison shows
        // what arrived instead of throwing.
        return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
    }
    // Selects by path prefix and keeps the order of arrival, so requests to other parts of the
    // fake cloud do not disturb the counts.
    std::vector<test::RecordedRequest> publication_requests() const {
        std::vector<test::RecordedRequest> selected;
        for (const auto& request : world.cloud.http().requests()) {
            if (request.path.starts_with("/publications")) selected.push_back(request);
        }
        return selected;
    }

    // Declared first and therefore destroyed last: the app and the registry are gone before the
    // fake cloud they talk to.
    CloudWorld world;
    ipc::Registry registry;
    App app;
};

TEST_F(Publishing, APageIsUploadedWithItsKindAndPathInPlainHeaders) {
    Json publication = value_of("publication_publish", {{"projectId", PROJECT},
                                                        {"kind", "doc"},
                                                        {"sourcePath", "docs/My Page.md"},
                                                        {"html", "<h1>Hi</h1>"}});
    auto requests = publication_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].target, "/publications/" + PROJECT);
    // Kind and path travel as headers with no encoding, so the space and the slash arrive as they
    // were given. The status query sends the same path percent-encoded.
    EXPECT_EQ(requests[0].header("x-publication-kind"), "doc");
    EXPECT_EQ(requests[0].header("x-publication-path"), "docs/My Page.md");
    EXPECT_EQ(requests[0].header("content-type"), "application/octet-stream");
    // The body is the HTML itself, without a JSON wrapper around it.
    EXPECT_EQ(requests[0].body, "<h1>Hi</h1>");
    auto stored = world.cloud.publications();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(publication, stored[0].publication);
    std::vector<std::string> keys;
    for (auto it = publication.begin(); it != publication.end(); ++it) keys.push_back(it.key());
    // Json keeps its keys sorted, so this checks that the answer has exactly these four members
    // and says nothing about the order in which they were sent.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "slug", "updatedAt", "url"}));
}

TEST_F(Publishing, PagesOfAtMost25MiBAreUploaded) {
    // The limit is inclusive: a page of exactly MAX_PAGE_BYTES goes through, and the same page
    // with one more byte is refused.
    std::string html(publications::MAX_PAGE_BYTES, 'x');
    Json args = {{"projectId", PROJECT}, {"kind", "html"}, {"sourcePath", "big.html"}, {"html", html}};
    value_of("publication_publish", args);
    ASSERT_EQ(world.cloud.publications().size(), 1u);
    EXPECT_EQ(world.cloud.publications()[0].html.size(), publications::MAX_PAGE_BYTES);

    // Without this the accepted upload would still be recorded, and the check below could not show
    // that the refused page caused no request at all.
    world.cloud.http().clear_requests();
    args["html"] = html + "x";
    EXPECT_EQ(error_of("publication_publish", args), "this page is over 25 MB and cannot be published");
    EXPECT_TRUE(world.cloud.http().requests().empty());
}

TEST_F(Publishing, TheStatusQueryEncodesKindAndPath) {
    // A page that is not published is a null value in a successful answer, not an error.
    EXPECT_EQ(value_of("publication_status",
                       {{"projectId", PROJECT}, {"kind", "doc"}, {"sourcePath", "docs/My Page.md"}}),
              nullptr);
    auto requests = publication_requests();
    ASSERT_EQ(requests.size(), 1u);
    // In a query value the slash becomes %2F, the space %20 and even the dot %2E. The encoder for
    // path segments, tested next, leaves dots alone.
    EXPECT_EQ(requests[0].target, "/publications/" + PROJECT + "?kind=doc&path=docs%2FMy%20Page%2Emd");

    Json record = world.cloud.add_publication(PROJECT, "doc", "docs/My Page.md");
    // With a record in place the same query returns it unchanged, member for member.
    EXPECT_EQ(value_of("publication_status",
                       {{"projectId", PROJECT}, {"kind", "doc"}, {"sourcePath", "docs/My Page.md"}}),
              record);

    // An answer without the member, or with it null, means not published.
    for (const char* body : {"{}", R"({"publication":null})"}) {
        SCOPED_TRACE(body);
        world.cloud.http().on("GET", "/publications/*", FakeResponse::json(200, body));
        EXPECT_EQ(
            value_of("publication_status", {{"projectId", PROJECT}, {"kind", "doc"}, {"sourcePath", "x"}}),
            nullptr);
    }
}

TEST_F(Publishing, IdsGoIntoThePathAsOneEncodedSegment) {
    Json record = world.cloud.add_publication(PROJECT, "doc", "a.md");
    // The id used below names no stored publication, so a fixed answer takes the place of the
    // store's.
    world.cloud.http().on("DELETE", "/publications/*", FakeResponse::json(200, R"({"ok":true})"));
    EXPECT_EQ(value_of("publication_revoke", {{"projectId", PROJECT}, {"publicationId", "../x?y=1#z"}}),
              nullptr);
    auto requests = publication_requests();
    ASSERT_EQ(requests.size(), 1u);
    // Slash, question mark, equals sign and hash become %2F, %3F, %3D and %23. Sent raw, the slash
    // would make a second segment, the question mark would start a query and the hash would cut
    // the target short.
    EXPECT_EQ(requests[0].target, "/publications/" + PROJECT + "/..%2Fx%3Fy%3D1%23z");

    // A project id is read as a UUID and sent in its canonical form.
    world.cloud.http().clear_requests();
    std::string upper = PROJECT;
    // std::toupper is undefined for negative values, which a plain char can hold, hence the cast
    // to unsigned char first.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    value_of("publication_pages", {{"projectId", upper}});
    EXPECT_EQ(publication_requests().at(0).target, "/publications/" + PROJECT + "/pages");

    world.cloud.http().clear_requests();
    // The list holds a relative path, a bare word, an empty id, a UUID whose last group has 11
    // digits instead of 12, and one with a slash in place of its first dash.
    for (const char* bad :
         {"../me", "me", "", "3f2b8c1e-5d4a-4e0b-9c7d-1a2b3c4d5e6", "3f2b8c1e/5d4a-4e0b-9c7d-1a2b3c4d5e6f"}) {
        SCOPED_TRACE(bad);
        std::string error = error_of("publication_pages", {{"projectId", bad}});
        EXPECT_TRUE(error.starts_with("invalid project id ")) << error;
    }
    // The id is parsed before anything is sent, so none of these reaches the network.
    EXPECT_TRUE(world.cloud.http().requests().empty());
}

TEST_F(Publishing, HeaderValuesWithLineBreaksAreRefusedBeforeSending) {
    // The first path would add a header line of its own if it were written out raw. The second
    // shows that a bare line feed is refused as well as the pair.
    for (const char* path : {"a.md\r\nx-injected: 1", "a\n.md"}) {
        SCOPED_TRACE(path);
        std::string error =
            error_of("publication_publish",
                     {{"projectId", PROJECT}, {"kind", "doc"}, {"sourcePath", path}, {"html", "<p>"}});
        // Just the prefix is compared. It tells that the request failed while it was being built,
        // which fits the empty request log below.
        EXPECT_TRUE(error.starts_with("builder error")) << error;
    }
    EXPECT_TRUE(world.cloud.http().requests().empty());
}

TEST_F(Publishing, AnUploadResendsOnceAfter401AndNeverWaitsOn429) {
    std::string stale = test::expired_token("stale");
    // This replaces the fixture's token with an expired one, and the next line sets the token that
    // a refresh hands out.
    world.sign_in(stale);
    world.set_refreshed_token(test::fresh_token("renewed"));
    Json args = {{"projectId", PROJECT}, {"kind", "doc"}, {"sourcePath", "a.md"}, {"html", "<p>"}};

    // The first 401 leads to the second attempt; the second 401 is final and its message becomes
    // the error. A further retry would show as a third request.
    world.cloud.http().script(
        "PUT", "/publications/*",
        {FakeResponse::json(401, ""), FakeResponse::json(401, R"({"message":"not yours"})")});
    EXPECT_EQ(error_of("publication_publish", args), "not yours");
    EXPECT_EQ(publication_requests().size(), 2u);

    world.cloud.http().clear_requests();
    // The answer names a wait of one second, yet the upload is sent once and fails at once. Its
    // body is empty, so the error is the general text with the status number.
    FakeResponse busy = FakeResponse::json(429, "");
    busy.headers.push_back({"Retry-After", "1"});
    world.cloud.http().on("PUT", "/publications/*", busy);
    EXPECT_EQ(error_of("publication_publish", args), "the cloud is unavailable right now (429)");
    EXPECT_EQ(publication_requests().size(), 1u);
}

TEST_F(Publishing, PagesAreListedInTheCloudsOrderAndTakenDown) {
    Json first = world.cloud.add_publication(PROJECT, "doc", "b.md");
    Json second = world.cloud.add_publication(PROJECT, "app", OWNER + "/board");
    // Belongs to another project and must stay out of the list, which is why two pages are
    // expected from three publications.
    world.cloud.add_publication(OWNER, "doc", "elsewhere.md");
    Json pages = value_of("publication_pages", {{"projectId", PROJECT}});
    ASSERT_EQ(pages.size(), 2u);
    // A listed page has four members and no id, so the test takes the id for a revocation from the
    // record the fake returned.
    EXPECT_EQ(
        pages[0],
        (Json{{"kind", "doc"}, {"sourcePath", "b.md"}, {"slug", first["slug"]}, {"url", first["url"]}}));
    // The app comes second because it was added second. Its path carries the owner's project id
    // before the slug.
    EXPECT_EQ(pages[1]["sourcePath"], OWNER + "/board");

    EXPECT_EQ(value_of("publication_revoke", {{"projectId", PROJECT}, {"publicationId", first["id"]}}),
              nullptr);
    EXPECT_EQ(value_of("publication_pages", {{"projectId", PROJECT}}).size(), 1u);

    // Status 200 alone does not make a revocation succeed. The body must also parse as JSON, so an
    // empty one ends in a decoding error.
    world.cloud.http().on("DELETE", "/publications/*", FakeResponse::json(200, ""));
    EXPECT_EQ(error_of("publication_revoke", {{"projectId", PROJECT}, {"publicationId", second["id"]}}),
              "error decoding response body: parse error at line 1, column 1: syntax error while parsing "
              "value - unexpected end of input; expected '[', '{', or a literal");
}

// Each hostile project id has its own route with a bad answer, while PROJECT keeps a good one. The
// calls to both kinds overlap, which shows that a bad answer neither blocks nor breaks the others.
TEST_F(Publishing, HostileAnswersEndInClearErrorsWhileOtherCallsAreAnswered) {
    constexpr std::uint64_t GiB = 1024ull * 1024 * 1024;
    const std::string deep = "00000000-0000-4000-8000-000000000001";
    const std::string huge = "00000000-0000-4000-8000-000000000002";
    const std::string huge_error = "00000000-0000-4000-8000-000000000003";
    auto& http = world.cloud.http();
    auto pages_of = [](const std::string& id) { return "/publications/" + id + "/pages"; };
    // A million levels is far above the limit of 256 named in the expected error. A parser that
    // recursed once per level could run out of stack here.
    http.on("GET", pages_of(deep), FakeResponse::json(200, test::deeply_nested("publications", 1'000'000)));
    // The counters are shared with the server's answers and read by the test at the end. They are
    // atomic because the server counts on threads other than the test's.
    auto huge_sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto error_sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    http.on("GET", pages_of(huge), test::oversized_answer(200, 2 * GiB, huge_sent));
    http.on("GET", pages_of(huge_error), test::oversized_answer(500, GiB, error_sent));
    world.cloud.add_publication(PROJECT, "doc", "docs/a.md");

    // The hostile calls run at once on their own threads, as the command workers would.
    std::mutex mutex;
    std::map<std::string, ipc::Answer> answers;
    std::vector<std::thread> calls;
    for (const std::string& id : {deep, huge, huge_error}) {
        // The id is captured by copy because the thread can outlive the loop's temporary list. The
        // rest is captured by reference and lives until the joins.
        calls.emplace_back([&, id] {
            // Uses invoke and not error_of, whose stderr capture cannot run on three threads at
            // once.
            ipc::Answer answer = invoke("publication_pages", {{"projectId", id}});
            std::lock_guard lock(mutex);
            answers[id] = std::move(answer);
        });
    }
    // These calls run while the hostile ones may still be in progress, and each must return the
    // single stored page.
    for (int i = 0; i < 3; ++i) {
        Json pages = value_of("publication_pages", {{"projectId", PROJECT}});
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages[0]["sourcePath"], "docs/a.md");
    }
    // The joins come before any look at the answers, so the checks below need no lock.
    for (auto& call : calls) call.join();

    // A large successful body fails on the size limit, while a large error body still yields the
    // usual message for its status.
    const std::pair<std::string, std::string> expected[] = {
        {deep, "error decoding response body: nested more than 256 levels deep"},
        {huge, "response body from cloud " + pages_of(huge) + " is larger than " +
                   std::to_string(http_client::MAX_BODY_BYTES) + " bytes"},
        {huge_error, "the cloud is unavailable right now (500)"},
    };
    for (const auto& [id, message] : expected) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(answers[id].ok);
        EXPECT_EQ(answers[id].value, message);
    }
    // The client has to stop reading early: less than 256 MiB of the 2 GiB answer may be sent, and
    // less than 16 MiB of the 1 GiB error. Checking the message alone would not notice a client
    // that read everything first.
    EXPECT_LT(huge_sent->load(), GiB / 4);
    EXPECT_LT(error_sent->load(), GiB / 64);
    EXPECT_LT(test::peak_resident_bytes(), 512ull * 1024 * 1024);
    // The program goes on answering once they are over.
    EXPECT_EQ(value_of("publication_pages", {{"projectId", PROJECT}}).size(), 1u);
}

TEST_F(Publishing, TheCommandsReadTheirArgumentsByTheDocumentedKeys) {
    // The messages are compared whole, so the key names and the wording are part of what callers
    // may rely on.
    EXPECT_EQ(error_of("publication_pages", Json::object()),
              "invalid args `projectId` for command `publication_pages`: command publication_pages missing "
              "required "
              "key projectId");
    // A string is not converted to a boolean; the type must match.
    EXPECT_EQ(
        error_of("publication_agent_result", {{"requestId", "r"}, {"ok", "yes"}}),
        "invalid args `ok` for command `publication_agent_result`: invalid type: string \"yes\", expected a "
        "boolean");
}

// ---- an agent's refresh of a published page ---------------------------------------

class AgentRefresh : public Publishing {
protected:
    // Plays the main window: every compose request is answered by `respond` on a thread
    // of its own, as the window's script would.
    void window(std::function<void(const Json& payload)> respond) {
        // The listener runs inside the emit, as the test with a throwing listener shows, so it
        // must return before agent_update can go on to wait. That is why the answer is given from
        // a separate thread.
        app.listen([this, respond](const std::string& event, const Json& payload) {
            if (event != "publish://agent-update") return;
            std::lock_guard lock(mutex);
            // Recorded before the responder starts, so a test that has received its answer also
            // finds the event.
            events.push_back(payload);
            // Both values are copied into the thread, since the payload reference ends with the
            // callback.
            threads.emplace_back([respond, payload] { respond(payload); });
        });
    }
    // A responder can still be inside invoke after agent_update has returned. Joining here, in the
    // derived destructor, ends it before the base class destroys the app and the cloud. Responders
    // do not take this mutex, so holding it during the joins does not block them.
    ~AgentRefresh() override {
        std::lock_guard lock(mutex);
        for (auto& thread : threads) thread.join();
    }
    // Hands out a copy taken under the lock, for a test that looks while refreshes are still
    // running.
    std::vector<Json> events_so_far() {
        std::lock_guard lock(mutex);
        return events;
    }

    std::mutex mutex;
    std::vector<Json> events;
    std::vector<std::thread> threads;
};

TEST_F(AgentRefresh, TheWindowRendersUploadsAndAnswers) {
    // agent_update first asks the cloud for an existing publication, so one must be there under
    // the path it will build.
    world.cloud.add_publication(PROJECT, "app", OWNER + "/board");
    window([this](const Json& payload) {
        // The responder uploads first and then reports, because the report carries the url and
        // time from the upload's answer.
        ipc::Answer published = invoke("publication_publish", {{"projectId", payload["projectId"]},
                                                               {"kind", payload["kind"]},
                                                               {"sourcePath", payload["sourcePath"]},
                                                               {"html", "<main>board</main>"}});
        invoke("publication_agent_result", {{"requestId", payload["requestId"]},
                                            {"ok", true},
                                            {"url", published.value["url"]},
                                            {"updatedAt", published.value["updatedAt"]}});
    });
    // Blocks until the responder has reported, so the event and the uploaded page can be read
    // directly afterwards.
    auto answer = publications::agent_update(app, PROJECT, OWNER, "app", "board");
    EXPECT_EQ(answer["status"], "updated");
    EXPECT_EQ(answer["updatedAt"], "2025-02-01T12:00:00Z");

    ASSERT_EQ(events.size(), 1u);
    const Json& event = events[0];
    // The pattern is a lower-case version 4 UUID: the third group starts with 4 and the fourth
    // with 8, 9, a or b.
    EXPECT_TRUE(
        std::regex_match(event["requestId"].get<std::string>(),
                         std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(event["projectId"], PROJECT);
    EXPECT_EQ(event["ownerProjectId"], OWNER);
    EXPECT_EQ(event["kind"], "app");
    // For an app the source path is the owner's id, a slash and the item's slug, while itemRef
    // stays the bare "board" that the caller passed.
    EXPECT_EQ(event["sourcePath"], OWNER + "/board");
    EXPECT_EQ(event["itemRef"], "board");
    EXPECT_EQ(world.cloud.publications().at(0).html, "<main>board</main>");
    // The status query named the app by its owner and slug.
    EXPECT_EQ(publication_requests().at(0).query,
              "kind=app&path=" + cloud::encode_query_value(OWNER + "/board"));
}

TEST_F(AgentRefresh, TheWindowsOmissionsFallBackToWhatTheCloudKnows) {
    Json record = world.cloud.add_publication(PROJECT, "doc", "notes/a.md");
    // The report has neither url nor updatedAt. The url then comes from the record found by the
    // status query, while updatedAt stays null.
    window([this](const Json& payload) {
        invoke("publication_agent_result", {{"requestId", payload["requestId"]}, {"ok", true}});
    });
    auto answer = publications::agent_update(app, PROJECT, OWNER, "doc", "notes/a.md");
    // The answer keeps insertion order; converting it to Json makes the comparison independent of
    // that order.
    EXPECT_EQ(Json(answer), (Json{{"status", "updated"}, {"url", record["url"]}, {"updatedAt", nullptr}}));
}

TEST_F(AgentRefresh, AFailureReportedByTheWindowIsTheRefreshsFailure) {
    world.cloud.add_publication(PROJECT, "html", "site/index.html");
    std::atomic<int> calls{0};
    window([this, &calls](const Json& payload) {
        Json args = {{"requestId", payload["requestId"]}, {"ok", false}};
        // The increment returns the old value, so the first refresh sees 0 and sends no error
        // text, and the second sees 1 and sends "render failed".
        if (calls++ == 1) args["error"] = "render failed";
        invoke("publication_agent_result", args);
    });
    auto failure = [&] {
        try {
            publications::agent_update(app, PROJECT, OWNER, "html", "site/index.html");
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("(no error)");
    };
    // A failure without a text still needs a readable message, hence the fixed words at its end.
    EXPECT_EQ(failure(), "updating the page failed: unknown error");
    EXPECT_EQ(failure(), "updating the page failed: render failed");
}

TEST_F(AgentRefresh, WrongKindsAndUnpublishedItemsFailBeforeAskingTheWindow) {
    // This window records events without answering, so an event emitted too early would show in
    // the final check.
    window([](const Json&) {});
    auto failure = [&](const std::string& kind, const std::string& ref) {
        try {
            publications::agent_update(app, PROJECT, OWNER, kind, ref);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("(no error)");
    };
    // Kinds are compared with their case, and a wrong one fails before the cloud is asked.
    EXPECT_EQ(failure("App", "board"), R"(kind must be "app", "html", "doc" or "collection")");
    EXPECT_TRUE(world.cloud.http().requests().empty());
    EXPECT_EQ(failure("collection", "tables/tasks"),
              "this content has no active publication, and publishing is the user's decision: ask them to "
              "open it in "
              "Tavlin and use Share > Publish to web first");
    // The unpublished collection cost one status query, and the wrong kind before it none.
    EXPECT_EQ(publication_requests().size(), 1u);
    EXPECT_TRUE(events.empty());
}

TEST_F(AgentRefresh, AWindowThatCannotBeReachedFailsTheRefresh) {
    world.cloud.add_publication(PROJECT, "doc", "a.md");
    // An exception from the listener counts as an unreachable window. Its own text, "no window",
    // does not appear in the error.
    app.listen([](const std::string& event, const Json&) {
        if (event == "publish://agent-update") throw Error("no window");
    });
    try {
        publications::agent_update(app, PROJECT, OWNER, "doc", "a.md");
        FAIL() << "refreshed";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "could not reach the Tavlin window to compose the page");
    }
}

TEST_F(AgentRefresh, TheRefreshGivesUpAfter180SecondsAndALateAnswerFindsNothing) {
    world.cloud.add_publication(PROJECT, "doc", "a.md");
    // With the fake clock the wait of three minutes takes no real time.
    auto clock = std::make_shared<test::FakeClock>();
    test::ScopedClock scoped(clock);
    window([](const Json&) {});
    try {
        publications::agent_update(app, PROJECT, OWNER, "doc", "a.md");
        FAIL() << "refreshed";
    } catch (const std::exception& e) {
        EXPECT_STREQ(
            e.what(),
            "timed out composing the page \xE2\x80\x94 the Tavlin app window must be open on this machine");
    }
    // One single wait of the full length is expected, not a series of short polls.
    EXPECT_EQ(clock->waits(), std::vector<std::chrono::milliseconds>{180s});
    ASSERT_EQ(events.size(), 1u);
    // The request is no longer waiting, so its answer is dropped and the command still returns
    // null. An id that was never handed out gets the same treatment.
    EXPECT_EQ(value_of("publication_agent_result", {{"requestId", events[0]["requestId"]}, {"ok", true}}),
              nullptr);
    EXPECT_EQ(value_of("publication_agent_result", {{"requestId", "never-issued"}, {"ok", false}}), nullptr);
}

TEST_F(AgentRefresh, ConcurrentRefreshesEachReceiveTheirOwnAnswer) {
    world.cloud.add_publication(PROJECT, "doc", "one.md");
    world.cloud.add_publication(PROJECT, "doc", "two.md");
    window([](const Json&) {});
    nlohmann::ordered_json one, two;
    std::thread first([&] { one = publications::agent_update(app, PROJECT, OWNER, "doc", "one.md"); });
    std::thread second([&] { two = publications::agent_update(app, PROJECT, OWNER, "doc", "two.md"); });
    std::vector<Json> seen;
    // Waits until both events are in, for at most 3000 rounds of 10 ms, about 30 seconds.
    // Answering before both are pending would not test that they are told apart.
    for (int i = 0; i < 3000 && seen.size() < 2; ++i) {
        std::this_thread::sleep_for(10ms);
        seen = events_so_far();
    }
    ASSERT_EQ(seen.size(), 2u);
    // Answered the other way round from the order in which they asked.
    for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
        std::string ref = (*it)["itemRef"];
        invoke("publication_agent_result",
               {{"requestId", (*it)["requestId"]}, {"ok", true}, {"url", "https://x.test/" + ref}});
    }
    // The threads write to one and two, so these may be read only after both joins.
    first.join();
    second.join();
    EXPECT_EQ(one["url"], "https://x.test/one.md");
    EXPECT_EQ(two["url"], "https://x.test/two.md");
}

}  // namespace
}  // namespace pelko
