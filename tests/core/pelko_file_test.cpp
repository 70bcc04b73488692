#include "core/pelko_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <future>

#include "core/state.hpp"
#include "support/pg.hpp"

namespace pelko::protocol {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::optional<std::string> header(const Response& response, const std::string& name) {
    for (const auto& [key, value] : response.headers) {
        if (key == name) return value;
    }
    return std::nullopt;
}

// A workspace with one managed project (its folder is <workspace>/demo) and one
// referenced project (an outside folder of its own), both with real files.
class PelkoFileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto pool = db::connect(test::fresh_database_url("pelko_file"));
        app_ = new App();
        app_->manage(std::make_shared<AppState>(AppState{pool}));

        base_ = new fs::path(test::temp_dir("pf"));
        fs::path workspace = *base_ / "workspace";
        fs::path project = workspace / "demo";
        write_file(project / "assets" / "logo 1.png", "PNG-BYTES");
        write_file(project / "Photo.PNG", "PHOTO");
        write_file(project / "archive.tar.gz", "ARCHIVE");
        write_file(project / "README", "README");
        write_file(project / "notes" / "today.md", "# Today");
        ::mkfifo((project / "pipe.txt").c_str(), 0600);
        write_file(*base_ / "outside" / "secret.txt", "SECRET");
        fs::create_symlink(project / "Photo.PNG", project / "alias.txt");
        fs::create_symlink(*base_ / "outside" / "secret.txt", project / "escape.txt");
        fs::create_symlink(*base_ / "outside", project / "escape-dir");
        write_file(*base_ / "referenced" / "page.html", "<p>hi</p>");

        auto lease = pool.acquire();
        std::string workspace_id = lease
                                       ->exec(R"sql(
            insert into workspaces (name, root_path) values ('Workspace', $1) returning id
        )sql",
                                              {db::param(workspace.string())})
                                       .text(0, 0);
        project_ = new std::string(lease
                                       ->exec(R"sql(
            insert into projects (workspace_id, name, slug) values ($1, 'Demo', 'demo') returning id
        )sql",
                                              {db::param(workspace_id)})
                                       .text(0, 0));
        referenced_ =
            new std::string(lease
                                ->exec(R"sql(
            insert into projects (workspace_id, name, slug, mode, root_path)
            values ($1, 'Referenced', 'referenced', 'referenced', $2) returning id
        )sql",
                                       {db::param(workspace_id), db::param((*base_ / "referenced").string())})
                                .text(0, 0));
    }

    static void TearDownTestSuite() {
        delete app_;
        delete base_;
        delete project_;
        delete referenced_;
    }

    static App* app_;
    static fs::path* base_;
    static std::string* project_;
    static std::string* referenced_;
};
App* PelkoFileTest::app_ = nullptr;
fs::path* PelkoFileTest::base_ = nullptr;
std::string* PelkoFileTest::project_ = nullptr;
std::string* PelkoFileTest::referenced_ = nullptr;

TEST_F(PelkoFileTest, PathsAreConfinedToTheProjectFolder) {
    const std::string& id = *project_;
    std::string upper = id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string simple = id;
    std::erase(simple, '-');
    struct Case {
        std::string path;
        int status;
        std::string content_type;
        std::string body;
    };
    const Case cases[] = {
        // Slashes: leading, doubled and trailing ones change nothing.
        {"/" + id + "/assets/logo%201.png", 200, "image/png", "PNG-BYTES"},
        {id + "/assets/logo%201.png", 200, "image/png", "PNG-BYTES"},
        {"///" + id + "//assets///logo%201.png/", 200, "image/png", "PNG-BYTES"},
        {"/" + id + "/%61ssets/logo 1.png", 200, "image/png", "PNG-BYTES"},
        // Other spellings of the same UUID name the same project.
        {"/" + upper + "/README", 200, "application/octet-stream", "README"},
        {"/" + simple + "/README", 200, "application/octet-stream", "README"},
        {"/{" + id + "}/README", 200, "application/octet-stream", "README"},
        // The content type is the resolved file's, compared without case.
        {"/" + id + "/Photo.PNG", 200, "image/png", "PHOTO"},
        {"/" + id + "/archive.tar.gz", 200, "application/octet-stream", "ARCHIVE"},
        {"/" + id + "/alias.txt", 200, "image/png", "PHOTO"},
        {"/" + *referenced_ + "/page.html", 200, "text/html; charset=utf-8", "<p>hi</p>"},
        // No file named: refused.
        {"/" + id, 403, "", ""},
        {"/" + id + "/", 403, "", ""},
        {"/" + id + "//", 403, "", ""},
        // Segments that could step out, before or after decoding.
        {"/" + id + "/../outside/secret.txt", 403, "", ""},
        {"/" + id + "/%2E%2E/outside/secret.txt", 403, "", ""},
        {"/" + id + "/assets/./logo%201.png", 403, "", ""},
        {"/" + id + "/assets%2Flogo%201.png", 403, "", ""},
        {"/" + id + "/assets%5Clogo%201.png", 403, "", ""},
        {"/" + id + "/README%00.png", 403, "", ""},
        // Symbolic links that lead out of the folder.
        {"/" + id + "/escape.txt", 403, "", ""},
        {"/" + id + "/escape-dir/secret.txt", 403, "", ""},
        // A missing file fails the confinement check.
        {"/" + id + "/missing.png", 403, "", ""},
        // Names that exist but are no regular file to read.
        {"/" + id + "/notes", 404, "", ""},
        {"/" + id + "/pipe.txt", 404, "", ""},
        // Paths that do not parse, and projects that do not exist.
        {"/" + id + "/%FF", 404, "", ""},
        {"/" + id + "/%C0%AE%C0%AE/outside/secret.txt", 404, "", ""},
        {"/" + id + "/caf%C3%A9.txt", 403, "", ""},
        {"/not-a-uuid/README", 404, "", ""},
        {"/" + id.substr(0, 35) + "/README", 404, "", ""},
        {"/00000000-0000-4000-8000-000000000000/README", 404, "", ""},
        {"/", 404, "", ""},
        {"", 404, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Response response = serve(*app_, c.path);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        if (c.status == 200) {
            EXPECT_EQ(header(response, "Content-Type"), c.content_type);
            EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "tavlin://localhost");
            EXPECT_EQ(response.headers.size(), 2u);
        } else {
            EXPECT_TRUE(response.headers.empty());
        }
    }
}

