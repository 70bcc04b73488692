#include <git2.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "sync/sync.hpp"
#include "sync/world.hpp"
#include "util/unicode.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using test::SyncWorld;

class Push : public SyncWorld {
public:
    // Pushes while the remote holds the push (its pre-receive hook waits) until `while_held` has
    // run on the test's thread.
    void push_held(const std::function<void()>& while_held) {
        fs::path signals = test::temp_dir("push-signals");
        host->set_hook(project.id, "pre-receive",
                       "#!/bin/sh\ncat >/dev/null\ntouch " + (signals / "pushing").string() +
                           "\ni=0\nwhile [ ! -e " + (signals / "go").string() +
                           " ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\nexit 0\n");
        std::thread pusher([&] { push(); });
        const bool held =
            test::eventually([&] { return fs::exists(signals / "pushing"); }, std::chrono::seconds(20));
        if (held) while_held();
        test::write_file(signals / "go", "");
        pusher.join();
        ASSERT_TRUE(held) << "the remote never held the push";
    }
};

TEST_F(Push, CommitsLandInTheBareRepositoryAndEveryPushedFileIsMarked) {
    commit("a.md", "alpha\n");
    commit("docs/b.md", "beta\n");
    std::string head = git({"rev-parse", "HEAD"});

    push();

    EXPECT_EQ(remote_git({"rev-parse", "refs/heads/master"}), head);
    EXPECT_EQ(remote_git({"show", "master:docs/b.md"}), "beta");
    EXPECT_EQ(last_synced_commit(), head);
    EXPECT_EQ(synced_commit("a.md"), last_commit("a.md"));
    EXPECT_EQ(synced_commit("docs/b.md"), head);
    EXPECT_EQ(sync::push_once(folder, url(), "pelko", token, std::nullopt), head)
        << "a second push of the same head is no error";
}

TEST_F(Push, HeadAlreadySyncedMakesNoRequestButStillBringsTheRowsUpToDate) {
    commit("a.md", "alpha\n");
    push();
    db::Lease(pool.acquire())
        ->exec(R"(update files set synced_commit = null where project_id = $1)", {db::param(project.id)});
    std::size_t before = host->requests();

    push();

    EXPECT_EQ(host->requests(), before);
    EXPECT_EQ(synced_commit("a.md"), last_commit("a.md"));
}

TEST_F(Push, RepositoryWithoutCommitsWritesNothing) {
    push();

    EXPECT_EQ(host->requests(), 0u);
    EXPECT_EQ(last_synced_commit(), std::nullopt);
}

TEST_F(Push, FileCommittedAgainWhileThePushRunsStaysPending) {
    commit("a.md", "alpha\n");
    commit("b.md", "beta\n");
    // The remote holds the push until the test has committed a newer version of a.md.
    push_held([&] { commit("a.md", "alpha, edited mid-push\n"); });

    EXPECT_NE(synced_commit("a.md"), last_commit("a.md"));
    EXPECT_EQ(synced_commit("b.md"), last_commit("b.md"));
}

TEST_F(Push, MarksAreSeenOnlyOnceTheRemoteHasTakenThePush) {
    commit("a.md", "alpha\n");
    // The remote holds the push until the test has looked at the rows.
    push_held([&] {
        EXPECT_EQ(synced_commit("a.md"), std::nullopt) << "marked before the remote answered";
        EXPECT_EQ(last_synced_commit(), std::nullopt);
    });

    EXPECT_EQ(synced_commit("a.md"), last_commit("a.md"));
    EXPECT_EQ(last_synced_commit(), git({"rev-parse", "HEAD"}));
}

