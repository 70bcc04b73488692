#include "agent/driver.hpp"

#include <condition_variable>
#include <mutex>

#include "core/runtime.hpp"
#include "util/error.hpp"

namespace pelko::agent {

namespace {

// The driver tasks running now, so the way out can wait for their engines to be gone.
struct RunningDrivers {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
};

RunningDrivers& running_drivers() {
    static RunningDrivers* running = new RunningDrivers;
    return *running;
}

// Counts one driver task for its scope.
class CountedDriver {
public:
    CountedDriver() {
        std::lock_guard lock(running_drivers().mutex);
        ++running_drivers().count;
    }
    ~CountedDriver() {
        RunningDrivers& running = running_drivers();
        {
            std::lock_guard lock(running.mutex);
            --running.count;
        }
        running.changed.notify_all();
    }
    CountedDriver(const CountedDriver&) = delete;
    CountedDriver& operator=(const CountedDriver&) = delete;
};

}  // namespace

std::pair<CommandSender, CommandReceiver> command_channel() {
    return channel::bounded<SessionCommand>(COMMAND_CAPACITY);
}

std::pair<EventSender, EventReceiver> event_channel() {
    return channel::bounded<SessionEvent>(EVENT_CAPACITY);
}

void send_event(const EventSender& events, SessionEvent event) {
    // A pump that is gone has nobody left to tell; the driver still has a child to stop.
    (void)events.send(std::move(event));
}

std::string_view driver_kind(const Driver& driver) {
    return std::holds_alternative<Driver::ClaudeCode>(driver.value) ? "claudeCode" : "codex";
}

AgentCapabilities capabilities_for(std::string_view kind) {
    AgentCapabilities capabilities;
    // Both engines leave out plan, although the mode exists.
    capabilities.permission_modes = {PermissionMode::Ask, PermissionMode::AutoAccept, PermissionMode::Bypass};
    capabilities.plan = false;
    if (kind == "claudeCode") {
        capabilities.reasoning_efforts = {"low", "medium", "high", "xhigh", "max"};
    } else {
        capabilities.reasoning_efforts = {"minimal", "low", "medium", "high"};
    }
    capabilities.interrupt = true;
    capabilities.per_action_approval = true;
    capabilities.steer = false;
    return capabilities;
}

void run_driver_task(const Driver& driver, SessionOptions options, CommandReceiver commands,
                     EventSender events) {
    const std::shared_ptr<AgentDriver> engine =
        std::visit([](const auto& engine_case) { return engine_case.driver; }, driver.value);
    std::optional<std::string> error;
    {
        const CountedDriver counted;
        try {
            if (!engine) throw Error(std::string(driver_kind(driver)) + ": no engine driver");
            engine->run_session(std::move(options), std::move(commands), events);
        } catch (const std::exception& e) {
            error = full_message(e);
        }
    }
    send_event(events, session_event::Ended{std::move(error)});
}

bool wait_for_driver_tasks(std::chrono::milliseconds limit) {
    RunningDrivers& running = running_drivers();
    std::unique_lock lock(running.mutex);
    return running.changed.wait_for(lock, limit, [&] { return running.count == 0; });
}

void spawn_driver_task(Driver driver, SessionOptions options, CommandReceiver commands, EventSender events) {
    // The task owns what it runs on, so the session outlives its starter; the event sender
    // goes when the task ends, which lets the pump see the channel close.
    auto state = std::make_shared<std::tuple<Driver, SessionOptions, CommandReceiver, EventSender>>(
        std::move(driver), std::move(options), std::move(commands), std::move(events));
    runtime::spawn([state] {
        auto& [task_driver, task_options, task_commands, task_events] = *state;
        run_driver_task(task_driver, std::move(task_options), std::move(task_commands),
                        std::move(task_events));
    });
}

}  // namespace pelko::agent
