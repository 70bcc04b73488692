/*
 * Checks how project files are served over HTTP-like requests: a path names a project by UUID and
 * a file below its folder, and the answer is a status, headers and either a body or a span that is
 * streamed. Most tests go through serve or serve_async against one database and one folder tree,
 * built once and shared by the suite, so a test that adds files must not disturb names that others
 * rely on. The remaining tests call the parser, the MIME lookup and the opening step directly.
 * Answers of any size are read through drain, while serve_while runs requests against a file tree
 * that may be changing underneath them.
 */
#include "core/pelko_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "core/state.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"

namespace pelko::protocol {
namespace {

namespace fs = std::filesystem;

using test::write_file;

// Names are compared exactly, including case, and the first match wins. An absent header comes
// back as nullopt, which stays distinct from a header with an empty value.
std::optional<std::string> header(const Response& response, const std::string& name) {
    for (const auto& [key, value] : response.headers) {
        if (key == name) return value;
    }
    return std::nullopt;
}

// What a reader of the response's body stream got: as the web view reads it.
struct Drained {
    // Counts every byte read, including those not kept, and stays valid when the stream ends in an
    // error.
    std::uint64_t length = 0;
    std::string kept;  // the first bytes, up to the number asked for
    // Empty when the stream reached its normal end.
    std::string error;
};

// Reads to the end or to the first error in chunks of at most 1 MiB, so a huge body costs little
// memory as long as `keep` is small. The stream is released on both ways out of the loop.
Drained drain(const Response& response, std::size_t keep = SIZE_MAX) {
    Drained drained;
    GInputStream* stream = open_body_stream(response);
    std::vector<char> chunk(1 << 20);
    while (true) {
        GError* error = nullptr;
        gssize n = g_input_stream_read(stream, chunk.data(), chunk.size(), nullptr, &error);
        if (n < 0) {
            drained.error = error->message;
            g_error_free(error);
            break;
        }
        if (n == 0) break;
        // The inner min stops the unsigned subtraction from wrapping. With keep = 4, the first
        // full chunk adds 4 bytes and leaves room for 0, so later chunks add to the length alone.
        std::size_t room = keep - std::min(keep, drained.kept.size());
        drained.kept.append(chunk.data(), std::min(room, static_cast<std::size_t>(n)));
        drained.length += static_cast<std::uint64_t>(n);
    }
    g_object_unref(stream);
    return drained;
}

// The peak resident memory of this process so far, in KiB.
long peak_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The rest of the line is blanks, a number and a unit; stol skips the blanks and stops at
        // the unit. The kernel reports a high-water mark, so a difference between two calls shows
        // growth beyond the earlier peak, not current use.
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// A file of `size` bytes that takes no room on disk: a hole and a short tail.
void write_sparse(const fs::path& path, std::uint64_t size, const std::string& tail) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    // For 2 GiB and "TAIL" the write starts at byte 2147483644, so the file keeps its size and
    // everything before the tail reads as zeros.
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())),
              static_cast<ssize_t>(tail.size()));
    ::close(fd);
}

// Serves many requests through the responder while `swap` runs on a thread of its
// own; gives every answer, or fails when one of them is never given.
std::vector<Response> serve_while(App& app, const std::vector<std::string>& paths, int rounds,
                                  const std::function<void()>& swap) {
    std::atomic<bool> stop{false};
    // The thread refers to `stop` and `swap` by reference, so it has to be joined on every return
    // path. Destroying a thread that is still joinable would also end the whole process.
    std::thread swapper([&] {
        while (!stop.load()) swap();
    });
    std::vector<Response> answers;
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::future<Response>> pending;
        for (const auto& path : paths) {
            // Shared ownership keeps the callback copyable, which a promise held by value would
            // not be, and keeps the promise alive if an answer arrives after this function has
            // given up waiting.
            auto answered = std::make_shared<std::promise<Response>>();
            pending.push_back(answered->get_future());
            serve_async(app, path,
                        [answered](Response response) { answered->set_value(std::move(response)); });
        }
        for (auto& future : pending) {
            // The time limit turns a lost answer into a test failure instead of a hang. The caller
            // then sees fewer answers than paths times rounds.
            if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
                ADD_FAILURE() << "a request was never answered";
                stop.store(true);
                swapper.join();
                return answers;
            }
            answers.push_back(future.get());
        }
    }
    stop.store(true);
    // The flag is looked at between swaps, so joining lets a swap that has begun run to its end
    // and leaves the tree in the state that `swap` finishes with.
    swapper.join();
    return answers;
}

