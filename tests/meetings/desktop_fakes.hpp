#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "util/clock.hpp"

// What the meeting panels' tests put in place of the desktop and the clock.
namespace pelko::meetings::test {

// The shared harness stays reachable as `test::…` from the meetings tests, which reach both it and
// these fakes under that name.
using namespace pelko::test;

using namespace std::chrono_literals;

// A desktop of chosen monitors that records, per window, the events sent to it ("meetings://x
// {json}") and the panel calls ("open", "move x,y", "show", "hide"). Any thread.
class FakeDesktop : public App::Windows {
public:
    std::optional<Monitor> primary = Monitor{0, 0, 1920, 1080, 1};
    std::vector<Monitor> screens{Monitor{0, 0, 1920, 1080, 1}};

    std::optional<bool> focused(const std::string&) override { return std::nullopt; }
    void print(const std::string&) override {}
    bool exists(const std::string& label) override {
        std::lock_guard lock(mutex_);
        return panels_.count(label) > 0;
    }
    // Called with every event after it is recorded, on the sender's thread, which may hold the
    // sender's own locks: it may hand work on, but not call back into the sender.
    std::function<void(const std::string& event, const nlohmann::ordered_json& payload)> on_emit;

    void emit_to(const std::string& label, const std::string& event,
                 const nlohmann::ordered_json& payload) override {
        {
            std::lock_guard lock(mutex_);
            events_[label].push_back(event + " " + payload.dump());
        }
        if (on_emit) on_emit(event, payload);
    }
    std::optional<Monitor> primary_monitor() override {
        std::lock_guard lock(mutex_);
        return primary;
    }
    std::vector<Monitor> monitors() override {
        std::lock_guard lock(mutex_);
        return screens;
    }
    void open_panel(const PanelConfig& config) override {
        std::lock_guard lock(mutex_);
        panels_[config.label] = false;
        calls_[config.label].push_back("open " + config.page + " " + std::to_string(config.width) + "x" +
                                       std::to_string(config.height) + " at " + point(config.position));
    }
    bool move(const std::string& label, Point position) override {
        std::lock_guard lock(mutex_);
        calls_[label].push_back("move " + point(position));
        return panels_.count(label) > 0;
    }
    bool show_panel(const std::string& label) override { return set_shown(label, true); }
    bool hide_panel(const std::string& label) override { return set_shown(label, false); }

    std::vector<std::string> events(const std::string& label) {
        std::lock_guard lock(mutex_);
        return events_[label];
    }
    std::vector<std::string> calls(const std::string& label) {
        std::lock_guard lock(mutex_);
        return calls_[label];
    }
    bool shown(const std::string& label) {
        std::lock_guard lock(mutex_);
        auto found = panels_.find(label);
        return found != panels_.end() && found->second;
    }
    void forget() {
        std::lock_guard lock(mutex_);
        events_.clear();
        calls_.clear();
    }

private:
    static std::string point(const Point& p) {
        return std::to_string(static_cast<int>(p.x)) + "," + std::to_string(static_cast<int>(p.y));
    }
    bool set_shown(const std::string& label, bool shown) {
        std::lock_guard lock(mutex_);
        calls_[label].push_back(shown ? "show" : "hide");
        auto found = panels_.find(label);
        if (found == panels_.end()) return false;
        found->second = shown;
        return true;
    }

    std::mutex mutex_;
    std::map<std::string, bool> panels_;
    std::map<std::string, std::vector<std::string>> events_;
    std::map<std::string, std::vector<std::string>> calls_;
};

// A clock whose time moves only by advance(); a wait lasts (in real time) until the clock has
// been advanced past its end, so a test decides exactly what happens before a delayed hide.
class StepClock : public clock::Clock {
public:
    TimePoint now() override {
        std::lock_guard lock(mutex_);
        return TimePoint{} + offset_;
    }
    std::int64_t unix_seconds() override {
        std::lock_guard lock(mutex_);
        return unix_start_ + std::chrono::duration_cast<std::chrono::seconds>(offset_).count();
    }
    bool wait_for(std::unique_lock<std::mutex>&, std::condition_variable&, std::chrono::milliseconds timeout,
                  const std::function<bool()>& done) override {
        const TimePoint deadline = now() + timeout;
        while (!done()) {
            std::unique_lock lock(mutex_);
            if (TimePoint{} + offset_ >= deadline) return done();
            moved_.wait_for(lock, 5ms);
        }
        return true;
    }
    void advance(std::chrono::milliseconds by) {
        std::lock_guard lock(mutex_);
        offset_ += by;
        moved_.notify_all();
    }
    void set_unix_seconds(std::int64_t seconds) {
        std::lock_guard lock(mutex_);
        unix_start_ = seconds - std::chrono::duration_cast<std::chrono::seconds>(offset_).count();
    }

private:
    std::mutex mutex_;
    std::condition_variable moved_;
    std::chrono::milliseconds offset_{0};
    std::int64_t unix_start_ = 1'700'000'000;
};

}  // namespace pelko::meetings::test
