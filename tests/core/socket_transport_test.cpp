#include "platform/services/socket_transport.hpp"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/runtime.hpp"
#include "util/log.hpp"
#include "util/unique_fd.hpp"

namespace pelko {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// One raw client of the instance socket.
class Client {
public:
    explicit Client(const std::filesystem::path& path) {
        fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        connected_ =
            fd_ && ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }

    bool connected() const { return connected_; }
    int fd() const { return fd_.get(); }

    // Sends everything it can; false once the server no longer takes bytes.
    bool send(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // The next line, or nullopt at the end of the stream or when the time runs out.
    std::optional<std::string> line(std::chrono::milliseconds timeout = 20s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string text = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return text;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd waiting{fd_.get(), POLLIN, 0};
            if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
            if (n <= 0) {
                ended_ = true;
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    std::optional<Json> message(std::chrono::milliseconds timeout = 20s) {
        auto text = line(timeout);
        if (!text) return std::nullopt;
        return Json::parse(*text);
    }

    // Whether the server closed the connection: reads (and drops) what is left first.
    bool ended(std::chrono::milliseconds timeout = 20s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!ended_ && std::chrono::steady_clock::now() < deadline) {
            buffer_.clear();
            line(100ms);
        }
        return ended_;
    }

private:
    UniqueFd fd_;
    bool connected_ = false;
    bool ended_ = false;
    std::string buffer_;
};

class SocketTransport : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/pelko-socket-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        dir_ = folder;
        loop_ = std::thread([] { runtime::run_main_loop(); });

        auto registry = std::make_shared<ipc::Registry>();
        registry->add("greet", ipc::Mode::Main,
                      [](ipc::Call& call) { return Json(call.arg<std::string>("name")); });
        registry->add("set_do_not_disturb", ipc::Mode::Main, [this](ipc::Call& call) {
            bool enabled = call.arg<bool>("enabled");
            ++do_not_disturb_calls_;
            return Json(enabled);
        });
        registry->add("mica_applied", ipc::Mode::Main, [](ipc::Call& call) {
            return Json(call.opt_arg<std::string>("theme").value_or("none"));
        });
        registry->add("cloud_base_url", ipc::Mode::Main, [](ipc::Call&) -> Json { throw 42; });
        registry->add("security_posture_get", ipc::Mode::Async,
                      [](ipc::Call&) -> Json { throw "a C string"; });
        // A value and an event holding bytes that are not UTF-8, as a text read from outside may.
        registry->add("export_diagnostics", ipc::Mode::Main, [](ipc::Call& call) {
            call.app().emit("broken", std::string("a\xFF") + "b");
            return Json(std::string("c\xC3") + "d");
        });
        server_ = socket_transport::Server::bind(dir_ / "s");
        server_->serve(app_, std::make_shared<ipc::Dispatcher>(app_, registry), nullptr);
    }

    void TearDown() override {
        server_->stop();
        runtime::quit_main_loop();
        loop_.join();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::filesystem::path socket() const { return dir_ / "s"; }

    std::filesystem::path dir_;
    std::thread loop_;
    App app_;
    std::unique_ptr<socket_transport::Server> server_;
    std::atomic<int> do_not_disturb_calls_{0};
};

std::string greet_line(const Json& id, const std::string& name) {
    return Json{{"id", id}, {"cmd", "greet"}, {"args", {{"name", name}}}}.dump() + "\n";
}

// A request whose one argument is `bytes` long and of the wrong type, so that its answer is short.
std::string large_request_start(const Json& id) {
    return R"({"id":)" + id.dump() + R"(,"cmd":"set_do_not_disturb","args":{"enabled":")";
}
const std::string LARGE_REQUEST_END = "\"}}";

std::string large_request_answer(const Json& id, std::size_t bytes) {
    return R"({"id":)" + id.dump() +
           R"(,"ok":false,"error":"invalid args `enabled` for command `set_do_not_disturb`: invalid type: string \")" +
           std::string(64, 'y') + "\\\"… (" + std::to_string(bytes) + R"( bytes), expected a boolean"})";
}