// A workspace with one managed project (its folder is <workspace>/demo) and one
// referenced project (an outside folder of its own), both with real files.
class PelkoFileTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The folder tree and the rows must agree,
    // because the project's row leads to the folder that the tests expect to read.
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
        // The link and its target have different extensions on purpose: the expected image/png for
        // alias.txt shows that the type is taken from the target.
        fs::create_symlink(project / "Photo.PNG", project / "alias.txt");
        fs::create_symlink(*base_ / "outside" / "secret.txt", project / "escape.txt");
        fs::create_symlink(*base_ / "outside", project / "escape-dir");
        // A hard link is the project's own file, wherever its other names are.
        write_file(*base_ / "outside" / "shared.txt", "SHARED");
        fs::create_hard_link(*base_ / "outside" / "shared.txt", project / "hard.txt");
        write_file(project / "locked.txt", "LOCKED");
        // The 404 expected for this file depends on permission bits being enforced for the user
        // running the tests; root would normally be able to read it.
        fs::permissions(project / "locked.txt", fs::perms::none);
        write_file(project / "digits.txt", "0123456789");
        write_file(project / "empty.txt", "");
        write_file(*base_ / "referenced" / "page.html", "<p>hi</p>");

        auto lease = pool.acquire();
        std::string workspace_id = lease
                                       ->exec(R"sql(
            insert into workspaces (name, root_path) values ('Workspace', $1) returning id
        )sql",
                                              {db::param(workspace.string())})
                                       .text(0, 0);
        // This row has no root_path, so the folder follows from the workspace's root_path and the
        // slug. The slug therefore has to match the folder name `demo` created above.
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
    // The cast to unsigned char is required because toupper is undefined for negative values other
    // than EOF, which a plain char can hold.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string simple = id;
    // Without its hyphens the id is 32 hexadecimal digits in a row, one of the accepted spellings.
    std::erase(simple, '-');
    struct Case {
        std::string path;
        int status;
        std::string content_type;
        std::string body;
    };
    // Some rows look alike but fail at different steps. %C0%AE is an overlong form of a dot and
    // not valid UTF-8, so that path does not parse and gives 404; caf%C3%A9 is valid UTF-8, so it
    // parses and gives 403 as a missing file. A decoded %00 would cut a C string short and turn
    // README%00.png into README. The FIFO row also shows that a request does not hang, since a
    // blocking open for reading waits for a writer.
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
        {"/" + id + "/hard.txt", 200, "text/plain; charset=utf-8", "SHARED"},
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
        {"/" + id + "/locked.txt", 404, "", ""},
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
            // The helper returns an optional, so a missing header fails the comparison just as a
            // wrong value does.
            EXPECT_EQ(header(response, "Content-Type"), c.content_type);
            EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "tavlin://localhost");
            // The exact count catches additional headers, such as a Content-Range on an answer to
            // a request without a range.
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
    // Taking the future after the request has started loses nothing, because a promise keeps a
    // value that was set before get_future was called.
    auto future = answered.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto response = future.get();
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "PHOTO");
}

