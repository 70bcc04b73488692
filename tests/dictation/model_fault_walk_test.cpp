#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "core/unit_marks.hpp"
#include "dictation/dictation.hpp"
#include "dictation/model.hpp"
#include "support/fake_cloud.hpp"
#include "support/fault_walk.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "support/tiny_whisper.hpp"
#include "util/sha256.hpp"

// Each fault of the table falls on one model's download among good ones, once and then lasting:
// the other models arrive, the failed one is marked with a reason naming it and arrives once the
// fault is gone, and its mark then clears.
namespace pelko::dictation {
namespace {

namespace fs = std::filesystem;
using http_client::Verdict;
using test::FakeResponse;
using test::Fault;
using test::RecordedRequest;

WALKS_KIND("model host download");

// Short enough that a hang costs the walk a few seconds, long enough for a good local transfer.
constexpr std::chrono::seconds WALK_STALL{2};
constexpr std::size_t MODELS = 3;
constexpr std::size_t FAULTY = 1;

// A model the file check passes, as every download must bring one.
std::string model_bytes(const fs::path& dir) {
    fs::create_directories(dir);
    test::write_tiny_whisper(dir / "walk.gguf");
    return test::read_file(dir / "walk.gguf");
}

// A model host on 127.0.0.1 with three files; the fault, when set, answers for the faulty one.
class WalkHost {
public:
    explicit WalkHost(const fs::path& work) {
        const std::string model = model_bytes(work);
        for (std::size_t i = 0; i < MODELS; ++i) {
            contents.push_back(model);
            http.on("GET", path(i), [this, i](const RecordedRequest& request) { return answer(i, request); });
        }
    }
    static std::string path(std::size_t i) { return "/walk-" + std::to_string(i) + ".bin"; }
    std::string url(std::size_t i) const { return http.base_url() + path(i); }

    void inject(std::optional<Fault> next, bool lasting_fault) {
        std::lock_guard lock(mutex_);
        fault_ = next;
        lasting_ = lasting_fault;
        served_ = 0;
    }

    test::FakeHttp http;
    std::vector<std::string> contents;

private:
    FakeResponse answer(std::size_t i, const RecordedRequest& request) {
        {
            std::lock_guard lock(mutex_);
            if (i == FAULTY && fault_ && (lasting_ || served_ == 0)) {
                ++served_;
                FakeResponse whole;
                whole.content_type = "application/octet-stream";
                whole.body = contents[i];
                return test::fault_answer(*fault_, whole, edit(*fault_));
            }
        }
        std::size_t from = 0;
        if (std::optional<std::string> range = request.header("range")) from = std::stoul(range->substr(6));
        FakeResponse good;
        good.status = from > 0 ? 206 : 200;
        good.content_type = "application/octet-stream";
        // Sent in chunks: a plain body would be cut to the Range once more by the server.
        good.chunks = {contents[i].substr(from)};
        return good;
    }
    // The model file's counterparts of a wrong-typed field and of a NUL in an id: one byte
    // changed, and the first byte that is not NUL made NUL, the length kept.
    static std::function<std::string(const std::string&)> edit(Fault fault) {
        if (fault == Fault::WrongType)
            return [](const std::string& body) {
                std::string changed = body;
                changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x5a);
                return changed;
            };
        return [](const std::string& body) {
            std::string changed = body;
            changed[changed.find_first_not_of('\0')] = '\0';
            return changed;
        };
    }

    std::mutex mutex_;
    std::optional<Fault> fault_;
    bool lasting_ = false;
    int served_ = 0;
};

// What each fault comes to for the download: its verdict, and whether a partial file of the
// model's first bytes is kept for a retry.
struct Expected {
    Verdict verdict;
    bool partial_kept;
};

Expected expected_of(Fault fault) {
    switch (fault) {
        case Fault::RateLimited:
        case Fault::TooManyRequests:
        case Fault::InternalError:
        case Fault::Unavailable:
        case Fault::Hang:
            return {Verdict::RetryLater, false};
        case Fault::CutBody:
            return {Verdict::RetryLater, true};
        default:
            return {Verdict::Refused, false};
    }
}

class ModelFaultWalk : public ::testing::Test {
protected:
    ModelFaultWalk() {
        for (std::size_t i = 0; i < MODELS; ++i) {
            model::CatalogEntry entry;
            entry.id = "walk-" + std::to_string(i);
            entry.name = "Walk Model " + std::to_string(i);
            entry.filename = entry.id + ".gguf";
            entry.url = host.url(i);
            entry.size_bytes = host.contents[i].size();
            entry.sha256 = sha256::hex_digest(host.contents[i]);
            entries.push_back(entry);
        }
    }