TEST_F(SocketTransport, HostileRequestLinesGetAShortClearError) {
    std::string deep = R"({"id":1,"cmd":"greet","args":{"name":)" + std::string(100'000, '[') +
                       std::string(100'000, ']') + "}}";
    std::string huge_value = large_request_start(2) + std::string(16 * 1024 * 1024, 'y') + LARGE_REQUEST_END;
    struct Case {
        const char* name;
        std::string line;
        std::string answer;  // the whole answer line
        bool closes;
    };
    const Case cases[] = {
        {"a line longer than the cap, without its newline",
         std::string(socket_transport::MAX_REQUEST_LINE_BYTES + 1, 'x'),
         R"({"id":null,"ok":false,"error":"invalid request: the request line is longer than 67108864 bytes"})",
         true},
        {"a line longer than the cap, cut in its arguments after its id",
         R"({"id":"long","cmd":"greet","args":{"name":")" +
             std::string(socket_transport::MAX_REQUEST_LINE_BYTES, 'x'),
         R"({"id":"long","ok":false,"error":"invalid request: the request line is longer than 67108864 bytes"})",
         true},
        {"nesting far deeper than any request needs", deep,
         R"({"id":1,"ok":false,"error":"invalid request: nested more than 256 levels deep"})", false},
        {"a 16 MiB bad argument", huge_value, large_request_answer(2, 16 * 1024 * 1024), false},
        {"an id above 2^64", R"({"id":18446744073709551616,"cmd":"greet","args":{"name":"a"}})",
         R"({"id":null,"ok":false,"error":"invalid request: `id` must be a string or an integer of at most 64 bits"})",
         false},
        {"the largest 64-bit id stays an integer",
         R"({"id":18446744073709551615,"cmd":"greet","args":{"name":"a"}})",
         R"({"id":18446744073709551615,"ok":true,"value":"a"})", false},
        // Required arguments are missing from anything but an object; optional ones are refused too.
        {"args as a list", R"({"id":3,"cmd":"greet","args":["Ada"]})",
         R"({"id":3,"ok":false,"error":"invalid args `name` for command `greet`: command greet missing required key name"})",
         false},
        {"args as a list, optional arguments", R"({"id":4,"cmd":"mica_applied","args":["dark"]})",
         R"({"id":4,"ok":false,"error":"invalid args `theme` for command `mica_applied`: invalid type: sequence, expected a map"})",
         false},
        {"args as a text, optional arguments", R"({"id":5,"cmd":"mica_applied","args":"dark"})",
         R"({"id":5,"ok":false,"error":"invalid args `theme` for command `mica_applied`: invalid type: string \"dark\", expected a map"})",
         false},
        {"null args are no args", R"({"id":6,"cmd":"mica_applied","args":null})",
         R"({"id":6,"ok":true,"value":"none"})", false},
        // The parser would stop at the NUL and run the request before it.
        {"a NUL after a complete request",
         std::string(R"({"id":7,"cmd":"greet","args":{"name":"a"}})") + std::string("\0garbage", 8),
         R"({"id":7,"ok":false,"error":"invalid request: syntax error while parsing value - a NUL byte at offset 42, which JSON text never holds"})",
         false},
        {"a member named twice deep inside the arguments",
         R"({"id":8,"cmd":"greet","args":{"name":"a","x":[{"k":1,"k":2}]}})",
         R"({"id":8,"ok":false,"error":"invalid request: duplicate field `k`"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(socket());
        ASSERT_TRUE(client.connected());
        // The server may close before it has read the whole line: the answer is still there.
        // A line over the cap is sent without its newline: it must be refused before one comes.
        std::string sent = c.line.size() > socket_transport::MAX_REQUEST_LINE_BYTES ? c.line : c.line + "\n";
        std::thread writer([&client, &sent] { client.send(sent); });
        auto answer = client.line();
        writer.join();
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, c.answer);
        if (c.closes) {
            EXPECT_TRUE(client.ended());
        } else {
            // The connection goes on serving.
            ASSERT_TRUE(client.send(greet_line(9, "again")));
            EXPECT_EQ(client.line(), R"({"id":9,"ok":true,"value":"again"})");
        }
    }
}