TEST_F(PelkoFileTest, RangesAreAnsweredWithTheirPart) {
    struct Case {
        std::string file;
        std::string range;
        int status;
        std::string body;
        std::optional<std::string> content_range;
    };
    // Both ends of a range are inclusive, so 2-4 gives three bytes, and an end past the file is
    // clipped: 5-100 of ten bytes becomes 5-9. A suffix longer than the file means all of it,
    // still with 206. The 23-digit numbers do not fit in 64 bits and must act as very large
    // values: as an end they are clipped, as a start they lie past the file.
    const Case cases[] = {
        {"digits.txt", "bytes=2-4", 206, "234", "bytes 2-4/10"},
        {"digits.txt", "bytes=7-", 206, "789", "bytes 7-9/10"},
        {"digits.txt", "bytes=-3", 206, "789", "bytes 7-9/10"},
        {"digits.txt", "bytes=5-100", 206, "56789", "bytes 5-9/10"},
        {"digits.txt", "bytes=-30", 206, "0123456789", "bytes 0-9/10"},
        {"digits.txt", "BYTES = 1-1", 206, "1", "bytes 1-1/10"},
        {"digits.txt", "bytes=0-99999999999999999999999", 206, "0123456789", "bytes 0-9/10"},
        // Past the end, or nothing at all: the size comes back instead.
        {"digits.txt", "bytes=10-", 416, "", "bytes */10"},
        {"digits.txt", "bytes=99999999999999999999999-", 416, "", "bytes */10"},
        {"digits.txt", "bytes=-0", 416, "", "bytes */10"},
        {"empty.txt", "bytes=0-", 416, "", "bytes */0"},
        // Headers that do not parse, and several ranges at once, get the whole file.
        {"digits.txt", "bytes=4-2", 200, "0123456789", std::nullopt},
        {"digits.txt", "bytes=0-1,4-5", 200, "0123456789", std::nullopt},
        {"digits.txt", "items=0-1", 200, "0123456789", std::nullopt},
        {"digits.txt", "bytes=x-", 200, "0123456789", std::nullopt},
        {"digits.txt", "bytes=-", 200, "0123456789", std::nullopt},
        // A range does not open what the path may not.
        {"escape.txt", "bytes=0-1", 403, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " " + c.range);
        Response response = serve(*app_, "/" + *project_ + "/" + c.file, c.range);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(drain(response).kept, c.body);
        // The announced length has to agree with what the stream delivers, including 0 for refused
        // and unsatisfiable requests.
        EXPECT_EQ(body_length(response), c.body.size());
        // For rows with nullopt this demands that the header is absent, so a whole-file answer
        // cannot pass as a partial one.
        EXPECT_EQ(header(response, "Content-Range"), c.content_range);
    }
}

TEST_F(PelkoFileTest, SwappingANameForALinkOutsideNeverServesTheOutside) {
    fs::path project = *base_ / "workspace" / "demo";
    fs::path outside = *base_ / "outside";
    write_file(project / "race" / "kept.txt", "INSIDE");
    write_file(project / "race-folder" / "secret.txt", "INSIDE");
    write_file(project / "race-spare" / "secret.txt", "INSIDE");
    // Each swap puts a link in place with rename(), then the project's own name back.
    auto swap_file = [&] {
        // Normally the last swap has renamed this name away and removing a missing file is no
        // error. A leftover must go, because create_symlink fails on an existing name.
        fs::remove(project / "race" / "link.tmp");
        fs::create_symlink(outside / "secret.txt", project / "race" / "link.tmp");
        ::rename((project / "race" / "link.tmp").c_str(), (project / "race" / "swapped.txt").c_str());
        fs::remove(project / "race" / "file.tmp");
        // A hard link to kept.txt gives a fresh name for the same content without writing a file
        // that a request could catch half written. Renaming over swapped.txt replaces the link in
        // one step, so that name does not vanish in between.
        fs::create_hard_link(project / "race" / "kept.txt", project / "race" / "file.tmp");
        ::rename((project / "race" / "file.tmp").c_str(), (project / "race" / "swapped.txt").c_str());
    };
    // A rename cannot put a link over a real folder, so the folder is moved aside first and
    // brought back last. Between those steps the name is briefly missing, and a request may
    // rightly be refused then. The link ends up at link.tmp again, which is why each swap begins
    // by removing it; remove takes away the link, not its target.
    auto swap_folder = [&] {
        fs::remove(project / "link.tmp");
        fs::create_symlink(outside, project / "link.tmp");
        ::rename((project / "race-folder").c_str(), (project / "race-held").c_str());
        ::rename((project / "link.tmp").c_str(), (project / "race-folder").c_str());
        ::rename((project / "race-folder").c_str(), (project / "link.tmp").c_str());
        ::rename((project / "race-held").c_str(), (project / "race-folder").c_str());
    };
    struct Case {
        std::string name;
        std::function<void()> swap;
        std::string path;
    };
    const Case cases[] = {
        {"a file", swap_file, "race/swapped.txt"},
        {"a folder", swap_folder, "race-folder/secret.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> paths(50, "/" + *project_ + "/" + c.path);
        auto answers = serve_while(*app_, paths, 40, c.swap);
        // 50 paths times 40 rounds make 2000; a smaller number means serve_while stopped early.
        ASSERT_EQ(answers.size(), 2000u);
        int served = 0;
        for (const auto& response : answers) {
            if (response.status == 200) {
                ++served;
                ASSERT_EQ(drain(response).kept, "INSIDE");
            } else {
                // Which refusal comes back depends on the moment at which the swap meets the
                // request, so both are accepted.
                ASSERT_TRUE(response.status == 403 || response.status == 404) << response.status;
            }
        }
        // Without this, a run in which every request was refused would pass although no content
        // had been checked.
        EXPECT_GT(served, 0);
    }
}

// Runs the same cases through both Walk values, which have to agree on what opens and what is
// refused. Even alias.txt, whose target is inside the project, gives ELOOP here, while serve
// answers that name with 200: this step expects names whose links are already resolved.
TEST_F(PelkoFileTest, BothWaysOfOpeningBeneathTheRootFollowNoLink) {
    fs::path project = *base_ / "workspace" / "demo";
    fs::path through_link = *base_ / "demo-link";
    fs::create_directory_symlink(project, through_link);
    struct Case {
        fs::path root;
        std::vector<std::string> segments;
        std::string content;  // empty: refused with `error`
        int error;
    };
    // The root must be absolute and must not be a link itself. Each segment is a single name, so
    // "..", a name containing a slash and an empty list are all EINVAL rather than a failed
    // lookup.
    const Case cases[] = {
        {project, {"notes", "today.md"}, "# Today", 0},
        {project, {"hard.txt"}, "SHARED", 0},
        {project, {"escape.txt"}, "", ELOOP},
        {project, {"alias.txt"}, "", ELOOP},
        {project, {"escape-dir", "secret.txt"}, "", ENOTDIR},
        {through_link, {"README"}, "", ENOTDIR},
        {project, {"..", "outside", "secret.txt"}, "", EINVAL},
        {project, {"notes/today.md"}, "", EINVAL},
        {project, {}, "", EINVAL},
        {"workspace/demo", {"README"}, "", EINVAL},
        {project, {"missing.txt"}, "", ENOENT},
    };
    for (Walk walk : {Walk::Kernel, Walk::ByComponent}) {
        for (const auto& c : cases) {
            // The empty check has to come first, since back() on an empty vector is undefined.
            SCOPED_TRACE((walk == Walk::Kernel ? "kernel: " : "walk: ") + c.root.string() + " " +
                         (c.segments.empty() ? "" : c.segments.back()));
            // Cleared so that an error left by the previous case cannot be taken for this one's.
            errno = 0;
            UniqueFd fd = open_beneath(c.root, c.segments, walk);
            if (c.content.empty()) {
                EXPECT_FALSE(fd);
                int error = errno;
                // The kernel names a link in a folder's place as a loop, the walk as no folder.
                if (c.error == ENOTDIR) {
                    EXPECT_TRUE(error == ENOTDIR || error == ELOOP) << error;
                } else {
                    EXPECT_EQ(error, c.error);
                }
                continue;
            }
            ASSERT_TRUE(fd);
            char buffer[64];
            ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), c.content);
        }
    }
    fs::remove(through_link);
}

