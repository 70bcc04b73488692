#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/record.hpp"

// The speech-to-text engines: one interface, a Whisper model run on this machine through
// whisper.cpp and the cloud service's transcription endpoint, and the slot that holds the one
// engine dictation shares.
namespace pelko::dictation::engine {

// The answer of "/dictation/transcribe": the transcript in "text"; other keys ignored.
struct CloudTranscription {
    std::string text;

    static constexpr std::string_view NAME = "CloudTranscription";
    static constexpr auto FIELDS = std::tuple{record::field("text", &CloudTranscription::text)};

    // "missing field `text`" without it; anything but an object fails with
    // "invalid type: …, expected struct CloudTranscription".
    static CloudTranscription from_json(const nlohmann::json& value) {
        return record::read<CloudTranscription>(value);
    }
};

// Every call is made while the engine's slot is locked, so an engine is never used by two
// threads at once. Failures throw Error with the message the caller shows.
class SttEngine {
public:
    virtual ~SttEngine() = default;
    // Makes the model file at `path` ready.
    virtual void load(const std::filesystem::path& path) = 0;
    // Releases the loaded model, if any.
    virtual void unload() = 0;
    // `samples`: one channel at 16 kHz; `language`: a code such as "en", "auto" or none.
    virtual std::string transcribe(std::span<const float> samples,
                                   const std::optional<std::string>& language) = 0;
    virtual bool requires_local_model() const = 0;
    virtual bool is_loaded() const = 0;
};

// Why the speech engine cannot run the model file at `path`, or none when it can. The header,
// the mel filters, the vocabulary and the tensor table are read, never the weights: every
// hyperparameter must lie where the engine runs, each tensor must be one the header names, of the
// shape it gives and in the type the engine computes it with, none twice and none missing, and the
// file must hold every byte its tensors take. whisper.cpp's own loader takes files that its compute
// then aborts the process on (a model in 32-bit floats, heads that do not divide the width, a
// vocabulary short of its special tokens) or that it runs on weights it never read (a file cut
// inside its last tensor), and a file it refuses after reading the header leaves every weight it
// allocated for it allocated.
std::optional<std::string> model_file_fault(const std::filesystem::path& path);

// A Whisper model in whisper.cpp's file format, read once and kept until unloaded or replaced.
class LocalWhisper final : public SttEngine {
public:
    LocalWhisper();
    ~LocalWhisper() override;

    // A second load of the loaded path reads nothing; any other path frees the model first.
    // Throws "Failed to load whisper model {}: {}" or "Failed to create session for whisper model {}: {}".
    void load(const std::filesystem::path& path) override;
    void unload() override;
    // "No STT model loaded" without a model; "whisper.cpp transcription failed: {}" when the run fails.
    std::string transcribe(std::span<const float> samples,
                           const std::optional<std::string>& language) override;
    bool requires_local_model() const override { return true; }
    bool is_loaded() const override;

    // The language codes the loaded model knows (none while unloaded).
    std::vector<std::string> languages() const;
    // The language the next run passes for `language`, by the model's list.
    std::optional<std::string> language_hint(const std::optional<std::string>& language) const;

private:
    struct Session;
    std::optional<std::filesystem::path> loaded_path_;
    std::unique_ptr<Session> session_;
};

// The cloud service's transcription: the samples as a 16 kHz WAV posted to
// "/dictation/transcribe". Blocks the calling thread until the answer is in.
class CloudStt final : public SttEngine {
public:
    void load(const std::filesystem::path&) override {}
    void unload() override {}
    // "Tavlin Cloud transcription failed: {}" with the cloud client's message.
    std::string transcribe(std::span<const float> samples,
                           const std::optional<std::string>& language) override;
    bool requires_local_model() const override { return false; }
    bool is_loaded() const override { return false; }
};

// The request path of a cloud transcription: the language as a parameter only when it is made
// of ASCII letters, digits and "-" and is not "auto".
std::string cloud_transcribe_path(const std::optional<std::string>& language);

// The shared engine: one mutex serialises loads, transcriptions, the idle unload and swaps.
struct EngineSlot {
    std::mutex mutex;
    std::unique_ptr<SttEngine> engine;
};

std::shared_ptr<EngineSlot> make_slot(std::unique_ptr<SttEngine> engine);

// Routes whisper.cpp's log into the program's, before anything of it can log.
void route_transcribe_log();

// Starts the compute back ends and logs their devices; a failure is only logged. A model's load
// starts them itself when this has not run yet.
void init_transcribe_backend();

// "{count} devices [name (kind), …]" of the back ends in this build.
std::string describe_devices();

}  // namespace pelko::dictation::engine
