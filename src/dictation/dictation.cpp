#include "dictation/dictation.hpp"

#include <fmt/format.h>

#include <cctype>

#include "util/log.hpp"
#include "util/unicode.hpp"

namespace pelko::dictation {
namespace {

constexpr std::string_view TARGET = "pelko_lib::dictation";
constexpr const char* CANCEL_SHORTCUT = "Escape";

std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0)
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) text.remove_suffix(1);
    return text;
}

// A hotkey text comes from the caller and may be any length, and the parser's reason quotes a
// piece of it again: a refusal names the text's start (with its length when cut) and the reason's.
constexpr std::size_t SHOWN_BYTES = 64;

std::string shown_hotkey(std::string_view text) {
    if (text.size() <= SHOWN_BYTES) return fmt::format("'{}'", text);
    return fmt::format("'{}\u2026' ({} bytes)", unicode::utf8_prefix(text, SHOWN_BYTES), text.size());
}

std::string shortened_reason(std::string_view reason) {
    constexpr std::size_t REASON_BYTES = 2 * SHOWN_BYTES;
    if (reason.size() <= REASON_BYTES) return std::string(reason);
    return std::string(unicode::utf8_prefix(reason, REASON_BYTES)) + "\u2026";
}

keyboard::Shortcut parse_or_refuse(const std::string& text) {
    try {
        return keyboard::parse(text);
    } catch (const Error& e) {
        throw Error(
            fmt::format("{} is not a valid shortcut: {}", shown_hotkey(text), shortened_reason(e.message())));
    }
}

void on_hotkey(App& app, const keyboard::Shortcut& registered, const keyboard::Shortcut& shortcut,
               keyboard::KeyState key) {
    if (!(shortcut == registered)) return;
    auto state = app.try_state<DictationState>();
    if (!state) return;
    state->coordinator.send_input(key == keyboard::KeyState::Pressed);
}

void on_cancel(App& app, const keyboard::Shortcut&, keyboard::KeyState key) {
    if (key != keyboard::KeyState::Pressed) return;
    if (auto state = app.try_state<DictationState>()) state->coordinator.cancel();
}

}  // namespace

keyboard::GlobalShortcuts& shortcuts(App& app) {
    if (auto held = app.try_state<keyboard::GlobalShortcuts>()) return *held;
    return *keyboard::headless_shortcuts();
}

void validate_hotkey(const std::string& text) {
    parse_or_refuse(text);
    if (text.find('+') != std::string::npos) return;
    std::string piece(trim_ascii(text));
    for (char& c : piece) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    bool function_key = piece.size() > 1 && piece[0] == 'F';
    for (std::size_t i = 1; function_key && i < piece.size(); ++i)
        function_key = std::isdigit(static_cast<unsigned char>(piece[i])) != 0;
    if (function_key) return;
    throw Error(
        fmt::format("{} would capture that key everywhere \u2014 combine it with a modifier "
                    "(\u2318/\u2303/\u2325/\u21e7); "
                    "function keys may be used alone",
                    shown_hotkey(text)));
}

void register_hotkey(App& app, const std::string& text) {
    keyboard::Shortcut shortcut = parse_or_refuse(text);
    keyboard::GlobalShortcuts& plugin = shortcuts(app);
    if (plugin.is_registered(shortcut)) return;
    try {
        plugin.on_shortcut(shortcut,
                           [&app, shortcut](const keyboard::Shortcut& event, keyboard::KeyState key) {
                               on_hotkey(app, shortcut, event, key);
                           });
    } catch (const std::exception& e) {
        throw Error(fmt::format("Could not register {} \u2014 it may already be in use by another app ({})",
                                shown_hotkey(text), e.what()));
    }
    log::info(TARGET, "Dictation hotkey registered: {}", text);
}

void unregister_hotkey(App& app, const std::string& text) {
    try {
        shortcuts(app).unregister(keyboard::parse(text));
    } catch (const std::exception&) {
        // Nothing to release, or the system would not: either way the caller goes on.
    }
}

void register_cancel_shortcut(App& app) {
    keyboard::Shortcut shortcut;
    try {
        shortcut = keyboard::parse(CANCEL_SHORTCUT);
    } catch (const std::exception& e) {
        log::error(TARGET, "Failed to parse dictation cancel shortcut: {}", e.what());
        return;
    }
    keyboard::GlobalShortcuts& plugin = shortcuts(app);
    if (plugin.is_registered(shortcut)) return;
    try {
        plugin.on_shortcut(shortcut, [&app](const keyboard::Shortcut& event, keyboard::KeyState key) {
            on_cancel(app, event, key);
        });
    } catch (const std::exception& e) {
        log::error(TARGET, "Couldn't register dictation cancel shortcut (Esc): {}", e.what());
    }
}

void unregister_cancel_shortcut(App& app) { unregister_hotkey(app, CANCEL_SHORTCUT); }

}  // namespace pelko::dictation
