#include "agent/read_scope.hpp"

#include <gtest/gtest.h>

#include "support/env.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"

namespace pelko::read_scope {
namespace {

namespace fs = std::filesystem;

const char* access_name(Access access) {
    switch (access) {
        case Access::InScope:
            return "InScope";
        case Access::OutOfScope:
            return "OutOfScope";
        case Access::Secret:
            return "Secret";
    }
    return "?";
}

// A project folder with a neighbour whose name extends it, a folder beside it, a home, and
// links in both directions across the project's edge.
class Tree : public ::testing::Test {
protected:
    void SetUp() override {
        base = fs::canonical(test::temp_dir("scope"));
        p = base / "p";
        for (const fs::path& folder : {p / "a", p / "inside", base / "p2", base / "q", base / "outside",
                                       base / "home" / ".ssh", base / "shared"}) {
            fs::create_directories(folder);
        }
        test::write_file(p / "a.txt", "a");
        test::write_file(base / "outside" / "x.txt", "x");
        fs::create_directory_symlink(base / "outside", p / "out");
        fs::create_directory_symlink(p / "inside", base / "into");
        fs::create_directory_symlink(base / "home" / ".ssh", p / "keys");
        fs::create_symlink(base / "outside" / "x.txt", p / "x-link.txt");
    }

