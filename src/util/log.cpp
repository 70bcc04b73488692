#include "util/log.hpp"

#include <fcntl.h>
#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "util/error.hpp"
#include "util/unicode.hpp"

namespace pelko::log {
namespace {

// The library-like modules whose chatter below Warn is not wanted.
constexpr std::string_view WARN_TARGETS[] = {PG_CLIENT, HTTP_PROTOCOL, HTTP_CLIENT};

constexpr const char* PATTERN = "[%Y-%m-%d][%H:%M:%S][%v";

bool has_prefix(std::string_view target, std::string_view prefix) {
    if (target.substr(0, prefix.size()) != prefix) return false;
    return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Trace:
            return spdlog::level::trace;
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Info:
            return spdlog::level::info;
        case Level::Warn:
            return spdlog::level::warn;
        case Level::Error:
            return spdlog::level::err;
    }
    return spdlog::level::info;
}

const char* level_name(Level level) {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warn:
            return "WARN";
        case Level::Error:
            return "ERROR";
    }
    return "INFO";
}

// One file that never grows past its cap: the record that would pass it starts the
// file anew, so the newest records always survive.
class CappedFileSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    CappedFileSink(const std::filesystem::path& path, std::uintmax_t max_bytes)
        : file_(close_on_exec()), max_bytes_(max_bytes) {
        file_.open(path.string(), false);
        size_ = file_.size();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(message, formatted);
        if (size_ > 0 && size_ + formatted.size() > max_bytes_) {
            file_.reopen(true);
            size_ = 0;
        }
        file_.write(formatted);
        size_ += formatted.size();
    }
    void flush_() override { file_.flush(); }

private:
    // The library opens the file without the close-on-exec flag, and every reopen at the cap
    // is a new descriptor, so each one gets the flag as it opens.
    static spdlog::file_event_handlers close_on_exec() {
        spdlog::file_event_handlers handlers;
        handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
            ::fcntl(::fileno(file), F_SETFD, FD_CLOEXEC);
        };
        return handlers;
    }

    spdlog::details::file_helper file_;
    std::uintmax_t max_bytes_;
    std::uintmax_t size_ = 0;
};

struct Sinks {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> all = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::shared_ptr<spdlog::sinks::sink> file;
};

Sinks& sinks() {
    static Sinks* instance = [] {
        auto* created = new Sinks;
        auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        out->set_pattern(PATTERN);
        created->all->add_sink(out);
        return created;
    }();
    return *instance;
}

spdlog::logger& logger() {
    // Never destroyed: detached threads may log while the process ends.
    static auto* instance = [] {
        auto* created = new spdlog::logger("tavlin", sinks().all);
        created->set_level(spdlog::level::trace);
        created->flush_on(spdlog::level::trace);
        return created;
    }();
    return *instance;
}

}  // namespace

bool enabled(Level level, std::string_view target) {
    Level minimum = Level::Info;
    for (auto prefix : WARN_TARGETS) {
        if (has_prefix(target, prefix)) minimum = Level::Warn;
    }
    return level >= minimum;
}

// A record may quote outside input; the log stays UTF-8 text, and one record cannot fill it.
constexpr std::size_t RECORD_BYTES = 64 * 1024;

void write(Level level, std::string_view target, std::string_view message) {
    logger().log(to_spdlog(level), "{}][{}] {}", target, level_name(level),
                 unicode::excerpt(message, RECORD_BYTES));
}

void install_file_sink(const std::filesystem::path& dir, std::uintmax_t max_bytes) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) throw Error("create the log directory " + dir.string(), {error.message()});
    std::shared_ptr<spdlog::sinks::sink> file;
    try {
        file = std::make_shared<CappedFileSink>(dir / FILE_NAME, max_bytes);
    } catch (const std::exception& e) {
        throw Error("open the log file in " + dir.string(), {e.what()});
    }
    file->set_pattern(PATTERN);
    logger();
    auto& all = sinks();
    std::lock_guard lock(all.mutex);
    if (all.file) all.all->remove_sink(all.file);
    all.file = file;
    all.all->add_sink(file);
}

}  // namespace pelko::log
