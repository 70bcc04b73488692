#include "team/attachments.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/raw_answer.hpp"
#include "team/team_world.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::FakeResponse;

class Attachments : public test::TeamWorld {
protected:
    Attachments() { sign_in("org_a"); }

    fs::path cache() const { return app_data() / "attachment-cache"; }

    ipc::Bytes upload(std::string body, std::map<std::string, std::string> headers = {}) {
        return ipc::Bytes{std::move(body), std::move(headers)};
    }

    // Names the downloads folder in the user's XDG folder list.
    fs::path use_downloads() {
        const fs::path downloads = home / "Downloads";
        fs::create_directories(downloads);
        test::write_file(home / "config" / "user-dirs.dirs",
                         "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                         "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
        return downloads;
    }
};

mode_t mode_of(const fs::path& path) {
    struct ::stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 0777;
}

TEST_F(Attachments, AnUploadSendsTheRawBytesWithTheTypeFromItsHeader) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> headers;
        std::string sent_type;
    };
    const std::vector<Case> cases = {
        {"no header", {}, "application/octet-stream"},
        {"a plain type",
         {{"x-attachment-content-type", "text/csv; charset=utf-8"}},
         "text/csv; charset=utf-8"},
        {"any case of the name", {{"X-Attachment-Content-Type", "image/png"}}, "image/png"},
        {"a byte above 126", {{"x-attachment-content-type", "image/\xC3\xA9"}}, "application/octet-stream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cloud.http().clear_requests();
        const std::string answer =
            answer_of("message_attachment_upload", upload(std::string("a\0b", 3), c.headers));
        ASSERT_TRUE(answer.starts_with("\"att_")) << answer;
        const auto posts = cloud.http().requests("POST", "/attachments");
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_EQ(posts[0].body, std::string("a\0b", 3));
        EXPECT_EQ(posts[0].header("Content-Type"), "application/octet-stream");
        EXPECT_EQ(posts[0].header("x-attachment-content-type"), c.sent_type);
    }

    // An empty value is sent as an empty value (the fake server would drop such a header).
    {
        test::RawAnswer raw(
            "HTTP/1.1 201 Created\r\nContent-Length: 10\r\nConnection: close\r\n\r\n{\"id\":\"e\"}");
        test::ScopedEnv base("CLOUD_URL", raw.base_url().c_str());
        EXPECT_EQ(answer_of("message_attachment_upload", upload("x", {{"x-attachment-content-type", ""}})),
                  R"("e")");
        EXPECT_TRUE(std::regex_search(raw.last_request(), std::regex("\r\nx-attachment-content-type: ?\r\n")))
            << raw.last_request();
    }

    cloud.http().clear_requests();
    EXPECT_EQ(answer_of("message_attachment_upload", Json{{"bytes", "aGk="}}),
              "error: attachment upload expects a raw binary body");
    EXPECT_TRUE(cloud.http().requests().empty());
}

TEST_F(Attachments, AnUploadRefusedOnceIsResentAndItsAnswerMustBeAnObjectWithAnId) {
    identity.set_token_lifetime(std::chrono::seconds(-60));
    auth::session_store_for(std::string("org_a"))->save(identity.issue_session(std::string("org_a")));
    identity.set_token_lifetime(std::chrono::seconds(3600));
    cloud.http().script("POST", "/attachments",
                        {FakeResponse::json(401, ""), FakeResponse::json(201, R"({"id":"a1","size":2})")});
    EXPECT_EQ(team::upload_message_attachment("hi", "text/plain"), "a1");
    EXPECT_EQ(cloud.http().count("POST", "/attachments"), 2u);
    EXPECT_EQ(identity.refresh_grants(), 1u);

    cloud.http().on("POST", "/attachments", FakeResponse::json(200, ""));
    EXPECT_EQ(test::error_message([] { team::upload_message_attachment("hi", "text/plain"); }),
              "error decoding response body");
    cloud.http().on("POST", "/attachments", FakeResponse::json(413, "limit 10 MB"));
    EXPECT_EQ(test::error_message([] { team::upload_message_attachment("hi", "text/plain"); }),
              "cloud /attachments returned 413 Payload Too Large: limit 10 MB");
}