    fs::path base;
    fs::path p;
};

TEST_F(Tree, RestrictedScopesHoldTheirFolderOnceInPathOrder) {
    const ReadScope scope =
        ReadScope::restricted_to(p / "." / "a" / "..", {base / "into", p, base / "new" / ".." / "b"});
    EXPECT_TRUE(scope.restricted);
    EXPECT_EQ(scope.cwd, p);
    EXPECT_EQ(scope.roots, (std::vector<fs::path>{base / "b", p, p / "inside"}));
}

TEST_F(Tree, NormalizingPlacesMissingPathsUnderTheRealFolder) {
    struct Case {
        fs::path given;
        fs::path expected;
    };
    const Case cases[] = {
        {p / "a.txt", p / "a.txt"},
        {base / "into" / "later.txt", p / "inside" / "later.txt"},
        {base / "into" / "new" / "deeper" / "f", p / "inside" / "new" / "deeper" / "f"},
        {p / "missing" / ".." / "out" / "x.txt", base / "outside" / "x.txt"},
        // The folded spelling names a link although the given one does not exist.
        {p / "missing" / ".." / "x-link.txt", base / "outside" / "x.txt"},
        {p / "a" / "", p / "a"},
        {p / "missing" / "", p / "missing"},
        {"/nowhere/../nowhere2/x", "/nowhere2/x"},
        {"/../../nowhere/./x", "/nowhere/x"},
        {"/", "/"},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize(c.given), c.expected) << c.given;
}

TEST_F(Tree, ARestrictedScopeClassifiesByRealLocationAndSecretsWin) {
    const ReadScope scope = ReadScope::restricted_to(p, {base / "shared"});
    struct Case {
        std::string path;
        Access expected;
    };
    const Case cases[] = {
        {(p / "a.txt").string(), Access::InScope},
        {"a/b.txt", Access::InScope},
        {"./a/../a.txt", Access::InScope},
        {(base / "shared" / "doc.md").string(), Access::InScope},
        {(base / "p2" / "a.txt").string(), Access::OutOfScope},
        {(p / ".." / "q" / "a.txt").string(), Access::OutOfScope},
        {"../q/a.txt", Access::OutOfScope},
        {"/etc/hostname", Access::OutOfScope},
        // Links: where the target really is decides, in both directions.
        {"out/x.txt", Access::OutOfScope},
        {"x-link.txt", Access::OutOfScope},
        {(base / "into" / "f.txt").string(), Access::InScope},
        {"keys/config", Access::Secret},
        // Text that is not valid UTF-8 is read as far as it goes.
        {"a/\xff\xfe.txt", Access::InScope},
        // Secrets inside a root, and outside one.
        {(p / ".ssh" / "config").string(), Access::Secret},
        {(p / "certs" / "Server.PEM").string(), Access::Secret},
        {(p / "notes.keychain-db").string(), Access::Secret},
        {(p / ".aws" / "credentials").string(), Access::Secret},
        {(p / "id_rsa.pub").string(), Access::Secret},
        {(base / "q" / ".gnupg").string(), Access::Secret},
        {(base / "home" / ".ssh").string(), Access::Secret},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(access_name(scope.classify(c.path)), std::string(access_name(c.expected))) << c.path;
    }
}

TEST(IsSecret, CredentialNamesAndTheirLookAlikes) {
    struct Case {
        const char* path;
        bool secret;
    };
    const Case cases[] = {
        {"/p/.ssh", true},
        {"/p/.ssh/known_hosts", true},
        {"/p/.gnupg/pubring.kbx", true},
        {"/p/.aws/credentials", true},
        {"/p/.docker/config.json", true},
        {"/p/.kube/config", true},
        {"/p/gcloud/application_default_credentials.json", true},
        {"/p/.config/gcloud", true},
        {"/p/certs/server.pem", true},
        {"/p/tls.KEY", true},
        {"/p/store.p12", true},
        {"/p/store.PFX", true},
        {"/p/.pem", true},
        {"/p/login.keychain", true},
        {"/p/Login.KEYCHAIN-db", true},
        {"/p/.netrc", true},
        {"/p/_NETRC", true},
        {"/p/id_rsa", true},
        {"/p/id_ed25519.pub", true},
        {"/p/id_ecdsa_sk", true},
        {"/p/id_dsa", true},
        {"/p/.env", true},
        {"/p/app/.ENV.local", true},
        {"/p/.env.production", true},
        {"/p/.envrc", false},
        {"/p/env", false},
        {"/p/x.env", false},
        {"/p/.aws/config", false},
        {"/p/.docker/daemon.json", false},
        {"/p/kube/config", false},
        {"/p/.kube/config.yaml", false},
        {"/p/ID_RSA", false},
        {"/p/my_id_rsa", false},
        {"/p/.sshd/x", false},
        {"/p/.SSH/x", false},
        {"/p/GCloud/x", false},
        {"/p/.aws/Credentials", false},
        {"/p/pem", false},
        {"/p/notes.pem.txt", false},
        {"/p/.netrc.bak", false},
        {"/p/credentials", false},
        {"/", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_secret(c.path), c.secret) << c.path;
}

TEST_F(Tree, TildeResolvesOntoTheOwnHomeOnly) {
    const fs::path home = base / "home";
    test::ScopedEnv scoped_home("HOME", home.c_str());
    struct Case {
        std::string given;
        fs::path expected;
    };
    const Case cases[] = {
        {"~/x", home / "x"},
        {"~x", home / "x"},
        {"~other/x", home / "other" / "x"},
        {"~", home},
        {"~/", home},
        {"~//\\x/y", home / "x" / "y"},
        {"/abs/x", "/abs/x"},
        {"rel/x", p / "rel" / "x"},
        {"a~/x", p / "a~" / "x"},
    };
    for (const Case& c : cases) EXPECT_EQ(resolve(c.given, p), c.expected) << c.given;

    const ReadScope scope = ReadScope::restricted_to(p, {home});
    EXPECT_EQ(scope.classify("~/notes.txt"), Access::InScope);
    EXPECT_EQ(scope.classify("~/.ssh/id_rsa"), Access::Secret);
    EXPECT_EQ(scope.resolve_path("~/../p/a.txt"), p / "a.txt");
}

TEST_F(Tree, AnUnrestrictedScopeChecksNothing) {
    test::ScopedEnv scoped_home("HOME", (base / "home").c_str());
    const ReadScope scope;
    for (const char* path : {"~/.ssh/id_rsa", "/etc/shadow", "../../x"}) {
        EXPECT_EQ(scope.classify(path), Access::InScope) << path;
    }
}

TEST_F(Tree, GrantedRootsJoinInPathOrderOnce) {
    ReadScope scope = ReadScope::restricted_to(p, {base / "q"});
    const std::vector<fs::path> before = scope.roots;
    scope.grant_root(p);
    scope.grant_root(base / "q" / ".");
    EXPECT_EQ(scope.roots, before);

    EXPECT_EQ(scope.classify((base / "outside" / "x.txt").string()), Access::OutOfScope);
    scope.grant_root(p / "out");
    EXPECT_EQ(scope.roots, (std::vector<fs::path>{base / "outside", p, base / "q"}));
    EXPECT_EQ(scope.classify((base / "outside" / "x.txt").string()), Access::InScope);

    // Inside a root already, and still kept as a root of its own.
    scope.grant_root(p / "a");
    EXPECT_EQ(scope.roots, (std::vector<fs::path>{base / "outside", p, p / "a", base / "q"}));
}

}  // namespace
}  // namespace pelko::read_scope