TEST_F(Push, RowHeldByAnotherWriterIsPassedOverAndMarkedByTheNextCycle) {
    commit("a.md", "alpha\n");
    commit("b.md", "beta\n");
    db::Lease holder = pool.acquire();
    holder->exec("BEGIN");
    holder->exec(R"(select 1 from files where project_id = $1 and rel_path = 'a.md' for update)",
                 {db::param(project.id)});
    std::atomic<bool> done{false};
    std::thread pusher([&] {
        push();
        done = true;
    });
    const bool finished = test::eventually([&] { return done.load(); }, std::chrono::seconds(30));
    holder->exec("ROLLBACK");
    pusher.join();
    ASSERT_TRUE(finished) << "the push waited for the row's writer";
    EXPECT_EQ(synced_commit("a.md"), std::nullopt);
    EXPECT_EQ(synced_commit("b.md"), last_commit("b.md"));

    std::size_t before = host->requests();
    push();

    EXPECT_EQ(host->requests(), before);
    EXPECT_EQ(synced_commit("a.md"), last_commit("a.md"));
}

// The base of the delta the project's packs store `id` as; empty when they hold it whole.
std::string delta_base(const fs::path& folder, const std::string& id) {
    for (const fs::directory_entry& entry : fs::directory_iterator(folder / ".git" / "objects" / "pack")) {
        if (entry.path().extension() != ".idx") continue;
        std::istringstream lines(test::run_git({"verify-pack", "-v", entry.path().string()}).second);
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with(id + " ")) continue;
            std::istringstream fields(line);
            std::string field;
            std::vector<std::string> all;
            while (fields >> field) all.push_back(field);
            return all.size() == 7 ? all[6] : "";
        }
    }
    return "";
}

TEST_F(Push, EveryObjectReachesTheRemoteWhetherPackedWholeAsADeltaOrLoose) {
    // Near-copies packed by git's own repack become deltas against each other; what is
    // committed after it stays loose. Both pushes must leave a remote that holds every object
    // its branch reaches, the second one sending only what the first did not. The remote keeps
    // each pack as it came, so the deltas copied into it show.
    ASSERT_EQ(test::run_git({"--git-dir", bare.string(), "config", "receive.unpackLimit", "1"}).first, 0);
    const std::string body(3000, 'x');
    for (int n = 0; n < 6; ++n)
        commit("drafts/d" + std::to_string(n) + ".md", body + std::to_string(n) + "\n");
    commit("deep/er/still/a.md", "alpha\n");
    // Letters in no pattern, whose entry is larger than the writer reads of a pack at once.
    std::string noise;
    for (std::uint32_t state = 1; noise.size() < 300'000;) {
        state = state * 1103515245u + 12345u;
        noise.push_back(static_cast<char>('a' + (state >> 16) % 26));
    }
    commit("deep/noise.md", noise + "\n");
    // A longer near-copy that no branch reaches, in the pack only because a reference named it
    // while the repack ran: a pushed copy stored as a delta against it cannot go as that delta.
    const fs::path elsewhere = test::temp_dir("push-elsewhere");
    ASSERT_EQ(test::run_git({"init", "-q", elsewhere.string()}).first, 0);
    test::write_file(elsewhere / "drafts" / "d0.md", body + body + ", never pushed\n");
    ASSERT_EQ(test::run_git({"-C", elsewhere.string(), "add", "-A"}).first, 0);
    ASSERT_EQ(test::run_git({"-C", elsewhere.string(), "-c", "user.name=A", "-c", "user.email=a@example.com",
                             "commit", "-q", "-m", "elsewhere"})
                  .first,
              0);
    ASSERT_EQ(test::run_git({"-C", folder.string(), "fetch", "-q", elsewhere.string(), "HEAD:refs/elsewhere"})
                  .first,
              0);
    ASSERT_EQ(test::run_git({"-C", folder.string(), "repack", "-adfq"}).first, 0);
    ASSERT_EQ(test::run_git({"-C", folder.string(), "update-ref", "-d", "refs/elsewhere"}).first, 0);
    const std::string unpushed = SyncWorld::first_line(
        test::run_git({"-C", elsewhere.string(), "rev-parse", "HEAD:drafts/d0.md"}).second);
    ASSERT_EQ(delta_base(folder, git({"rev-parse", "HEAD:drafts/d0.md"})), unpushed);
    commit("drafts/d1.md", body + "edited\n");
    commit("deep/er/still/b.md", "beta\n");
    commit("deep/c.md", "gamma\n");

    for (const bool second : {false, true}) {
        SCOPED_TRACE(second ? "fast-forward" : "new branch");
        if (second) {
            // Two shorter near-copies: the repack stores the longer one as a delta against a
            // version the remote holds already, and the other as a delta against it.
            commit("drafts/d2.md", body.substr(100) + "cut\n");
            commit("drafts/d3.md", body.substr(100) + "cut, and more\n");
            commit("deep/er/still/a.md", "alpha, again\n");
            commit("top.md", "top\n");
            ASSERT_EQ(test::run_git({"-C", folder.string(), "gc", "-q"}).first, 0);
            const std::string longer = git({"rev-parse", "HEAD:drafts/d3.md"});
            const std::string base = delta_base(folder, longer);
            ASSERT_NE(base, "") << "the fixture stored the longer copy whole";
            ASSERT_EQ(test::run_git({"--git-dir", bare.string(), "cat-file", "-e", base}).first, 0);
            ASSERT_EQ(delta_base(folder, git({"rev-parse", "HEAD:drafts/d2.md"})), longer);
        }
        std::string head = git({"rev-parse", "HEAD"});
        push();

        EXPECT_EQ(remote_git({"rev-parse", "refs/heads/master"}), head);
        auto [status, out] = test::run_git({"--git-dir", bare.string(), "fsck", "--full", "--strict"});
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(remote_git({"show", "master:drafts/d1.md"}), body + "edited");
        EXPECT_EQ(remote_git({"show", "master:drafts/d0.md"}), body + "0");
        EXPECT_EQ(test::run_git({"--git-dir", bare.string(), "show", "master:deep/noise.md"}).second,
                  noise + "\n");
        EXPECT_EQ(remote_git({"show", "master:drafts/d4.md"}), body + "4");
        EXPECT_NE(test::run_git({"--git-dir", bare.string(), "cat-file", "-e", unpushed}).first, 0);
        EXPECT_EQ(remote_git({"show", "master:deep/er/still/a.md"}), second ? "alpha, again" : "alpha");
        if (second) {
            EXPECT_EQ(remote_git({"show", "master:drafts/d2.md"}), body.substr(100) + "cut");
            EXPECT_EQ(remote_git({"show", "master:drafts/d3.md"}), body.substr(100) + "cut, and more");
        }
        EXPECT_EQ(last_synced_commit(), head);
    }
    // Every pack the remote took checks out, and the near-copies arrived as deltas.
    std::string chains;
    for (const fs::directory_entry& entry : fs::directory_iterator(bare / "objects" / "pack")) {
        if (entry.path().extension() != ".idx") continue;
        auto [status, out] = test::run_git({"verify-pack", "-v", entry.path().string()});
        EXPECT_EQ(status, 0) << out;
        chains += out;
    }
    EXPECT_NE(chains.find("chain length = 1"), std::string::npos) << chains;
}

