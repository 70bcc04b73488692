#include "dictation/paste.hpp"

#include <chrono>
#include <cstdlib>
#include <deque>
#include <sstream>
#include <system_error>
#include <vector>

#include "core/clipboard.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "platform/keyboard.hpp"
#include "util/atomic_file.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace pelko::dictation::paste {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view TARGET = "pelko_lib::dictation::paste";
// After the clipboard write, so the target application sees the new content before the chord.
constexpr auto AFTER_WRITE = 60ms;
// After the V click, before Control goes up.
constexpr auto AFTER_CLICK = 100ms;
// Before the earlier content comes back, so the target has read the pasted text.
constexpr auto BEFORE_RESTORE = 50ms;

// How much of a key's refusal is told: the name it quotes comes from the note, which may be
// damaged.
constexpr std::size_t REFUSAL_BYTES = 256;

constexpr const char* MODIFIER = "Control_L";
constexpr const char* V_KEY = "v";

// The keys the chord holds down, each of which a killed run may leave held.
constexpr const char* CHORD_KEYS[] = {MODIFIER, V_KEY};

std::string display_text() {
    const char* name = std::getenv("DISPLAY");
    return name != nullptr ? name : "";
}

// Notes the chord's keys before the first goes down, so a run that dies while they are held
// leaves them named for the next start.
void note_held_keys() {
    std::string content = display_text() + "\n";
    for (const char* key : CHORD_KEYS) content += std::string(key) + "\n";
    try {
        const std::filesystem::path file = held_keys_file();
        std::error_code ignored;
        std::filesystem::create_directories(file.parent_path(), ignored);
        if (!atomic_file::try_replace(file, content, {.mode = 0600})) return;
    } catch (const std::exception&) {
        // Without a data folder there is nowhere to note them.
    }
    log::warn(TARGET, "could not note the keys the paste holds");
}

void forget_held_keys() {
    try {
        std::error_code ignored;
        std::filesystem::remove(held_keys_file(), ignored);
    } catch (const std::exception&) {
        // Without a data folder nothing was noted.
    }
}

struct Paste;

// The pastes asked for and not yet ended, the one under way first. A paste spans several main
// loop timers, and one started inside another would put its text on the clipboard before the
// other's chord, and the other's restore would take it away before its own: they run one at a
// time, in the order asked. Main thread only.
std::deque<std::shared_ptr<Paste>>& waiting() {
    static std::deque<std::shared_ptr<Paste>> pastes;
    return pastes;
}

void start(const std::shared_ptr<Paste>& paste);

// One paste under way; it travels from timer to timer on the main thread.
struct Paste {
    App& app;
    std::string text;
    Done done;
    std::unique_ptr<keyboard::SyntheticKeyboard> keys;
    clipboard::Contents previous;

    void finish(std::optional<std::string> failure) {
        // The keyboard lets go of whatever it still holds before the caller hears the outcome.
        keys.reset();
        forget_held_keys();
        auto report = std::move(done);
        waiting().pop_front();
        report(std::move(failure));
        // The next one starts from the main loop, so a run of pastes that each fail at once does
        // not nest.
        if (!waiting().empty()) runtime::post_main([next = waiting().front()] { start(next); });
    }
};

bool send(Paste& paste, const char* keysym, keyboard::KeyDirection direction, std::string_view failure) {
    try {
        paste.keys->key(keysym, direction);
        return true;
    } catch (const std::exception& e) {
        paste.finish(fmt::format(fmt::runtime(failure), e.what()));
        return false;
    }
}

void restore(const std::shared_ptr<Paste>& paste) {
    if (paste->app.windows().any_focused()) {
        log::debug(TARGET, "Paste target is Tavlin itself; keeping transcription on the clipboard");
        paste->finish(std::nullopt);
        return;
    }
    runtime::post_main_after(BEFORE_RESTORE, [paste] {
        try {
            clipboard::current().write_all(std::move(paste->previous));
        } catch (const std::exception&) {
            // The transcription stays on the clipboard, which is no failure of the paste.
        }
        paste->finish(std::nullopt);
    });
}

void chord(const std::shared_ptr<Paste>& paste) {
    try {
        // Modifiers still held from the hotkey would turn the chord into another one.
        paste->keys->release_modifiers();
    } catch (const std::exception& e) {
        paste->finish(fmt::format("Failed to press modifier key: {}", e.what()));
        return;
    }
    note_held_keys();
    if (!send(*paste, MODIFIER, keyboard::KeyDirection::Press, "Failed to press modifier key: {}")) return;
    if (!send(*paste, V_KEY, keyboard::KeyDirection::Click, "Failed to click V key: {}")) return;
    runtime::post_main_after(AFTER_CLICK, [paste] {
        if (!send(*paste, MODIFIER, keyboard::KeyDirection::Release, "Failed to release modifier key: {}"))
            return;
        restore(paste);
    });
}

void start(const std::shared_ptr<Paste>& paste) {
    try {
        paste->keys = keyboard::SyntheticKeyboard::create();
    } catch (const std::exception& e) {
        paste->finish(fmt::format("Failed to initialize keyboard input: {}", e.what()));
        return;
    }
    clipboard::current().read_all([paste](clipboard::Contents previous) {
        paste->previous = std::move(previous);
        try {
            clipboard::current().write_text(paste->text);
        } catch (const std::exception& e) {
            paste->finish(fmt::format("Failed to write to clipboard: {}", e.what()));
            return;
        }
        runtime::post_main_after(AFTER_WRITE, [paste] { chord(paste); });
    });
}

}  // namespace

void paste_text(App& app, std::string text, Done done) {
    auto paste = std::make_shared<Paste>(Paste{app, std::move(text), std::move(done), nullptr, {}});
    waiting().push_back(paste);
    if (waiting().size() == 1) start(paste);
}

std::filesystem::path held_keys_file() { return paths::app_data_dir() / "dictation" / "paste-held-keys"; }

void release_keys_left_held() {
    std::string content;
    try {
        content = atomic_file::read_contents(held_keys_file());
    } catch (const std::exception&) {
        return;
    }
    std::vector<std::string> lines;
    std::istringstream stream(content);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    if (lines.empty() || lines.front() != display_text() || lines.front().empty()) return;
    std::unique_ptr<keyboard::SyntheticKeyboard> keys;
    try {
        keys = keyboard::SyntheticKeyboard::create();
    } catch (const std::exception& e) {
        // The display cannot be reached now: the note stays for a start that can reach it.
        log::warn(TARGET, "could not release the keys the last paste left held: {}", e.what());
        return;
    }
    // Each key on its own: a name this keyboard does not know (a note written elsewhere, or
    // damaged) must not keep Control held, nor the note standing for every later start. A damaged
    // note may hold any number of such names, so the refusals are told once, by the first and a
    // count.
    std::size_t released = 0;
    std::size_t refused = 0;
    std::string first_refusal;
    for (std::size_t line = 1; line < lines.size(); ++line) {
        if (lines[line].empty()) continue;
        try {
            keys->key(lines[line], keyboard::KeyDirection::Release);
            ++released;
        } catch (const std::exception& e) {
            if (refused++ == 0) first_refusal = unicode::excerpt(e.what(), REFUSAL_BYTES);
        }
    }
    if (refused == 1)
        log::warn(TARGET, "could not release a key the last paste left held: {}", first_refusal);
    if (refused > 1)
        log::warn(TARGET, "could not release {} keys the last paste left held, the first: {}", refused,
                  first_refusal);
    if (released > 0) log::info(TARGET, "Released the keys the last paste left held");
    forget_held_keys();
}

}  // namespace pelko::dictation::paste
