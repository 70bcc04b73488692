#include "dictation/engine.hpp"

#include <fmt/format.h>
#include <ggml-backend.h>
#include <whisper.h>

#include <algorithm>
#include <cctype>

#include "cloud/cloud.hpp"
#include "dictation/history.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace pelko::dictation::engine {
namespace {

constexpr std::string_view TARGET = "pelko_lib::dictation::engine";
constexpr std::string_view PACKAGE = "whisper.cpp";

// The first error line whisper.cpp logged on this thread since the last clear: the package reports
// a failed load or run only by a null or a number and says why in its log, the cause first and
// then lines such as "failed to load model" that only repeat that it failed.
thread_local std::string first_package_error;

std::string trimmed(const char* text) {
    std::string_view view = text == nullptr ? std::string_view() : std::string_view(text);
    while (!view.empty() && std::isspace(static_cast<unsigned char>(view.back())) != 0) view.remove_suffix(1);
    return std::string(view);
}

void route_package_log(ggml_log_level level, const char* text, void*) {
    std::string line = trimmed(text);
    if (line.empty()) return;
    switch (level) {
        case GGML_LOG_LEVEL_ERROR:
            if (first_package_error.empty()) first_package_error = line;
            log::warn(TARGET, "{}", line);
            break;
        case GGML_LOG_LEVEL_WARN:
            log::warn(TARGET, "{}", line);
            break;
        case GGML_LOG_LEVEL_INFO:
            log::debug(TARGET, "{}", line);
            break;
        default:
            break;
    }
}

// The package's reason for the failure that just happened on this thread.
std::string package_error(std::string_view fallback) {
    std::string reason = first_package_error.empty() ? std::string(fallback) : first_package_error;
    first_package_error.clear();
    return reason;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

struct LocalWhisper::Session {
    whisper_context* context = nullptr;
    whisper_state* state = nullptr;

    ~Session() {
        // The session ends before the model it runs on.
        if (state != nullptr) whisper_free_state(state);
        if (context != nullptr) whisper_free(context);
    }
};

LocalWhisper::LocalWhisper() = default;
LocalWhisper::~LocalWhisper() = default;

bool LocalWhisper::is_loaded() const { return session_ != nullptr; }

void LocalWhisper::unload() {
    session_.reset();
    loaded_path_.reset();
}

void LocalWhisper::load(const std::filesystem::path& path) {
    if (session_ && loaded_path_ && same_path(*loaded_path_, path)) return;
    // The old model is freed before the new one is read, so two are never in memory at once.
    unload();

    // whisper.cpp takes files that it cannot run or has not read whole; they are refused first.
    if (std::optional<std::string> fault = model_file_fault(path))
        throw Error(fmt::format("Failed to load whisper model {}: {}", path.string(), *fault));
    first_package_error.clear();
    auto session = std::make_unique<Session>();
    session->context =
        whisper_init_from_file_with_params_no_state(path.c_str(), whisper_context_default_params());
    if (session->context == nullptr)
        throw Error(fmt::format("Failed to load whisper model {}: {}", path.string(),
                                package_error("the file is not a whisper.cpp model")));
    const std::string backend =
        ggml_backend_dev_count() > 0 ? ggml_backend_dev_name(ggml_backend_dev_get(0)) : std::string("CPU");
    session->state = whisper_init_state(session->context);
    if (session->state == nullptr)
        throw Error(fmt::format("Failed to create session for whisper model {}: {}", path.string(),
                                package_error("no session could be made")));
    const bool detects_language = whisper_is_multilingual(session->context) != 0;
    log::info(TARGET, "Loaded whisper model '{}' (bound backend '{}', supports_language_detect={})",
              path.string(), backend, detects_language);
    session_ = std::move(session);
    loaded_path_ = path;
}

std::vector<std::string> LocalWhisper::languages() const {
    std::vector<std::string> codes;
    if (!session_) return codes;
    if (whisper_is_multilingual(session_->context) == 0) return {"en"};
    for (int id = 0; id <= whisper_lang_max_id(); ++id) codes.emplace_back(whisper_lang_str(id));
    return codes;
}

std::optional<std::string> LocalWhisper::language_hint(const std::optional<std::string>& language) const {
    if (!language || *language == "auto") return std::nullopt;
    const std::vector<std::string> codes = languages();
    if (std::find(codes.begin(), codes.end(), *language) == codes.end()) return std::nullopt;
    return language;
}

std::string LocalWhisper::transcribe(std::span<const float> samples,
                                     const std::optional<std::string>& language) {
    if (!session_) throw Error("No STT model loaded");
    const std::optional<std::string> hint = language_hint(language);
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    // Without a language a multilingual model detects it; an English-only one knows no other.
    const bool multilingual = whisper_is_multilingual(session_->context) != 0;
    params.language = hint ? hint->c_str() : (multilingual ? "auto" : "en");
    params.translate = false;
    // Every model supports token timestamps, the finest granularity.
    params.token_timestamps = true;
    log::debug(TARGET, "Transcribing (task transcribe, language {})", hint ? *hint : std::string("none"));

    first_package_error.clear();
    const int status = whisper_full_with_state(session_->context, session_->state, params, samples.data(),
                                               static_cast<int>(samples.size()));
    if (status != 0)
        throw Error(fmt::format("{} transcription failed: {}", PACKAGE,
                                package_error(fmt::format("the run ended with code {}", status))));
    std::string text;
    const int segments = whisper_full_n_segments_from_state(session_->state);
    for (int i = 0; i < segments; ++i) text += whisper_full_get_segment_text_from_state(session_->state, i);
    return text;
}

std::string cloud_transcribe_path(const std::optional<std::string>& language) {
    const auto allowed = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-'; };
    if (!language || language->empty() || *language == "auto" ||
        !std::all_of(language->begin(), language->end(), allowed))
        return "/dictation/transcribe";
    return "/dictation/transcribe?language=" + *language;
}

std::string CloudStt::transcribe(std::span<const float> samples, const std::optional<std::string>& language) {
    const std::string wav = history::wav_16k_mono_bytes(samples);
    std::string text;
    try {
        text =
            cloud::call_binary<CloudTranscription>("POST", cloud_transcribe_path(language), "audio/wav", wav)
                .text;
    } catch (const std::exception& e) {
        throw Error(fmt::format("Tavlin Cloud transcription failed: {}", e.what()));
    }
    // The answer is outside text bound for the history, the clipboard and a meeting's note: a NUL
    // would cut it short or fail the write, and a right-to-left override would make it read as
    // other words than it holds.
    return unicode::shown_text(text, unicode::LineBreaks::Kept);
}

std::shared_ptr<EngineSlot> make_slot(std::unique_ptr<SttEngine> engine) {
    auto slot = std::make_shared<EngineSlot>();
    slot->engine = std::move(engine);
    return slot;
}

std::string describe_devices() {
    std::string devices;
    const std::size_t count = ggml_backend_dev_count();
    for (std::size_t i = 0; i < count; ++i) {
        ggml_backend_dev_t device = ggml_backend_dev_get(i);
        if (!devices.empty()) devices += ", ";
        devices += fmt::format("{} ({})", ggml_backend_dev_name(device),
                               ggml_backend_reg_name(ggml_backend_dev_backend_reg(device)));
    }
    return fmt::format("{} devices [{}]", count, devices);
}

void route_transcribe_log() { whisper_log_set(route_package_log, nullptr); }

void init_transcribe_backend() {
    route_transcribe_log();
    // This build links its back ends in; the registry lists them on first use.
    if (ggml_backend_reg_count() == 0) {
        log::warn(TARGET, "Speech engine back ends failed to initialise: {}",
                  "no compute back end is built in");
        return;
    }
    if (log::enabled(log::Level::Info, TARGET))
        log::info(TARGET, "Speech engine devices: {}", describe_devices());
}

}  // namespace pelko::dictation::engine