TEST_F(Push, ManyRowsAreMarkedPassingOverHeldRowsAndCommitOnlyOnceTheRemoteTookThePush) {
    // Rows over many pages, three of them held by another writer far apart.
    commit("a.md", "alpha\n");
    const std::string head = git({"rev-parse", "HEAD"});
    db::Lease(pool.acquire())
        ->exec(
            R"(insert into files (project_id, rel_path, content_hash, last_commit) select $1::uuid, 'bulk/r' || n, md5(n::text), $2 from generate_series(1, 9000) as n)",
            {db::param(project.id), db::param(head)});
    const auto pending = [&] {
        return db::Lease(pool.acquire())
            ->exec(
                R"(select count(*) from files where project_id = $1 and synced_commit is distinct from last_commit)",
                {db::param(project.id)})
            .text(0, 0);
    };
    db::Lease holder = pool.acquire();
    holder->exec("BEGIN");
    holder->exec(
        R"(select 1 from files where project_id = $1 and rel_path in ('bulk/r10', 'bulk/r4500', 'bulk/r8990') for update)",
        {db::param(project.id)});

    push_held([&] {
        EXPECT_EQ(pending(), "9001") << "marked before the remote answered";
        EXPECT_EQ(last_synced_commit(), std::nullopt);
    });
    holder->exec("ROLLBACK");

    EXPECT_EQ(pending(), "3");
    EXPECT_EQ(last_synced_commit(), head);
    EXPECT_EQ(synced_commit("a.md"), head);
}