TEST_F(PelkoFileTest, AnswersFromAWorkerThroughTheResponder) {
    std::promise<Response> answered;
    serve_async(*app_, "/" + *project_ + "/Photo.PNG",
                [&](Response response) { answered.set_value(response); });
    auto future = answered.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto response = future.get();
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "PHOTO");
}

TEST(PelkoFile, WithoutTheMainPoolRequestsAreAskedToComeBack) {
    App app;
    EXPECT_EQ(serve(app, "/00000000-0000-4000-8000-000000000000/README").status, 503);
    // A path that does not parse is answered before the pool is needed.
    EXPECT_EQ(serve(app, "/nope/README").status, 404);
}

TEST(PelkoFile, ParsingDecodesEachSegmentOnItsOwn) {
    auto parsed = parse_path("//0F0E0D0C-0B0A-4908-8706-050403020100//a%2Fb/%25/c%zz/");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->project_id, "0f0e0d0c-0b0a-4908-8706-050403020100");
    EXPECT_EQ(parsed->segments, (std::vector<std::string>{"a/b", "%", "c%zz"}));
    EXPECT_FALSE(parse_path("/0f0e0d0c-0b0a-4908-8706-05040302010/x"));
    EXPECT_FALSE(parse_path("/0f0e0d0c-0b0a-4908-8706-0504030201000/x"));
    EXPECT_FALSE(parse_path("/0f0e0d0c-0b0a-4908-8706_050403020100/x"));
}

TEST(PelkoFile, MimeTypesComeFromTheExtension) {
    struct Case {
        const char* name;
        const char* type;
    };
    const Case cases[] = {
        {"app.js", "text/javascript; charset=utf-8"},
        {"mod.MJS", "text/javascript; charset=utf-8"},
        {"a.htm", "text/html; charset=utf-8"},
        {"index.html", "text/html; charset=utf-8"},
        {"s.css", "text/css; charset=utf-8"},
        {"d.json", "application/json; charset=utf-8"},
        {"app.js.map", "application/json; charset=utf-8"},
        {"feed.xml", "application/xml; charset=utf-8"},
        {"notes.txt", "text/plain; charset=utf-8"},
        {"logo.svg", "image/svg+xml"},
        {"Photo.PNG", "image/png"},
        {"a.jpg", "image/jpeg"},
        {"a.JPEG", "image/jpeg"},
        {"a.gif", "image/gif"},
        {"a.webp", "image/webp"},
        {"a.avif", "image/avif"},
        {"favicon.ico", "image/x-icon"},
        {"f.woff", "font/woff"},
        {"f.woff2", "font/woff2"},
        {"f.ttf", "font/ttf"},
        {"f.otf", "font/otf"},
        {"v.mp4", "video/mp4"},
        {"v.webm", "video/webm"},
        {"s.mp3", "audio/mpeg"},
        {"s.wav", "audio/wav"},
        {"s.ogg", "audio/ogg"},
        {"doc.pdf", "application/pdf"},
        {"m.wasm", "application/wasm"},
        {"archive.tar.gz", "application/octet-stream"},
        {"README", "application/octet-stream"},
        {".png", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
        {"dir.png/file", "application/octet-stream"},
        {"x.p\xffng", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mime_for(fs::path("/project") / c.name), c.type);
    }
}

}  // namespace
}  // namespace pelko::protocol