TEST_F(PelkoFileTest, HugeSparseFilesAreStreamedNotHeld) {
    fs::path project = *base_ / "workspace" / "demo";
    // The 64-bit type comes before the shift because 2 << 30 does not fit in a 32-bit int.
    constexpr std::uint64_t TWO_GIB = std::uint64_t{2} << 30;
    constexpr std::uint64_t ONE_TIB = std::uint64_t{1} << 40;
    write_sparse(project / "video.mp4", TWO_GIB, "TAIL");
    write_sparse(project / "huge.bin", ONE_TIB, "LAST");
    long before = peak_kib();

    // Several requests for both files at once are all answered, each with its span.
    std::vector<std::string> paths;
    // The two files alternate, so even positions in `answers` are the 2 GiB file and odd ones the
    // 1 TiB file.
    for (int i = 0; i < 4; ++i) {
        paths.push_back("/" + *project_ + "/video.mp4");
        paths.push_back("/" + *project_ + "/huge.bin");
    }
    // Nothing is swapped here; the short sleep just keeps the helper's thread from spinning.
    auto answers =
        serve_while(*app_, paths, 1, [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    ASSERT_EQ(answers.size(), paths.size());
    for (const auto& response : answers) {
        ASSERT_EQ(response.status, 200);
        // Large files leave the body empty and carry a span instead, whereas the small files in
        // the other tests arrive in the body itself.
        EXPECT_TRUE(response.body.empty());
        ASSERT_TRUE(response.span);
    }
    EXPECT_EQ(body_length(answers[0]), TWO_GIB);
    EXPECT_EQ(header(answers[0], "Content-Type"), "video/mp4");
    EXPECT_EQ(body_length(answers[1]), ONE_TIB);

    // The 2 GiB file read to its end through the stream; the 1 TiB one only at its ends.
    Drained video = drain(answers[0], 4);
    EXPECT_EQ(video.error, "");
    EXPECT_EQ(video.length, TWO_GIB);
    // The file starts with its hole, which reads as zeros. The length is given explicitly because
    // a literal would end at the first zero byte.
    EXPECT_EQ(video.kept, std::string(4, '\0'));
    GInputStream* head = open_body_stream(answers[1]);
    char first[8];
    EXPECT_EQ(g_input_stream_read(head, first, sizeof first, nullptr, nullptr), 8);
    g_object_unref(head);
    // A suffix range reaches the end without reading the hole: the last four bytes of
    // 1099511627776 are 1099511627772 to 1099511627775.
    Response tail = serve(*app_, "/" + *project_ + "/huge.bin", "bytes=-4");
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(drain(tail).kept, "LAST");
    EXPECT_EQ(header(tail, "Content-Range"), "bytes " + std::to_string(ONE_TIB - 4) + "-" +
                                                 std::to_string(ONE_TIB - 1) + "/" + std::to_string(ONE_TIB));
    Response rest = serve(*app_, "/" + *project_ + "/video.mp4", "bytes=1024-");
    EXPECT_EQ(rest.status, 206);
    EXPECT_EQ(body_length(rest), TWO_GIB - 1024);

    // Nothing near the size of either file was ever held.
    EXPECT_LT(peak_kib() - before, 256 * 1024);
    answers.clear();
    fs::remove(project / "video.mp4");
    fs::remove(project / "huge.bin");
}

TEST_F(PelkoFileTest, AFileThatShrinksWhileStreamedEndsInAnError) {
    fs::path file = *base_ / "workspace" / "demo" / "shrinking.bin";
    write_sparse(file, 4 << 20, "END");
    Response response = serve(*app_, "/" + *project_ + "/shrinking.bin");
    ASSERT_EQ(response.status, 200);
    ASSERT_TRUE(response.span);
    // The answer was already given for 4 MiB, so its span now reaches 1 MiB past the end of the
    // file.
    fs::resize_file(file, 3 << 20);
    Drained drained = drain(response);
    // The 3 MiB that still exist are delivered before the error. Ending quietly there would let a
    // reader take the cut-off data for the whole file.
    EXPECT_EQ(drained.length, std::uint64_t{3} << 20);
    EXPECT_EQ(drained.error, "the file shrank while it was read");
    fs::remove(file);
}

TEST(PelkoFile, WithoutTheMainPoolRequestsAreAskedToComeBack) {
    App app;
    // The id is well formed, so the request gets as far as needing the pool, which this App was
    // never given.
    EXPECT_EQ(serve(app, "/00000000-0000-4000-8000-000000000000/README").status, 503);
    // A path that does not parse is answered before the pool is needed.
    EXPECT_EQ(serve(app, "/nope/README").status, 404);
}

TEST(PelkoFile, ParsingDecodesEachSegmentOnItsOwn) {
    // Splitting comes before decoding, so %2F yields a slash inside one segment rather than two
    // segments. The parser accepts that; refusing it is left to later steps. %25 is decoded once,
    // a malformed escape such as %zz stays as written, and the id comes back in lower case.
    auto parsed = parse_path("//0F0E0D0C-0B0A-4908-8706-050403020100//a%2Fb/%25/c%zz/");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->project_id, "0f0e0d0c-0b0a-4908-8706-050403020100");
    EXPECT_EQ(parsed->segments, (std::vector<std::string>{"a/b", "%", "c%zz"}));
    // The last group is one digit short here, one digit too long in the next check, and in the
    // third an underscore stands where a hyphen belongs.
    EXPECT_FALSE(parse_path("/0f0e0d0c-0b0a-4908-8706-05040302010/x"));
    EXPECT_FALSE(parse_path("/0f0e0d0c-0b0a-4908-8706-0504030201000/x"));
    EXPECT_FALSE(parse_path("/0f0e0d0c-0b0a-4908-8706_050403020100/x"));
}

TEST(PelkoFile, MimeTypesComeFromTheExtension) {
    struct Case {
        const char* name;
        const char* type;
    };
    // The last extension of the final path component decides: app.js.map is JSON, and dir.png/file
    // has no extension at all. A name that is just a dot and letters, like .png, counts as having
    // none. The \xff byte makes an extension that is not valid UTF-8, which must fall back to the
    // default type rather than fail.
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
