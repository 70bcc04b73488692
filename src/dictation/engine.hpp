#pragma once

#include <sys/types.h>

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
// The same of the file open on `fd`, read from its start by offset; the descriptor's position
// is left as it was.
std::optional<std::string> model_file_fault(int fd);

// A Whisper model in whisper.cpp's file format, run by the speech engine's own process
// (tavlin-speech beside this program) while it is loaded. whisper.cpp reads a file that came from
// outside and aborts its process on many it does not expect: an abort, a crash, a hang past its
// time limit or memory past its cap ends that process only, and the call throws an Error that
// names the model's file and what happened, such as "the speech engine stopped while loading
// ggml-x.bin: aborted"; the next load or transcription starts a fresh process. A model that made
// its load fail in any way is kept as refused (model::refuse) and refused again at once, with the
// same text, until its file changes.
class LocalWhisper final : public SttEngine {
public:
    LocalWhisper();
    ~LocalWhisper() override;

    // A second load of the loaded path reads nothing; any other path ends the old process first.
    // The file is opened once: the descriptor this process checks is the one the engine's process
    // checks and loads, so a file renamed over the path meanwhile is never read. Throws "Failed to
    // load whisper model {}: {}" or "Failed to create session for whisper model {}: {}" with the
    // check's or whisper.cpp's reason, or "the speech engine stopped while loading {file}: {what}".
    void load(const std::filesystem::path& path) override;
    void unload() override;
    // "No STT model loaded" without a model; "whisper.cpp transcription failed: {}" when the run
    // fails; "the speech engine stopped while transcribing with {file}: {what}" when its process
    // ended or did not answer in time (the model stays loaded in none: the next call loads it
    // again). The text is made fit to show and store (unicode::shown_text, line breaks kept).
    std::string transcribe(std::span<const float> samples,
                           const std::optional<std::string>& language) override;
    bool requires_local_model() const override { return true; }
    bool is_loaded() const override;

    // The language codes the loaded model knows (none while unloaded).
    std::vector<std::string> languages() const;
    // The language the next run passes for `language`, by the model's list.
    std::optional<std::string> language_hint(const std::optional<std::string>& language) const;
    // The engine's process while a model is loaded, so its processor time can be counted.
    std::optional<pid_t> engine_process() const;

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
    // "Tavlin Cloud transcription failed: {}" with the cloud client's message. The text is made fit
    // to show and store (unicode::shown_text, line breaks kept), as the local engine's is.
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

// Routes whisper.cpp's log into the program's, before anything of it can log: the model file's
// check reads its tables in this process.
void route_transcribe_log();

// The compute back ends run in the engine's process, which logs its devices at each load; here
// this only routes the log.
void init_transcribe_backend();

// "{count} devices [name (kind), …]" of the back ends in this build.
std::string describe_devices();

}  // namespace pelko::dictation::engine
