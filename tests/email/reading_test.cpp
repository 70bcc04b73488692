#include "email/reading.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/opener.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "util/base64.hpp"
#include "world.hpp"

namespace pelko::test {
namespace {

using email::DriverAttachment;
using email::DriverInlinePart;
using email::DriverMessageFull;
using email::DriverMessageMeta;
using email::DriverThreadFull;
using OrderedJson = nlohmann::ordered_json;

// The scripted provider with whole threads and attachment contents, counting each read.
class ReadingDriver : public ScriptedDriver {
public:
    // Keyed by thread id. Asking for an id that was not put here makes at() throw
    // std::out_of_range, which is not the provider's own Error.
    std::map<std::string, DriverThreadFull> full;
    // (message id, attachment id) -> bytes; an id in `broken` fails.
    std::map<std::pair<std::string, std::string>, std::string> contents;
    std::set<std::string> broken;
    // While set, a whole-thread read throws this text before looking at the id, so a test can fail
    // a thread that was never held.
    std::optional<std::string> full_failure;
    // Mutable because the overridden read methods are const; the mutex taken in them guards these
    // two records.
    mutable int full_reads = 0;
    mutable std::vector<std::string> attachment_reads;

    DriverThreadFull get_thread_full(const std::string& id) const override {
        std::lock_guard lock(mutex);
        // Counted before the failure check, so a failed read shows up in the number as well.
        ++full_reads;
        if (full_failure) throw Error(*full_failure);
        return full.at(id);
    }
    std::string get_attachment(const std::string& message, const std::string& attachment) const override {
        std::lock_guard lock(mutex);
        // Noted before the broken check: an attachment whose read fails still appears in the list,
        // as att-fails does in the inline image test.
        attachment_reads.push_back(attachment);
        if (broken.count(attachment))
            throw Error("messages.attachments.get failed (500 Internal Server Error): x");
        return contents.at({message, attachment});
    }
};

// Hands nothing to the desktop: what would have been opened or shown is written down.
class RecordingOpener : public opener::Opener {
public:
    std::vector<std::string> opened, revealed;
    // Only the file name is kept, since the folder is a different temporary one on each run.
    void reveal(const std::filesystem::path& path) override { revealed.push_back(path.filename()); }
    void open_url(const std::string&) override {}
    void open_path(const std::filesystem::path& path) override {
        opened.push_back(path.filename());
        // Throwing after the note makes every attempt to open a file fail, so the download tests
        // also prove that a failed open does not turn a saved file into a failed answer.
        throw Error("no desktop here");
    }
};

DriverMessageMeta meta(const std::string& id, const std::string& thread, int at) {
    DriverMessageMeta m;
    m.id = id;
    m.thread_id = thread;
    m.label_ids = {"INBOX"};
    m.snippet = "snip " + id;
    // The messageId is stored without angle brackets; the download test expects them in the file's
    // message-id attribute.
    m.headers = {{"from", {{"name", "Ann Sender"}, {"email", "ann@x.org"}}},
                 {"subject", "Subject " + id},
                 {"messageId", id + "@mail.x.org"}};
    m.internal_at = zoned::Instant(std::chrono::seconds(at));
    return m;
}

DriverMessageFull html_message(const std::string& id, std::string body) {
    // Leaves body_is_plain at its default, so the body is treated as HTML; a plain text message
    // has to set the flag itself.
    DriverMessageFull m;
    m.id = id;
    m.body = std::move(body);
    return m;
}

DriverInlinePart inline_part(const std::string& cid, std::int64_t size,
                             const std::string& mime = "image/png") {
    // The attachment id is derived from the cid, so cid "edge" is read as "att-edge". The size is
    // only what the provider declares and need not match the bytes held in contents.
    return DriverInlinePart{cid, "att-" + cid, mime, size};
}

class MailReading : public MailWorld {
protected:
    void SetUp() override {
        MailWorld::SetUp();
        email::register_read_commands(registry);
        email::set_driver_factory(
            [reader = reader](const std::string&) -> email::MailDriverHandle { return reader; });
        home = temp_dir("mail-home");
        downloads = home / "Downloads";
        std::filesystem::create_directories(downloads);
        std::filesystem::create_directories(home / ".config");
        // The download folder is found through this file. HOME points at the temporary folder and
        // XDG_CONFIG_HOME gets no value, so the lookup ends in .config below it and not in the
        // settings of whoever runs the tests.
        write_file(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
        home_env.emplace("HOME", home.c_str());
        config_env.emplace("XDG_CONFIG_HOME", nullptr);
        // Kept so that TearDown can put it back; otherwise later tests in the same process would
        // go on using this fixture's recorder.
        previous_opener = opener::current_ptr();
        opener::set_current(desktop);
    }
    void TearDown() override {
        // Undone in the reverse order of SetUp, with the base fixture last.
        opener::set_current(previous_opener);
        config_env.reset();
        home_env.reset();
        MailWorld::TearDown();
    }

    // A thread of the given messages, dated a minute apart, as the provider holds it.
    void hold(const std::string& thread, std::vector<DriverMessageFull> messages) {
        DriverThreadFull whole;
        whole.meta.id = thread;
        whole.meta.history_id = "h1";
        // Raised by 60 before each use: the first message is dated 1060, the second 1120. The last
        // message given is therefore the latest, and the thread takes its subject from it.
        int at = 1000;
        for (const DriverMessageFull& m : messages)
            whole.meta.messages.push_back(meta(m.id, thread, at += 60));
        // Moved only after the loop above has read the ids.
        whole.messages = std::move(messages);
        reader->full[thread] = std::move(whole);
    }

    OrderedJson open_thread(const std::string& thread) {
        // The command's JSON keeps its key order, so comparing two answers compares the order of
        // their fields too.
        return ok("email_get_thread", {{"accountEmail", ANN}, {"threadId", thread}});
    }
    std::string body_of(const OrderedJson& thread, std::size_t index) {
        return thread["messages"][index]["bodyHtml"].get<std::string>();
    }
    ipc::Answer download(const std::string& message, const std::string& attachment) {
        // Returns the raw answer, so a test can check both success and the path in value.
        return call("email_download_attachment",
                    {{"accountEmail", ANN}, {"messageId", message}, {"attachmentId", attachment}});
    }

    std::shared_ptr<ReadingDriver> reader = std::make_shared<ReadingDriver>();
    std::shared_ptr<RecordingOpener> desktop = std::make_shared<RecordingOpener>();
    std::shared_ptr<opener::Opener> previous_opener;
    std::filesystem::path home, downloads;
    // Optional so that SetUp can start each override once the folder exists and TearDown can end
    // it at a chosen point.
    std::optional<ScopedEnv> home_env, config_env;
};

TEST_F(MailReading, FirstOpenFetchesOnceAndStoresSanitisedBodiesThatLaterOpensServe) {
    DriverMessageFull plain;
    plain.id = "m2";
    // Plain text must be escaped and its line ends turned into tags: the CRLF becomes one <br>,
    // and <, > and & become entities.
    plain.body = "line <1>\r\nline & 2";
    plain.body_is_plain = true;
    DriverMessageFull empty;
    // No body is set. It must still be stored as fetched, or each later open would ask the
    // provider again.
    empty.id = "m3";
    hold("t1",
         {html_message("m1", "<p onclick=x>Hi<script>bad()</script> <img src=\"https://x.org/a.png\"></p>"),
          plain, empty});

    OrderedJson first = open_thread("t1");
    EXPECT_EQ(reader->full_reads, 1);
    EXPECT_EQ(first["id"], "t1");
    // m3 is the latest of the three, dated 1180, so its subject names the thread.
    EXPECT_EQ(first["subject"], "Subject m3");
    EXPECT_EQ(first["labelIds"], OrderedJson({"INBOX"}));
    ASSERT_EQ(first["messages"].size(), 3u);
    // The script goes together with its text and the onclick attribute is dropped, while the
    // remote image stays and is only reported through hasRemoteImages.
    EXPECT_EQ(body_of(first, 0), "<p>Hi <img src=\"https://x.org/a.png\"></p>");
    EXPECT_TRUE(first["messages"][0]["hasRemoteImages"].get<bool>());
    EXPECT_EQ(body_of(first, 1), "<div>line &lt;1&gt;<br>line &amp; 2</div>");
    EXPECT_FALSE(first["messages"][1]["hasRemoteImages"].get<bool>());
    EXPECT_EQ(body_of(first, 2), "");
    EXPECT_EQ(sql("select count(*) from email_messages where body_fetched_at is not null"), "3");

    // Everything cached, the empty body included: no provider call, the same answer.
    OrderedJson second = open_thread("t1");
    EXPECT_EQ(reader->full_reads, 1);
    EXPECT_EQ(second, first);
}

TEST_F(MailReading, InlineImagesAreEmbeddedOnlyWhenSmallEnoughReferencedImagesThatFit) {
    const std::string b64 = base64::encode("PNG");
    // image1 is a prefix of image10, so replacing references as bare substrings would damage the
    // longer one; both have to come out as whole images.
    DriverMessageFull m = html_message(
        "m1",
        "<img src=\"cid:edge\"><img src=\"cid:over\"><img src=\"cid:fails\"><img src=\"cid:doc\">"
        "<img src=\"cid:image1\"><img src=\"cid:image10\">");
    // The limit is 2 MiB inclusive: 2097152 is embedded and 2097153 is not. It is judged by the
    // declared size before any read, as edge really holds three bytes. No reference in the body
    // names unused or huge.
    m.inline_parts = {inline_part("edge", 2097152), inline_part("over", 2097153),
                      inline_part("fails", 10),     inline_part("doc", 10, "text/html"),
                      inline_part("unused", 10),    inline_part("image1", 10),
                      inline_part("image10", 10),   inline_part("huge", 10)};
    for (const char* cid : {"edge", "over", "image1", "image10", "huge"})
        reader->contents[{"m1", std::string("att-") + cid}] = "PNG";
    // One failed read must leave only its own cid reference in place; the images after it are
    // still embedded and the open succeeds.
    reader->broken.insert("att-fails");
    hold("t1", {m});

    std::string body = body_of(open_thread("t1"), 0);
    EXPECT_EQ(body, "<img src=\"data:image/png;base64," + b64 +
                        "\"><img src=\"cid:over\"><img src=\"cid:fails\">"
                        "<img src=\"cid:doc\"><img src=\"data:image/png;base64," +
                        b64 + "\"><img src=\"data:image/png;base64," + b64 + "\">");
    // Neither the oversized, the unreferenced nor the non-image part was asked for.
    EXPECT_EQ(reader->attachment_reads,
              std::vector<std::string>({"att-edge", "att-fails", "att-image1", "att-image10"}));
}

TEST_F(MailReading, AnImageThatWouldNotFitTheStoredSizeKeepsItsReference) {
    DriverMessageFull m = html_message("m1", "<p>x</p><img src=\"cid:big\"><img src=\"cid:small\">");
    // 900000 bytes pass the limit for a single image, but base64 turns them into 1200000
    // characters, too many for the stored body. The small image after it must still be embedded:
    // skipping one does not end the work.
    m.inline_parts = {inline_part("big", 900000), inline_part("small", 10)};
    reader->contents[{"m1", "att-big"}] = std::string(900000, 'b');
    reader->contents[{"m1", "att-small"}] = "s";
    hold("t1", {m});
    std::string body = body_of(open_thread("t1"), 0);
    EXPECT_NE(body.find("src=\"cid:big\""), std::string::npos);
    EXPECT_NE(body.find("src=\"data:image/png;base64,cw==\""), std::string::npos);
    // The big image is left out before the body grows, so nothing has to be cut and no note
    // appears.
    EXPECT_EQ(body.find("Message truncated"), std::string::npos);
}

TEST_F(MailReading, LongBodiesAreCutOnACharacterAndTagBoundaryBeforeTheNote) {
    const std::string note(email::TRUNCATION_NOTE);
    // Both values come from the code under test, so the cases move with the limit. The note is
    // added after the cut and is not counted in it: one byte over gives cap bytes plus the note.
    const std::size_t cap = email::MAX_BODY_BYTES;
    struct Cut {
        const char* name;
        std::string html;
        std::string kept;
    };
    // The lengths put the cut at a chosen byte. With cap - 1 letters, the two-byte character would
    // be split at cap, so the cut falls back to cap - 1. The opening <img src=" is ten bytes long
    // and fills the last ten before the cap without closing, so it goes. The <br> ends at cap - 1,
    // which leaves room for one b.
    const std::vector<Cut> cuts = {
        {"at most the cap stays whole", std::string(cap, 'a'), std::string(cap, 'a')},
        {"one byte over", std::string(cap + 1, 'a'), std::string(cap, 'a') + note},
        {"a split character falls back to its start", std::string(cap - 1, 'a') + "\xC3\xA9",
         std::string(cap - 1, 'a') + note},
        {"an unclosed tag is left out", std::string(cap - 10, 'a') + "<img src=\"" + std::string(100, 'x'),
         std::string(cap - 10, 'a') + note},
        {"a closed tag stays", std::string(cap - 5, 'a') + "<br>" + std::string(10, 'b'),
         std::string(cap - 5, 'a') + "<br>b" + note},
    };
    for (const Cut& c : cuts) EXPECT_EQ(email::cap_body(c.html), c.kept) << c.name;

    // Through a read, the remote flag comes from the whole body before the cut.
    hold("t1", {html_message("m1", std::string(cap + 100, 'z') + "<img src=\"http://x.org/late.png\">")});
    OrderedJson thread = open_thread("t1");
    EXPECT_EQ(body_of(thread, 0), std::string(cap, 'z') + note);
    EXPECT_TRUE(thread["messages"][0]["hasRemoteImages"].get<bool>());
}

TEST_F(MailReading, AttachmentsMarkTheThreadEvenFromASkippedMessage) {
    DriverMessageFull with_file = html_message("m1", "<p>one</p>");
    with_file.attachments = {DriverAttachment{"a1", "report.pdf", "application/pdf", 3}};
    hold("t1", {with_file, html_message("m2", "<p>two</p>")});
    open_thread("t1");
    ASSERT_EQ(sql("select has_attachments from email_threads where id = 't1'"), "t");

    // m1 keeps its body; m2's is missing again. The next read skips m1 but still sets the flag.
    sql("update email_threads set has_attachments = false");
    // Clearing body_html is enough to make m2 count as missing, although body_fetched_at is left
    // as it was.
    sql("update email_messages set body_html = null where id = 'm2'");
    OrderedJson thread = open_thread("t1");
    // One missing body costs one read of the whole thread, so the count goes from 1 to 2.
    EXPECT_EQ(reader->full_reads, 2);
    EXPECT_EQ(sql("select has_attachments from email_threads where id = 't1'"), "t");
    EXPECT_EQ(thread["messages"][0]["attachments"][0]["filename"], "report.pdf");

    // A thread whose bodies are all cached is not touched.
    sql("update email_threads set has_attachments = false");
    // The read before stored m2 again, so this open is served from the database and the flag
    // cleared by hand stays false.
    open_thread("t1");
    EXPECT_EQ(sql("select has_attachments from email_threads where id = 't1'"), "f");
}

TEST_F(MailReading, FailuresAnswerTheProviderTextAndAMissingThreadRowStillListsMessages) {
    reader->full_failure = "threads.get(full) failed (404 Not Found): gone";
    // The provider's text has to reach the caller unchanged, with nothing put before or after it.
    EXPECT_EQ(fails("email_get_thread", {{"accountEmail", ANN}, {"threadId", "t9"}}),
              "threads.get(full) failed (404 Not Found): gone");
    reader->full_failure.reset();

    hold("t1", {html_message("m1", "<p>x</p>")});
    open_thread("t1");
    // Message rows do not go with their thread row, so the next open finds messages but no subject
    // or labels and answers with empty ones.
    sql("delete from email_threads where id = 't1'");
    OrderedJson thread = open_thread("t1");
    EXPECT_EQ(thread["subject"], "");
    EXPECT_EQ(thread["labelIds"], OrderedJson::array());
    EXPECT_EQ(thread["messages"].size(), 1u);
}

TEST_F(MailReading, DownloadsNeverReplaceAFileAndKeepTheSendersName) {
    DriverMessageFull m = html_message("m1", "<p>files</p>");
    // Each entry tries one naming or opening rule: an ordinary name, a slash, no name, a desktop
    // entry, and a program with a harmless name and type.
    m.attachments = {DriverAttachment{"a1", "report.pdf", "application/pdf", 3},
                     DriverAttachment{"a2", "a/b", "text/plain", 1},
                     DriverAttachment{"a3", "", "application/octet-stream", 1},
                     DriverAttachment{"a4", "run.desktop", "application/x-desktop", 1},
                     DriverAttachment{"a5", "tool", "application/octet-stream", 4}};
    // The last content starts like an ELF program. Its literal is in two pieces because the E
    // would otherwise be read as part of the hex escape.
    reader->contents = {{{"m1", "a1"}, "PDF"},
                        {{"m1", "a2"}, "B"},
                        {{"m1", "a3"}, "E"},
                        {{"m1", "a4"}, "[Desktop Entry]"},
                        {{"m1", "a5"},
                         "\x7F"
                         "ELF"}};
    hold("t1", {m});

    // Nothing has been opened yet, so the id is unknown even though the provider holds the bytes.
    EXPECT_EQ(fails("email_download_attachment",
                    {{"accountEmail", ANN}, {"messageId", "m1"}, {"attachmentId", "a1"}}),
              "attachment not found in cache");
    open_thread("t1");
    EXPECT_EQ(fails("email_download_attachment",
                    {{"accountEmail", ANN}, {"messageId", "m1"}, {"attachmentId", "zz"}}),
              "attachment not found in cache");

    write_file(downloads / "report.pdf", "mine");
    // The order matters. "mine" already takes report.pdf, so the first save gets (1) and the
    // second save of the same attachment gets (2). The slash in a/b becomes an underscore, so the
    // name cannot lead into another folder.
    const std::vector<std::pair<std::string, std::string>> saves = {
        {"a1", "report (1).pdf"}, {"a1", "report (2).pdf"}, {"a2", "a_b"}, {"a3", "attachment (1)"}};
    for (const auto& [attachment, name] : saves) {
        ipc::Answer answer = download("m1", attachment);
        // Succeeds although the opener throws each time: the file is already saved by then.
        ASSERT_TRUE(answer.ok) << answer.value;
        EXPECT_EQ(answer.value, (downloads / name).string());
    }
    EXPECT_EQ(read_file(downloads / "report.pdf"), "mine");
    EXPECT_EQ(read_file(downloads / "report (2).pdf"), "PDF");
    EXPECT_EQ(desktop->opened,
              std::vector<std::string>({"report (1).pdf", "report (2).pdf", "a_b", "attachment (1)"}));

    // A file the desktop would run is shown in its folder instead.
    ASSERT_TRUE(download("m1", "a4").ok);
    ASSERT_TRUE(download("m1", "a5").ok);
    EXPECT_EQ(desktop->revealed, std::vector<std::string>({"run.desktop", "tool"}));
    // Still the four files from the loop, so neither of the last two was opened.
    EXPECT_EQ(desktop->opened.size(), 4u);

    // The mail a file came from, where the file system keeps extended attributes.
    char value[256] = {};
    ssize_t length =
        ::getxattr((downloads / "a_b").c_str(), "user.xdg.origin.email.subject", value, sizeof value);
    // Ends the test here as skipped on such a file system; the checks on names and contents have
    // already run.
    if (length < 0 && errno == ENOTSUP) GTEST_SKIP() << "no user extended attributes here";
    // getxattr returns the length without adding a terminator, or -1 on failure. Clamping to 0
    // turns a failure into an empty string that fails the comparison, where -1 cast to size_t
    // would ask for a huge one.
    EXPECT_EQ(std::string(value, static_cast<std::size_t>(std::max<ssize_t>(length, 0))), "Subject m1");
    length = ::getxattr((downloads / "a_b").c_str(), "user.xdg.origin.email.from", value, sizeof value);
    EXPECT_EQ(std::string(value, static_cast<std::size_t>(std::max<ssize_t>(length, 0))),
              "Ann Sender <ann@x.org>");
    length = ::getxattr((downloads / "a_b").c_str(), "user.xdg.origin.email.message-id", value, sizeof value);
    EXPECT_EQ(std::string(value, static_cast<std::size_t>(std::max<ssize_t>(length, 0))), "<m1@mail.x.org>");
}

TEST_F(MailReading, WithoutADownloadsFolderTheHomeFolderTakesTheFile) {
    DriverMessageFull m = html_message("m1", "<p>f</p>");
    m.attachments = {DriverAttachment{"a1", "notes.txt", "text/plain", 1}};
    reader->contents = {{{"m1", "a1"}, "N"}};
    hold("t1", {m});
    open_thread("t1");
    // Only the setting is removed; the Downloads folder still exists. The file must go to the home
    // folder, not to a folder guessed by its name.
    std::filesystem::remove(home / ".config" / "user-dirs.dirs");
    ipc::Answer answer = download("m1", "a1");
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, (home / "notes.txt").string());
}

}  // namespace
}  // namespace pelko::test
