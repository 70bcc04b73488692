#include "support/driver_run.hpp"

#include <gtest/gtest.h>

#include "util/error.hpp"

namespace pelko::test {

std::string event_text(const agent::SessionEvent& event) {
    if (const auto* cursor = std::get_if<agent::session_event::ExternalThreadId>(&event)) {
        return "externalThreadId " + cursor->id;
    }
    if (const auto* status = std::get_if<agent::session_event::McpStatus>(&event)) {
        std::string text = "mcpStatus " + status->workspace_id + " " + status->server + " " + status->status;
        if (status->error) text += " " + *status->error;
        return text;
    }
    if (const auto* ended = std::get_if<agent::session_event::Ended>(&event)) {
        return "ended " + ended->error.value_or("");
    }
    return std::get<agent::session_event::Event>(event).event.to_text();
}

DriverRun::DriverRun(std::shared_ptr<agent::AgentDriver> driver, agent::SessionOptions options,
                     std::vector<agent::SessionCommand> before_start) {
    auto [command_sender, command_receiver] = agent::command_channel();
    auto [event_sender, event_receiver] = agent::event_channel();
    for (agent::SessionCommand& command : before_start) command_sender.send(std::move(command));
    commands_ = std::move(command_sender);
    // A reader of its own drains the event channel while the driver runs, so a chatty engine never
    // fills it whatever the test waits for.
    session_ = std::thread([this, driver = std::move(driver), options = std::move(options),
                            commands = std::move(command_receiver), events = std::move(event_sender),
                            receiver = std::move(event_receiver)]() mutable {
        std::thread reader([this, &receiver] {
            while (auto event = receiver.recv()) {
                std::lock_guard lock(mutex_);
                events_.push_back(event_text(*event));
                changed_.notify_all();
            }
        });
        std::optional<std::string> error;
        try {
            driver->run_session(std::move(options), std::move(commands), events);
        } catch (const std::exception& e) {
            error = full_message(e);
        }
        events.close();
        reader.join();
        std::lock_guard lock(mutex_);
        error_ = std::move(error);
        ended_ = true;
        changed_.notify_all();
    });
}

DriverRun::~DriverRun() {
    commands_.close();
    if (session_.joinable()) session_.join();
}

void DriverRun::send(agent::SessionCommand command) { commands_.send(std::move(command)); }

bool DriverRun::wait_until(const std::function<bool(const std::vector<std::string>&)>& condition,
                           std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return ended_ || condition(events_); });
    return condition(events_);
}

bool DriverRun::wait_for(const std::string& text, std::chrono::seconds timeout) {
    return wait_until(
        [&](const std::vector<std::string>& events) {
            for (const std::string& event : events) {
                if (event.find(text) != std::string::npos) return true;
            }
            return false;
        },
        timeout);
}

std::vector<std::string> DriverRun::events() {
    std::lock_guard lock(mutex_);
    return events_;
}

std::optional<std::string> DriverRun::finish() {
    commands_.close();
    return wait_end();
}

std::optional<std::string> DriverRun::wait_end(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return ended_; })) {
        ADD_FAILURE() << "the session did not end within " << timeout.count() << " s";
        return "still running";
    }
    lock.unlock();
    if (session_.joinable()) session_.join();
    lock.lock();
    return error_;
}

}  // namespace pelko::test