// Whatever a command throws, on the main loop or on the pool, is its own answer; a value or an
// event that is not UTF-8 reaches the client mended; and the connection goes on after each.
TEST_F(SocketTransport, WhateverACommandThrowsOrReturnsIsItsOwnAnswerAndTheConnectionGoesOn) {
    Client subscriber(socket());
    ASSERT_TRUE(subscriber.connected());
    ASSERT_TRUE(subscriber.send(R"({"id":"s","subscribe":true})"
                                "\n"));
    EXPECT_EQ(subscriber.line(), R"({"id":"s","ok":true,"value":null})");
    Client client(socket());
    ASSERT_TRUE(client.connected());
    const std::pair<const char*, const char*> cases[] = {
        {R"({"id":1,"cmd":"cloud_base_url"})",
         R"({"id":1,"ok":false,"error":"internal error: an exception of an unknown kind"})"},
        {R"({"id":2,"cmd":"security_posture_get"})",
         R"({"id":2,"ok":false,"error":"internal error: an exception of an unknown kind"})"},
        {R"({"id":3,"cmd":"export_diagnostics"})",
         "{\"id\":3,\"ok\":true,\"value\":\"c\xEF\xBF\xBD"
         "d\"}"},
    };
    for (const auto& [line, answer] : cases) {
        SCOPED_TRACE(line);
        ASSERT_TRUE(client.send(std::string(line) + "\n"));
        EXPECT_EQ(client.line(), answer);
        ASSERT_TRUE(client.send(greet_line(9, "again")));
        EXPECT_EQ(client.line(), R"({"id":9,"ok":true,"value":"again"})");
    }
    EXPECT_EQ(subscriber.line(),
              "{\"event\":\"broken\",\"payload\":\"a\xEF\xBF\xBD"
              "b\"}");
}

// Sends `data` from a thread of its own and waits until the server has read every byte of it.
void send_until_read(Client& client, std::string_view data) {
    std::thread writer([&client, data] { client.send(data); });
    writer.join();
    auto deadline = std::chrono::steady_clock::now() + 20s;
    int unread = 1;
    while (std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(::ioctl(client.fd(), SIOCOUTQ, &unread), 0);
        if (unread == 0) return;
        std::this_thread::sleep_for(1ms);
    }
    FAIL() << unread << " bytes were never read";
}

// Whether the server has sent the client anything it has not read yet.
bool has_unread_answer(const Client& client) {
    pollfd waiting{client.fd(), POLLIN, 0};
    return ::poll(&waiting, 1, 0) > 0;
}

TEST_F(SocketTransport, OnePeersLargeRequestHoldsUpNoOtherAndItsOwnAnswersKeepTheirOrder) {
    constexpr std::size_t BYTES = 48 * 1024 * 1024;
    Client large(socket());
    Client other(socket());
    // The whole line waits in the server but its end, so that it is parsed the moment the end comes.
    send_until_read(large, large_request_start(1) + std::string(BYTES, 'y') + LARGE_REQUEST_END);
    ASSERT_TRUE(large.send("\n" + greet_line(2, "after")));
    ASSERT_TRUE(other.send(greet_line(1, "other")));

    EXPECT_EQ(other.line(), R"({"id":1,"ok":true,"value":"other"})");
    EXPECT_FALSE(has_unread_answer(large)) << "the other peer waited for the large request";
    EXPECT_EQ(large.line(), large_request_answer(1, BYTES));
    EXPECT_EQ(large.line(), R"({"id":2,"ok":true,"value":"after"})");
}

// As `printf … | socat` does: the client closes its sending side at once and waits for the
// answers. The answers come in order, the unfinished last line gets none, and then the server
// closes; many times over, as a race between the end of input and an answer shows only now and then.
TEST_F(SocketTransport, AClientThatClosesItsSendingSideGetsEveryAnswerThenTheEnd) {
    for (int attempt = 0; attempt < 300; ++attempt) {
        SCOPED_TRACE(attempt);
        Client client(socket());
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(greet_line(attempt, "first") + greet_line("second", "second") +
                                R"({"id":"unfinished","cmd":"greet")"));
        ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
        ASSERT_EQ(client.line(), R"({"id":)" + std::to_string(attempt) + R"(,"ok":true,"value":"first"})");
        ASSERT_EQ(client.line(), R"({"id":"second","ok":true,"value":"second"})");
        ASSERT_EQ(client.line(), std::nullopt);
        ASSERT_TRUE(client.ended());
    }
}