TEST_F(Push, UnknownProjectIsNotFound) {
    const std::string missing = "5d1c7c3e-0000-4000-8000-000000000000";
    EXPECT_EQ(error_of([&] { sync::push_project_to(pool, missing, url(), "pelko", token); }),
              "project not found: " + missing);
}

// A clone of the remote on another machine, written with the git command line.
class Teammate {
public:
    Teammate(const std::string& url, const std::string& token) : folder_(test::temp_dir("teammate")) {
        std::string with_credentials =
            "http://pelko:" + token + "@" + url.substr(std::string("http://").size());
        test::run_git({"clone", "--quiet", with_credentials, (folder_ / "clone").string()});
    }
    void push_commit(const std::string& rel_path, const std::string& content) {
        fs::path clone = folder_ / "clone";
        test::write_file(clone / rel_path, content);
        test::run_git({"-C", clone.string(), "add", "-A"});
        test::run_git({"-C", clone.string(), "-c", "user.name=Bo", "-c", "user.email=bo@example.com",
                       "commit", "--quiet", "-m", "teammate"});
        auto [status, out] = test::run_git({"-C", clone.string(), "push", "--quiet", "origin", "master"});
        ASSERT_EQ(status, 0) << out;
    }

private:
    fs::path folder_;
};

TEST_F(Push, RefusalsAndRemoteLimitsAreToldApart) {
    const std::string file_limit =
        "The remote rejected the push: a file is over its size limit. It will retry on your next change.";
    const std::string pack_limit =
        "The remote rejected the push: it is over the per-push size limit. It will retry on your next "
        "change.";
    struct Case {
        const char* name;
        std::function<void(SyncWorld&)> arrange;
        std::string error_prefix;
        bool rejection;
        bool limit;
        std::string limit_message;
    };
    const Case cases[] = {
        {"a teammate pushed first: refused before sending",
         [](SyncWorld& w) { Teammate(w.host->url(w.project.id), w.token).push_commit("t.md", "theirs\n"); },
         "push rejected: cannot push because a reference that you are trying to update on the remote "
         "contains "
         "commits that are not present locally.",
         true, false, ""},
        {"the server's ref status refuses",
         [](SyncWorld& w) {
             w.host->set_hook(w.project.id, "pre-receive",
                              "#!/bin/sh\ncat >/dev/null\necho 'a teammate pushed first' >&2\nexit 1\n");
         },
         "push rejected: refs/heads/master: pre-receive hook declined; remote: a teammate pushed first", true,
         false, ""},
        {"a file over GitHub's limit",
         [](SyncWorld& w) {
             w.host->set_hook(
                 w.project.id, "pre-receive",
                 "#!/bin/sh\ncat >/dev/null\necho 'error: GH001: Large files detected.' >&2\nexit 1\n");
         },
         "push rejected: refs/heads/master: pre-receive hook declined; remote: error: GH001: Large files "
         "detected.",
         true, true, file_limit},
        {"a pack over the remote's limit",
         [](SyncWorld& w) {
             test::run_git({"--git-dir", w.bare.string(), "config", "receive.maxInputSize", "64"});
         },
         "push failed: ", false, true, pack_limit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh remote that holds the history so far.
        fs::remove_all(host->repo_path(project.id));
        bare = host->create_repo(project.id);
        db::Lease(pool.acquire())
            ->exec(R"(update projects set last_synced_commit = null where id = $1)", {db::param(project.id)});
        const std::string n = std::to_string(&c - cases);
        commit("base-" + n + ".md", "base\n");
        push();
        c.arrange(*this);
        commit("mine-" + n + ".md", std::string(4000, 'm') + "\n");
        std::string remote_before = remote_git({"rev-parse", "refs/heads/master"});

        try {
            push();
            ADD_FAILURE() << "the push went through";
        } catch (const Error& e) {
            EXPECT_EQ(e.message().substr(0, c.error_prefix.size()), c.error_prefix) << e.message();
            EXPECT_EQ(sync::is_push_rejection(e), c.rejection);
            EXPECT_EQ(sync::is_remote_limit(e), c.limit);
            EXPECT_FALSE(sync::is_auth_failure(e));
            if (c.limit) {
                EXPECT_EQ(sync::remote_limit_message(e), c.limit_message);
            }
            if (std::string(c.name) == "a pack over the remote's limit") {
                EXPECT_NE(e.message().find("pack exceeds maximum allowed size"), std::string::npos)
                    << e.message();
            }
        }
        EXPECT_EQ(remote_git({"rev-parse", "refs/heads/master"}), remote_before);
        EXPECT_NE(last_synced_commit(), git({"rev-parse", "HEAD"}));
        EXPECT_EQ(synced_commit("mine-" + n + ".md"), std::nullopt) << "marked though refused";
    }
}

TEST_F(Push, LongRemoteTextKeepsItsLastBytesCutAtACharacterStart) {
    // The backend relays a hook's output in pieces of 128 bytes, and a piece that splits a
    // character is passed over; the euro sign sits inside one piece, just where the cut of the
    // last 4096 bytes falls (on its second byte).
    const std::size_t total = 128 * 40 + 64;
    const std::size_t euro_at = total - 4096 - 1;
    std::string text(total, 'x');
    for (std::size_t at = 100; at < total; at += 100) text[at] = '\n';
    text.replace(euro_at, 3, "\xE2\x82\xAC");
    text.back() = '\n';
    fs::path output = test::temp_dir("remote-text") / "text";
    test::write_file(output, text);
    host->set_hook(project.id, "pre-receive",
                   "#!/bin/sh\ncat >/dev/null\ncat " + output.string() + " >&2\nexit 1\n");
    commit("a.md", "alpha\n");

    std::string error = error_of([&] { push(); });

    const std::string marker = "; remote: ";
    std::size_t suffix_at = error.find(marker);
    ASSERT_NE(suffix_at, std::string::npos) << error;
    std::string suffix = error.substr(suffix_at + marker.size());
    EXPECT_TRUE(unicode::is_valid_utf8(suffix));
    EXPECT_LE(suffix.size(), 4096u);
    EXPECT_EQ(suffix, std::string(unicode::trim_white_space(text.substr(euro_at + 3))));
    EXPECT_EQ(error.substr(0, suffix_at), "push rejected: refs/heads/master: pre-receive hook declined");
}

// The remote behind TLS, signed by a certificate authority made for this test. libgit2 reads
// the authorities it trusts from a process-wide setting, which is restored afterwards.
class PushOverTls : public SyncWorld {
protected:
    void TearDown() override {
        git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, "/etc/ssl/certs/ca-certificates.crt", nullptr);
        SyncWorld::TearDown();
    }
};

TEST_F(PushOverTls, HttpsRemoteIsReachedThroughTheTrustedAuthorityOnly) {
    test::TestCa ca = test::make_test_ca(test::temp_dir("test-ca"));
    test::FakeHttp server(0, test::KeepAlive::No, ca.server);
    test::GitHost secure(server);
    fs::path secure_bare = secure.create_repo(project.id);
    secure.require_credentials("pelko", token);
    commit("a.md", "alpha\n");
    std::string head = git({"rev-parse", "HEAD"});

    std::string untrusted =
        error_of([&] { sync::push_once(folder, secure.url(project.id), "pelko", token, {}); });
    EXPECT_EQ(untrusted.rfind("push failed: ", 0), 0u) << untrusted;
    EXPECT_EQ(secure.presented().size(), 0u) << "no credential before the certificate is trusted";

    ASSERT_EQ(git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, ca.ca_certificate.c_str(), nullptr), 0);
    EXPECT_EQ(sync::push_once(folder, secure.url(project.id), "pelko", token, {}), head);
    auto [status, out] = test::run_git({"--git-dir", secure_bare.string(), "rev-parse", "refs/heads/master"});
    EXPECT_EQ(test::SyncWorld::first_line(out), head);
}

}  // namespace
}  // namespace pelko