TEST_F(Attachments, ADataUrlIsCachedUnderItsIdAndAnsweredFromTheCacheWithoutARequest) {
    cloud.put_attachment("img_01", {"png!", "image/png"});
    const std::string url = "data:image/png;base64,cG5nIQ==";
    EXPECT_EQ(team::message_attachment_data_url("img_01"), url);
    EXPECT_EQ(test::read_file(cache() / "img_01"), url);
    EXPECT_EQ(mode_of(cache()), 0700u);
    EXPECT_EQ(mode_of(cache() / "img_01"), 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(cache()), fs::directory_iterator()), 1)
        << "no temporary file is left behind";

    // A hit asks nothing and leaves the entry's time as it was.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(5);
    fs::last_write_time(cache() / "img_01", old_time);
    cloud.http().clear_requests();
    EXPECT_EQ(team::message_attachment_data_url("img_01"), url);
    EXPECT_TRUE(cloud.http().requests().empty());
    EXPECT_EQ(fs::last_write_time(cache() / "img_01"), old_time);

    // An entry that does not hold a data URL is fetched again and replaced.
    for (const std::string& broken : std::vector<std::string>{"broken", "", "data", "data:\xFF"}) {
        test::write_file(cache() / "img_01", broken);
        cloud.http().clear_requests();
        EXPECT_EQ(team::message_attachment_data_url("img_01"), url);
        EXPECT_EQ(cloud.http().count("GET", "/attachments/img_01"), 1u);
        EXPECT_EQ(test::read_file(cache() / "img_01"), url);
    }
}