TEST_F(SocketTransport, UnansweredRequestsOfAllPeersAreBoundedTogether) {
    constexpr std::size_t PART = 50 * 1024 * 1024;
    const std::string filler(PART, 'y');
    Client first(socket());
    Client second(socket());
    send_until_read(first, large_request_start(1) + filler);
    send_until_read(second, large_request_start(1) + filler);

    // Nothing that is held can be answered before more is read: the peer that goes past the
    // budget is refused, the others keep their place.
    Client third(socket());
    std::thread writer([&] { third.send(large_request_start(1) + filler); });
    EXPECT_EQ(
        third.line(),
        R"({"id":1,"ok":false,"error":"invalid request: the unanswered requests of all clients hold more than 134217728 bytes; send it again later"})");
    EXPECT_TRUE(third.ended());
    writer.join();

    Client small(socket());
    ASSERT_TRUE(small.send(greet_line(1, "small")));
    EXPECT_EQ(small.line(), R"({"id":1,"ok":true,"value":"small"})");
    for (Client* client : {&first, &second}) {
        ASSERT_TRUE(client->send(LARGE_REQUEST_END + "\n"));
        EXPECT_EQ(client->line(), large_request_answer(1, PART));
    }

    // More than the budget in whole lines from one peer waits for their answers instead.
    constexpr int LINES = 3;
    Client sender(socket());
    std::thread sending([&] {
        for (int id = 1; id <= LINES; ++id) {
            if (!sender.send(large_request_start(id)) || !sender.send(filler) ||
                !sender.send(LARGE_REQUEST_END + "\n"))
                return;
        }
    });
    for (int id = 1; id <= LINES; ++id) EXPECT_EQ(sender.line(), large_request_answer(id, PART));
    sending.join();
}

