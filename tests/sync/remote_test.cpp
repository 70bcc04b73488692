/*
 * Tables of input and expected answer fix the rules between the sync code and a git remote: which
 * remotes resolve and what URL and user name they give, how a failure's text is sorted, how much
 * of the remote's own text is kept, and which URLs are given the token. The tests hand over only
 * strings, environment variables and a libgit2 credential pointer. Each table loop names its row
 * through SCOPED_TRACE.
 */
#include <git2.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/env.hpp"
#include "sync/sync.hpp"
#include "sync/sync_internal.hpp"
#include "util/error.hpp"

namespace pelko::sync {
namespace {

// Folds success and failure into one string, so a table can state either as text. The resolved
// remote itself is dropped here.
std::string resolve_error(std::string_view kind, std::optional<std::string> repo) {
    try {
        ProjectRemote::resolve(kind, std::move(repo));
    } catch (const Error& e) {
        return e.full();
    }
    return "(no error)";
}

TEST(ProjectRemote, ResolveTakesTheTwoKindsAndValidRepositoryNamesOnly) {
    struct Case {
        const char* kind;
        std::optional<std::string> repo;
        std::string error;
    };
    // The kind is matched to the letter, case included. For github the rows mark the edges: a
    // repository name of 100 characters passes and 101 fails, and "..b" passes while a name that
    // is just "." or ".." fails.
    const Case cases[] = {
        {"pelko", std::nullopt, "(no error)"},
        {"pelko", "stale/repo", "(no error)"},
        {"github", "acme/notes", "(no error)"},
        {"github", "a-b_c/.c-_", "(no error)"},
        {"github", "a/..b", "(no error)"},
        {"github", "a/" + std::string(100, 'r'), "(no error)"},
        {"GitHub", "acme/notes", "unknown remote kind: GitHub"},
        {"gitlab", "acme/notes", "unknown remote kind: gitlab"},
        {"github", std::nullopt, "github remote without a repo"},
        {"github", "acme", "invalid github repo: acme"},
        {"github", "/notes", "invalid github repo: /notes"},
        {"github", "acme/", "invalid github repo: acme/"},
        {"github", "acme/notes/x", "invalid github repo: acme/notes/x"},
        {"github", "ac me/notes", "invalid github repo: ac me/notes"},
        {"github", "acmé/notes", "invalid github repo: acmé/notes"},
        {"github", "../notes", "invalid github repo: ../notes"},
        {"github", "acme/.", "invalid github repo: acme/."},
        {"github", "acme/..", "invalid github repo: acme/.."},
        // Names GitHub never gives out: the clone URL would name another repository, or git
        // would read an option.
        {"github", "acme/notes.git", "invalid github repo: acme/notes.git"},
        {"github", "acme/notes.GIT", "invalid github repo: acme/notes.GIT"},
        {"github", "-x/y", "invalid github repo: -x/y"},
        {"github", "x-/y", "invalid github repo: x-/y"},
        {"github", "a.b/y", "invalid github repo: a.b/y"},
        {"github", "a/" + std::string(101, 'r'), "invalid github repo: a/" + std::string(101, 'r')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.repo.value_or("(none)"));
        EXPECT_EQ(resolve_error(c.kind, c.repo), c.error);
    }
    // A repo given with the pelko kind is discarded, not stored: the result equals a default
    // ProjectRemote.
    EXPECT_EQ(ProjectRemote::resolve("pelko", "stale/repo"), ProjectRemote{});
    EXPECT_EQ(ProjectRemote::resolve("github", "acme/notes").repo, "acme/notes");
}

TEST(ProjectRemote, UrlsAndUserNamesFollowTheKind) {
    test::ScopedEnv gate("PELKO_UNSAFE_ENV", "1");
    test::ScopedEnv cloud("CLOUD_URL", "http://127.0.0.1:9/base/");
    test::ScopedEnv github("GITHUB_URL", nullptr);
    const std::string id = "0b0e7a3c-2f4e-4c1a-9d7e-5f7a1b2c3d4e";
    ProjectRemote hub = ProjectRemote::resolve("github", "acme/notes");

    // The base's own trailing slash stays and "/git/" is added after it, hence the double slash.
    EXPECT_EQ(ProjectRemote{}.url(id), "http://127.0.0.1:9/base//git/" + id);
    EXPECT_EQ(hub.url(id), "https://github.com/acme/notes.git");
    EXPECT_EQ(ProjectRemote{}.user_name(), "pelko");
    EXPECT_EQ(hub.user_name(), "x-access-token");

    test::ScopedEnv overridden("GITHUB_URL", "http://127.0.0.1:9/gh");
    EXPECT_EQ(hub.url(id), "http://127.0.0.1:9/gh/acme/notes.git");
    test::ScopedEnv closed("PELKO_UNSAFE_ENV", nullptr);
    EXPECT_EQ(hub.url(id), "https://github.com/acme/notes.git") << "the host moves only behind the gate";
}

TEST(SyncErrors, OnlyTheOutermostMessageIsClassified) {
    struct Case {
        Error error;
        bool auth;
        bool rejection;
        bool limit;
    };
    // The list given as an Error's second argument must not count: a 401 there leaves all three
    // answers false. Case does not matter, as "Unauthorized" and the upper-case pack message show.
    const Case cases[] = {
        {Error("push failed: unexpected http status code: 401"), true, false, false},
        {Error("Unauthorized"), true, false, false},
        {Error("too many redirects or authentication replays"), true, false, false},
        {Error("auth: no session"), true, false, false},
        {Error("open the project repo", {"401 unauthorized"}), false, false, false},
        {Error("push rejected: refs/heads/master: fetch first"), false, true, false},
        {Error("! [remote rejected] non-fast-forward"), false, true, false},
        {Error("remote: error: gh001: Large files detected"), false, false, true},
        {Error("this exceeds GitHub's file size limit of 100.00 MB"), false, false, true},
        {Error("fatal: PACK EXCEEDS MAXIMUM ALLOWED SIZE"), false, false, true},
        {Error("blob upload pending — push postponed", {"auth: no session"}), false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.full());
        EXPECT_EQ(is_auth_failure(c.error), c.auth);
        EXPECT_EQ(is_push_rejection(c.error), c.rejection);
        EXPECT_EQ(is_remote_limit(c.error), c.limit);
    }
    EXPECT_EQ(remote_limit_message(Error("fatal: pack exceeds maximum allowed size")),
              "The remote rejected the push: it is over the per-push size limit. It will retry on your next "
              "change.");
    EXPECT_EQ(
        remote_limit_message(Error("GH001")),
        "The remote rejected the push: a file is over its size limit. It will retry on your next change.");
}

TEST(RemoteText, KeepsTheLastBytesOfValidChunksCutAtACharacterStart) {
    const std::string euro = "\xE2\x82\xAC";
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::string kept;
    };
    // The limit is 4096 bytes. "x", the three-byte sign and 4094 letters make 4098, so the cut
    // lands at offset 2, inside the sign at offsets 1 to 3, and 4094 bytes remain. With "xy" in
    // front the sign starts at offset 2 and stays. Chunks are checked one at a time: a sign split
    // over two chunks is lost, as neither half is valid alone.
    const Case cases[] = {
        {"short text whole", {"Resolving ", "deltas\n"}, "Resolving deltas\n"},
        {"exactly the limit", {std::string(4096, 'a')}, std::string(4096, 'a')},
        {"oldest bytes dropped", {"b", std::string(4096, 'a')}, std::string(4096, 'a')},
        // The cut falls on the euro sign's second byte and moves past the whole sign.
        {"cut inside a character", {"x" + euro + std::string(4094, 'a')}, std::string(4094, 'a')},
        {"cut at a character start", {"xy" + euro + std::string(4093, 'a')}, euro + std::string(4093, 'a')},
        {"invalid chunk passed over", {"ok ", "\xE2\x82", "\xAC", "end"}, "ok end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        detail::RemoteText text;
        for (const std::string& chunk : c.chunks) text.append(chunk);
        EXPECT_EQ(text.text(), c.kept);
    }
    // Text of white space alone gives no suffix at all, so no message ends in a bare "; remote: ".
    detail::RemoteText blank;
    blank.append(" \n\t ");
    EXPECT_EQ(blank.suffix(), "");
    detail::RemoteText spoken;
    spoken.append("\n  hook says no \n");
    EXPECT_EQ(spoken.suffix(), "; remote: hook says no");
}

// What the credentials callback answers for an asking URL, given the remote's URL.
bool hands_out(const std::string& remote, const std::string& asking) {
    // A new gate for each question, so nothing carries over from an earlier answer. It travels as
    // the callback's untyped payload and must outlive the call.
    detail::CredentialGate gate(remote, "pelko", "token-1");
    git_credential* credential = nullptr;
    int answer = detail::CredentialGate::acquire(&credential, asking.c_str(), nullptr,
                                                 GIT_CREDENTIAL_USERPASS_PLAINTEXT, &gate);
    // The callback is called directly, with no libgit2 transport to take the credential over, so
    // it is freed here.
    if (credential != nullptr) git_credential_free(credential);
    return answer == 0 && credential != nullptr;
}

TEST(CredentialGate, AnswersOnlyTheRemotesOwnOriginOverASafeTransport) {
    struct Case {
        const char* remote;
        const char* asking;
        bool answered;
    };
    const Case cases[] = {
        {"http://127.0.0.1:4100/git/p", "http://127.0.0.1:4100/git/p/info/refs", true},
        {"http://localhost:4100/git/p", "http://LOCALHOST:4100/other", true},
        {"https://github.com/acme/notes.git", "https://github.com/acme/notes.git", true},
        {"https://github.com/acme/notes.git", "https://github.com:443/x", true},
        {"http://127.0.0.1:4100/git/p", "http://127.0.0.1:4101/git/p", false},
        {"https://github.com/acme/notes.git", "https://evil.example/acme/notes.git", false},
        {"https://github.com/acme/notes.git", "http://github.com/acme/notes.git", false},
        {"http://git.example.com/p", "http://git.example.com/p", false},
        {"not a url", "not a url", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.remote) + " asked by " + c.asking);
        EXPECT_EQ(hands_out(c.remote, c.asking), c.answered);
    }
}

}  // namespace
}  // namespace pelko::sync