    // Every model through its download; the failures by id.
    std::map<std::string, std::string> walk() {
        std::map<std::string, std::string> failed;
        for (const model::CatalogEntry& entry : entries) {
            try {
                model::download_and_mark(app, registry, pool, entry, WALK_STALL);
            } catch (const Error& e) {
                failed[entry.id] = e.message();
            }
        }
        return failed;
    }
    bool arrived(std::size_t i) const {
        std::ifstream in(models_dir() / entries[i].filename, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return bytes == host.contents[i];
    }
    fs::path part(std::size_t i) const { return models_dir() / (entries[i].filename + ".part"); }
    std::optional<units::Mark> mark_of(std::size_t i) {
        for (const units::Mark& mark : units::marks(pool, "dictation", "models"))
            if (mark.unit == entries[i].id) return mark;
        return std::nullopt;
    }
    void start_over() {
        for (const model::CatalogEntry& entry : entries) model::delete_model_files(entry);
        units::forget(pool, "dictation", "models");
    }

    test::CloudWorld world;
    db::Pool pool = db::Pool::open(test::fresh_database_url("model_walk"), db::main_options());
    App app;
    model::DownloadRegistry registry;
    WalkHost host{world.home() / "walk"};
    std::vector<model::CatalogEntry> entries;
};

TEST_F(ModelFaultWalk, EachFaultCostsItsModelAloneWhichArrivesOnceTheFaultIsGone) {
    const model::CatalogEntry& faulty = entries[FAULTY];
    for (const test::FaultCase& fault : test::all_faults()) {
        for (const bool lasting : {false, true}) {
            SCOPED_TRACE(std::string(fault.name) + (lasting ? ", lasting" : ", once"));
            start_over();
            host.inject(fault.fault, lasting);
            const Expected expected = expected_of(fault.fault);

            for (int pass = 1; pass <= (lasting ? 2 : 1); ++pass) {
                const std::map<std::string, std::string> failed = walk();
                ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(failed);
                const std::string& message = failed.begin()->second;
                EXPECT_EQ(failed.begin()->first, faulty.id);
                EXPECT_TRUE(message.find(faulty.id) != std::string::npos ||
                            message.find(faulty.name) != std::string::npos)
                    << message;
                for (std::size_t i = 0; i < MODELS; ++i) {
                    if (i != FAULTY) {
                        EXPECT_TRUE(arrived(i)) << entries[i].id;
                    }
                }
                EXPECT_FALSE(arrived(FAULTY));
                const std::optional<units::Mark> mark = mark_of(FAULTY);
                ASSERT_TRUE(mark);
                EXPECT_EQ(mark->reason, message);
                EXPECT_EQ(mark->verdict, expected.verdict) << message;
                EXPECT_EQ(mark->attempts, pass);
                EXPECT_EQ(model::download_failures(pool),
                          (std::map<std::string, std::string>{{faulty.id, message}}));
                std::error_code error;
                const bool kept = fs::is_regular_file(part(FAULTY), error);
                EXPECT_EQ(kept, expected.partial_kept) << message;
                if (kept) {
                    EXPECT_LT(fs::file_size(part(FAULTY)), faulty.size_bytes);
                }
            }

            // A fault that came once is gone by itself; a lasting one is taken away.
            if (lasting) host.inject(std::nullopt, false);
            EXPECT_TRUE(walk().empty());
            EXPECT_TRUE(arrived(FAULTY));
            EXPECT_FALSE(mark_of(FAULTY));
            EXPECT_TRUE(model::download_failures(pool).empty());
            EXPECT_FALSE(registry.is_downloading(faulty.id));
        }
    }
}

}  // namespace
}  // namespace pelko::dictation