TEST_F(Attachments, OnlyIdsOfUpTo128SafeCharactersAreCached) {
    struct Case {
        std::string id;
        std::string target;
        bool cached;
    };
    const std::vector<Case> cases = {
        {std::string(128, 'a'), "/attachments/" + std::string(128, 'a'), true},
        {std::string(129, 'b'), "/attachments/" + std::string(129, 'b'), false},
        {"a/b", "/attachments/a%2Fb", false},
        {"a.b", "/attachments/a.b", false},
        {"A-z_09", "/attachments/A-z_09", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        cloud.put_attachment(c.id, {"x", "text/plain"});
        cloud.http().clear_requests();
        for (int round = 0; round < 2; ++round)
            EXPECT_EQ(team::message_attachment_data_url(c.id), "data:text/plain;base64,eA==");
        const auto requests = cloud.http().requests();
        ASSERT_EQ(requests.size(), c.cached ? 1u : 2u);
        EXPECT_EQ(requests[0].target, c.target);
        EXPECT_EQ(team::attachment_cache_file(c.id).has_value(), c.cached);
    }
    EXPECT_FALSE(team::attachment_cache_file(""));
    EXPECT_FALSE(fs::exists(cache() / "a.b"));
}

TEST_F(Attachments, AMissingAttachmentIsNullAndAFailureNamesThePathWithoutTheBody) {
    EXPECT_EQ(team::message_attachment_data_url("nothing"), std::nullopt);
    EXPECT_FALSE(fs::exists(cache() / "nothing"));
    cloud.http().on("GET", "/attachments/*", FakeResponse::json(500, "stack trace"));
    EXPECT_EQ(test::error_message([] { team::message_attachment_data_url("a b"); }),
              "cloud /attachments/a%20b returned 500 Internal Server Error");
    EXPECT_EQ(test::error_message([] { team::download_message_attachment("x"); }),
              "cloud /attachments/x returned 500 Internal Server Error");

    // Without a Content-Type a data URL says image/png and the bytes say application/octet-stream.
    test::RawAnswer bare("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nPK");
    test::ScopedEnv base("CLOUD_URL", bare.base_url().c_str());
    EXPECT_EQ(team::message_attachment_data_url("zip_1"), "data:image/png;base64,UEs=");
    EXPECT_EQ(team::download_message_attachment("zip_1").content_type, "application/octet-stream");
}

TEST_F(Attachments, TheCacheIsPrunedOldestFirstAfterAWrite) {
    fs::create_directories(cache());
    const auto now = fs::file_time_type::clock::now();
    // Sparse files: their sizes count, their blocks are never written.
    const auto sparse = [&](const std::string& name, std::uintmax_t mib, std::chrono::hours age) {
        std::ofstream(cache() / name).close();
        fs::resize_file(cache() / name, mib << 20);
        fs::last_write_time(cache() / name, now - age);
    };
    // A leftover temporary file and a foreign one count like entries.
    sparse(".img_1.Ab12Cd", 50, std::chrono::hours(5));
    sparse("foreign.txt", 50, std::chrono::hours(4));
    sparse("older", 250, std::chrono::hours(2));
    sparse("recent", 250, std::chrono::hours(1));
    // Neither a folder nor a link counts, nor is either removed.
    fs::create_directories(cache() / "folder");
    fs::create_symlink(cache() / "recent", cache() / "link");

    cloud.put_attachment("fresh", {"new", "text/plain"});
    ASSERT_TRUE(team::message_attachment_data_url("fresh"));
    // 600 MiB and a few bytes: the two oldest go, leaving 500 MiB.
    EXPECT_FALSE(fs::exists(cache() / ".img_1.Ab12Cd"));
    EXPECT_FALSE(fs::exists(cache() / "foreign.txt"));
    for (const char* kept : {"older", "recent", "fresh", "folder", "link"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(cache() / kept))) << kept;

    // Under the limit nothing goes.
    team::prune_attachment_cache(cache());
    EXPECT_TRUE(fs::exists(cache() / "older"));
    team::prune_attachment_cache(home / "no such folder");
}

TEST_F(Attachments, ADownloadIsSavedUnderAFreeCleanNameInTheDownloadsFolder) {
    cloud.put_attachment("doc_1", {"%PDF", "application/pdf"});
    EXPECT_EQ(answer_of("message_attachment_download", Json{{"id", "doc_1"}, {"filename", "report.pdf"}}),
              "error: unknown path");

    const fs::path downloads = use_downloads();
    struct Case {
        std::string filename;
        std::string saved;
    };
    const std::vector<Case> cases = {
        {"a/b:c.txt", "a_b_c.txt"},       {" .. . ", "attachment"},         {"report.pdf", "report.pdf"},
        {"report.pdf", "report (1).pdf"}, {"report.pdf", "report (2).pdf"},
    };
    for (const Case& c : cases) {
        const std::string answer =
            answer_of("message_attachment_download", Json{{"id", "doc_1"}, {"filename", c.filename}});
        EXPECT_EQ(answer, Json((downloads / c.saved).string()).dump()) << c.filename;
        EXPECT_EQ(test::read_file(downloads / c.saved), "%PDF");
    }

    // A link at the name, even a dangling one, is never written through.
    fs::create_symlink(home / "elsewhere.txt", downloads / "notes.txt");
    EXPECT_EQ(answer_of("message_attachment_download", Json{{"id", "doc_1"}, {"filename", "notes.txt"}}),
              Json((downloads / "notes (1).txt").string()).dump());
    EXPECT_FALSE(fs::exists(home / "elsewhere.txt"));

    const auto files = std::distance(fs::directory_iterator(downloads), fs::directory_iterator());
    EXPECT_EQ(answer_of("message_attachment_download", Json{{"id", "missing"}, {"filename", "x.pdf"}}),
              R"(error: cloud /attachments/missing returned 404 Not Found)");
    EXPECT_EQ(std::distance(fs::directory_iterator(downloads), fs::directory_iterator()), files);
}

TEST(AttachmentDownloads, AllNumberedNamesTakenIsAnError) {
    const fs::path folder = test::temp_dir("team_full");
    std::ofstream(folder / "r.txt").close();
    for (int n = 1; n <= 9999; ++n) std::ofstream(folder / ("r (" + std::to_string(n) + ").txt")).close();
    EXPECT_EQ(test::error_message([&] { team::save_attachment_into(folder, "r.txt", "x"); }),
              "no free file name for \"r.txt\"");
    EXPECT_EQ(test::read_file(folder / "r (9999).txt"), "");
}

}  // namespace
}  // namespace pelko