// Peers that hang up while the server reads a long line of theirs: what they held is given back,
// and a request they finished before they left is still carried out.
TEST_F(SocketTransport, PeersLeavingDuringALongLineKeepNothingAndLoseNoFinishedRequest) {
    // Three peers leave in the middle of 50 MiB lines, more than all peers may hold together.
    constexpr std::size_t PART = 50 * 1024 * 1024;
    const std::string unfinished = large_request_start(1) + std::string(PART, 'y');
    for (int i = 0; i < 3; ++i) {
        Client leaving(socket());
        ASSERT_TRUE(leaving.connected());
        // Refused when the peers before it are not forgotten yet, which the loop below waits for.
        leaving.send(unfinished);
    }
    constexpr std::size_t BYTES = 1024 * 1024;
    const std::string line = large_request_start(2) + std::string(BYTES, 'y') + LARGE_REQUEST_END + "\n";
    const std::string refused =
        R"({"id":2,"ok":false,"error":"invalid request: the unanswered requests of all clients hold more than 134217728 bytes; send it again later"})";
    std::optional<std::string> answer;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    do {
        Client next(socket());
        ASSERT_TRUE(next.connected());
        std::thread writer([&next, &line] { next.send(line); });
        answer = next.line();
        writer.join();
        if (answer != refused) break;
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(answer, large_request_answer(2, BYTES));

    {
        Client leaving(socket());
        ASSERT_TRUE(leaving.send(R"({"id":1,"cmd":"set_do_not_disturb","args":{"enabled":true,"note":")" +
                                 std::string(8 * 1024 * 1024, 'n') + "\"}}\n"));
    }
    deadline = std::chrono::steady_clock::now() + 20s;
    while (do_not_disturb_calls_ == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(do_not_disturb_calls_, 1);
}

// Counts the lines of `file` that hold `text`.
int lines_with(const std::filesystem::path& file, std::string_view text) {
    std::ifstream in(file);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

TEST_F(SocketTransport, StalledSubscriberIsDroppedWhileAReaderHearsEveryEventInOrder) {
    log::install_file_sink(dir_ / "logs");
    Client stalled(socket());
    Client reader(socket());
    for (Client* client : {&stalled, &reader}) {
        ASSERT_TRUE(client->send(R"({"id":1,"subscribe":true})"
                                 "\n"));
        ASSERT_EQ(client->line(), R"({"id":1,"ok":true,"value":null})");
    }

    constexpr int EVENTS = 5000;
    std::atomic<int> heard{0};
    std::vector<int> order;
    std::thread listening([&] {
        while (heard < EVENTS) {
            auto message = reader.message();
            if (!message) return;
            order.push_back((*message)["payload"]["seq"].get<int>());
            ++heard;
        }
    });

    // Every event is emitted from a task of the worker pool under one lock, so the
    // events have one order, and an emitter that blocked would hold up every other
    // task and make the pool grow.
    std::mutex emitting;
    int next = 0;
    // Workers an earlier test left lingering take these tasks too.
    const int workers_before = std::max(runtime::worker_count(), runtime::worker_pool_size());
    int peak_workers = 0;
    // Large enough that 5,000 of them outgrow what the server keeps for a subscriber.
    const std::string padding(4096, 'p');
    constexpr int BATCH = 100;
    for (int start = 0; start < EVENTS; start += BATCH) {
        std::mutex done_mutex;
        std::condition_variable done_changed;
        int done = 0;
        for (int i = 0; i < BATCH; ++i) {
            runtime::spawn([&] {
                {
                    std::lock_guard lock(emitting);
                    app_.emit("test-event", {{"seq", next++}, {"padding", padding}});
                }
                std::lock_guard lock(done_mutex);
                ++done;
                done_changed.notify_one();
            });
        }
        std::unique_lock lock(done_mutex);
        ASSERT_TRUE(done_changed.wait_for(lock, 30s, [&] { return done == BATCH; })) << "emitters blocked";
        peak_workers = std::max(peak_workers, runtime::worker_count());
        // A reading subscriber keeps up within a few hundred events.
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (heard < start + BATCH - 500 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    }
    listening.join();

    ASSERT_EQ(heard.load(), EVENTS);
    for (int i = 0; i < EVENTS; ++i) ASSERT_EQ(order[i], i);
    EXPECT_TRUE(stalled.ended());
    EXPECT_EQ(lines_with(dir_ / "logs" / log::FILE_NAME, "dropped an event subscriber"), 1);
    // Each batch may start threads of its own while the workers of the batch before, their task
    // done, are not yet back waiting for the next (on a busy machine they may be descheduled right
    // after telling the batch is done): two batches' worth at most. An emitter that blocked would
    // leave every batch's workers held and the pool growing batch after batch.
    EXPECT_LE(peak_workers, workers_before + 2 * BATCH);
    // The extra workers go once the work is done.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (runtime::worker_count() > runtime::worker_pool_size() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_LE(runtime::worker_count(), runtime::worker_pool_size());

    // Events go on for the reader.
    app_.emit("test-event", {{"seq", EVENTS}});
    auto last = reader.message();
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["payload"]["seq"], EVENTS);
}

TEST_F(SocketTransport, IdlePeersAndOneThatNeverReadsHoldUpNoOther) {
    constexpr int IDLE = 2000;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Both ends of every connection live in this process.
    if (limit.rlim_max < 2 * IDLE + 200) GTEST_SKIP() << "the hard open-file limit is " << limit.rlim_max;
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < IDLE; ++i) {
        idle.push_back(std::make_unique<Client>(socket()));
        ASSERT_TRUE(idle.back()->connected());
        // Half a request, never finished.
        ASSERT_TRUE(idle.back()->send("{\"id\":"));
    }

    // A peer that sends requests as long as its socket takes them and reads nothing.
    constexpr int REQUESTS = 20000;
    Client flooding(socket());
    ASSERT_TRUE(flooding.connected());
    // Long enough that its answers outgrow what the server holds for a peer.
    const std::string name(200, 'f');
    std::string pending;
    for (int i = 0; i < REQUESTS; ++i) pending += greet_line(i, name);
    std::size_t sent = 0;
    auto send_more = [&] {
        while (sent < pending.size()) {
            ssize_t n = ::send(flooding.fd(), pending.data() + sent, pending.size() - sent,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    };
    // Until the server stops taking its requests.
    for (int round = 0; round < 50; ++round) {
        send_more();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LT(sent, pending.size()) << "the server kept reading a peer that reads nothing";

    for (int i = 0; i < 3; ++i) {
        Client other(socket());
        ASSERT_TRUE(other.connected());
        ASSERT_TRUE(other.send(greet_line(1, "other")));
        EXPECT_EQ(other.line(), R"({"id":1,"ok":true,"value":"other"})");
    }

    // Once it reads, every one of its requests is answered.
    std::vector<bool> answered(REQUESTS, false);
    int count = 0;
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (count < REQUESTS && std::chrono::steady_clock::now() < deadline) {
        send_more();
        auto message = flooding.message(100ms);
        if (!message) continue;
        int id = (*message)["id"].get<int>();
        ASSERT_EQ((*message)["value"], name);
        if (!answered[id]) ++count;
        answered[id] = true;
    }
    EXPECT_EQ(count, REQUESTS);
}

}  // namespace
}  // namespace pelko
