#include "dictation/engine.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <thread>

#include "core/app.hpp"
#include "dictation/action.hpp"
#include "dictation/commands.hpp"
#include "dictation/dictation.hpp"
#include "dictation/model.hpp"
#include "dictation/model_refusals.hpp"
#include "dictation/recording_action.hpp"
#include "dictation/speech_frames.hpp"
#include "platform/process.hpp"
#include "support/env.hpp"
#include "support/fake_cloud.hpp"
#include "support/files.hpp"
#include "support/tiny_whisper.hpp"

namespace pelko::dictation {
namespace {

namespace fs = std::filesystem;
using engine::CloudStt;
using engine::LocalWhisper;

std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// A temporary home with the configuration gate open and a fake cloud, where each test writes
// its generated models.
class SpeechEngines : public ::testing::Test {
protected:
    static void SetUpTestSuite() { engine::init_transcribe_backend(); }

    void SetUp() override {
        fs::create_directories(work());
        model::clear_engine_use();
    }
    fs::path work() const { return world.home() / "work"; }
    fs::path tiny(const std::string& name, bool multilingual = true) {
        fs::path path = work() / name;
        test::write_tiny_whisper(path, {.multilingual = multilingual});
        return path;
    }

    test::CloudWorld world;
    test::ScopedSpeechEngine speech_engine;
};

TEST_F(SpeechEngines, LoadsTheGeneratedModelOnceAndRefusesFilesOfOtherFormats) {
    const fs::path good = tiny("tiny.gguf");
    LocalWhisper whisper;
    EXPECT_FALSE(whisper.is_loaded());
    whisper.load(good);
    EXPECT_TRUE(whisper.is_loaded());
    // A second load of the same path reads nothing: the file is gone and it still succeeds.
    fs::remove(good);
    whisper.load(good);
    EXPECT_TRUE(whisper.is_loaded());

    const fs::path source = tiny("source.gguf");
    struct Bad {
        std::string name;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Bad> bad = {
        {"truncated.gguf",
         [&](const fs::path& p) {
             fs::copy_file(source, p);
             fs::resize_file(p, fs::file_size(source) / 2);
         }},
        {"header.gguf",
         [](const fs::path& p) { std::ofstream(p, std::ios::binary) << "GGUF\x03\0\0\0rest"; }},
        {"empty.gguf", [](const fs::path& p) { std::ofstream(p, std::ios::binary).flush(); }},
        // A pipe no one writes to: the open must not wait for a writer.
        {"pipe.gguf", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    };
    for (const Bad& c : bad) {
        const fs::path path = work() / c.name;
        c.make(path);
        whisper.load(source);
        ASSERT_TRUE(whisper.is_loaded());
        const std::string error = error_of([&] { whisper.load(path); });
        EXPECT_TRUE(error.starts_with("Failed to load whisper model " + path.string() + ": ")) << error;
        EXPECT_GT(error.size(), ("Failed to load whisper model " + path.string() + ": ").size()) << error;
        EXPECT_FALSE(whisper.is_loaded()) << c.name;
    }
}

TEST_F(SpeechEngines, AModelTheEngineCannotRunIsRefusedAtLoadWithItsCauseAndTheEngineGoesOn) {
    const fs::path source = tiny("source.gguf");
    const std::string bytes = test::read_file(source);
    const auto write = [](const fs::path& path, const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
    };
    // The last tensor: its header (dimensions, name length, type, one extent), its name, 64 floats.
    const std::string last = "decoder.blocks.0.cross_attn.out.bias";
    const std::size_t last_tensor = 16 + last.size() + 64 * 4;
    struct Bad {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::string cause;
    };
    const std::vector<Bad> bad = {
        // whisper.cpp loads it, then its convolution aborts the process at the first run.
        {"f32.gguf", [](const fs::path& p) { test::write_tiny_whisper(p, {.half_floats = false}); },
         "the model holds its weights in 32-bit floats (file type 0), which the speech engine cannot "
         "compute with; use a model in 16-bit floats or a quantized one"},
        // whisper.cpp loads it and runs on the bytes it never read.
        {"cut.gguf", [&](const fs::path& p) { write(p, bytes.substr(0, bytes.size() - 10)); },
         "the file ends inside tensor '" + last + "' (246 of its 256 bytes are there)"},
        // Faults whisper.cpp would find only after allocating every weight, which it then keeps.
        {"short.gguf", [&](const fs::path& p) { write(p, bytes.substr(0, bytes.size() - last_tensor)); },
         "tensor '" + last + "' is missing from the file (49 of the model's 50 tensors are there)"},
        {"renamed.gguf",
         [&](const fs::path& p) {
             std::string renamed = bytes;
             renamed.replace(renamed.find("encoder.ln_post.bias"), 20, "encoder.ln_post.bia_");
             write(p, renamed);
         },
         "tensor 'encoder.ln_post.bia_' is not one of the model its header describes"},
        {"twice.gguf",
         [&](const fs::path& p) {
             std::string twice = bytes;
             const std::string query = "encoder.blocks.0.attn.query.bias";
             twice.replace(twice.find(query), query.size(), "encoder.blocks.0.attn.value.bias");
             write(p, twice);
         },
         "tensor 'encoder.blocks.0.attn.value.bias' is in the file twice"},
    };
    LocalWhisper whisper;
    const std::vector<float> silence(16000, 0.0f);
    for (const Bad& c : bad) {
        const fs::path path = work() / c.name;
        c.make(path);
        whisper.load(source);
        EXPECT_EQ(error_of([&] { whisper.load(path); }),
                  "Failed to load whisper model " + path.string() + ": " + c.cause);
        EXPECT_FALSE(whisper.is_loaded()) << c.name;
    }

    // The model chosen for dictation is refused at every dictation, and the engine still runs
    // another model afterwards.
    auto slot = engine::make_slot(std::make_unique<LocalWhisper>());
    fs::create_directories(models_dir());
    const fs::path chosen = models_dir() / "f32.gguf";
    test::write_tiny_whisper(chosen, {.half_floats = false});
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(error_of([&] { action::transcribe_blocking(*slot, silence, "en"); }),
                  "Failed to load whisper model " + chosen.string() + ": " + bad[0].cause);
    whisper.load(source);
    EXPECT_EQ(whisper.transcribe(silence, "en"), test::TinyWhisper::WORD);
}

// The header's hyperparameters by their place in the file, after the magic number.
struct HeaderField {
    std::string name;
    std::size_t offset;
};
const std::vector<HeaderField> HEADER_FIELDS = {
    {"vocabulary", 4},    {"audio context", 8}, {"audio width", 12}, {"audio heads", 16},
    {"audio layers", 20}, {"text context", 24}, {"text width", 28},  {"text heads", 32},
    {"text layers", 36},  {"mel bands", 40},
};

std::size_t field_offset(const std::string& name) {
    for (const HeaderField& field : HEADER_FIELDS)
        if (field.name == name) return field.offset;
    throw std::logic_error("no header field " + name);
}

// The model's bytes with one hyperparameter replaced (the file is little-endian, as this host).
std::string with_field(std::string bytes, const std::string& field, std::int32_t value) {
    std::memcpy(bytes.data() + field_offset(field), &value, sizeof value);
    return bytes;
}

void write_bytes(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

TEST_F(SpeechEngines, EveryHostileHeaderValueIsRefusedByItsCauseBeforeTheEngineReadsIt) {
    const fs::path source = tiny("source.gguf");
    const std::string bytes = test::read_file(source);
    const std::vector<float> silence(16000, 0.0f);
    LocalWhisper whisper;
    whisper.load(source);
    const auto refusal = [&](const std::string& name, const std::string& content) {
        const fs::path path = work() / name;
        write_bytes(path, content);
        const std::string error = error_of([&] { whisper.load(path); });
        EXPECT_FALSE(whisper.is_loaded()) << name;
        const std::string prefix = "Failed to load whisper model " + path.string() + ": ";
        EXPECT_TRUE(error.starts_with(prefix)) << error;
        return error.starts_with(prefix) ? error.substr(prefix.size()) : error;
    };

    // Each hostile value in each field: whisper.cpp aborted the process on several (heads that do
    // not divide the width, a vocabulary short of its special tokens, no heads at all).
    const std::int32_t hostile[] = {0,
                                    -1,
                                    3,
                                    100,
                                    1000,
                                    100000,
                                    std::numeric_limits<std::int32_t>::max(),
                                    std::numeric_limits<std::int32_t>::min()};
    for (const HeaderField& field : HEADER_FIELDS)
        for (std::int32_t value : hostile)
            EXPECT_FALSE(refusal("hostile.gguf", with_field(bytes, field.name, value)).empty())
                << field.name << " " << value;

    const std::string max = std::to_string(std::numeric_limits<std::int32_t>::max());
    const std::vector<std::tuple<std::string, std::int32_t, std::string>> causes = {
        {"audio heads", 3, "the header gives 3 audio heads for a width of 64, which they must divide"},
        {"audio heads", 0, "the header gives 0 audio heads for a width of 64, which they must divide"},
        {"text heads", 3, "the header gives 3 text heads for a width of 64, which they must divide"},
        {"text heads", -1, "the header gives -1 text heads for a width of 64, which they must divide"},
        {"vocabulary", 100,
         "the header gives a vocabulary of 100 tokens, where a Whisper model has 51864 (English) or 51865 to "
         "51866"},
        {"vocabulary", 51867,
         "the header gives a vocabulary of 51867 tokens, where a Whisper model has 51864 (English) or 51865 "
         "to 51866"},
        {"vocabulary", 51866,
         "tensor 'decoder.token_embedding.weight' has the shape [64, 51865] where the header makes it [64, "
         "51866]"},
        {"audio layers", 0, "the header gives 0 audio layers"},
        {"text layers", 0, "the header gives 0 text layers"},
        {"text layers", 3,
         "tensor 'decoder.blocks.1.mlp_ln.weight' is missing from the file (50 of the model's 98 tensors are "
         "there)"},
        {"audio layers", std::numeric_limits<std::int32_t>::max(),
         "tensor 'encoder.blocks.1.mlp_ln.weight' is missing from the file (50 of the model's 32212254740 "
         "tensors are there)"},
        {"audio context", std::numeric_limits<std::int32_t>::max(),
         "the header gives an audio context of " + max + ", where the speech engine takes 1 to 1500"},
        {"audio context", 1000,
         "tensor 'encoder.positional_embedding' has the shape [64, 1500] where the header makes it [64, "
         "1000]"},
        {"text context", 4, "the header gives a text context of 4, where the speech engine takes 10 to 448"},
        {"text context", 100000,
         "the header gives a text context of 100000, where the speech engine takes 10 to 448"},
        {"audio width", 0, "the header gives an audio width of 0"},
        {"audio width", 128,
         "the header gives a text width of 64 for an audio width of 128, which it must equal"},
        {"text width", 3, "the header gives a text width of 3 for an audio width of 64, which it must equal"},
        {"mel bands", 128,
         "the file's mel filters are 80 bands of 201 bins, where the header asks for 128 of 201"},
        {"mel bands", 1000, "the header gives 1000 mel bands, where the speech engine takes 1 to 128"},
    };
    for (const auto& [field, value, cause] : causes)
        EXPECT_EQ(refusal("cause.gguf", with_field(bytes, field, value)), cause) << field << " " << value;

    // A header cut anywhere.
    for (std::size_t size = 0; size < 48; ++size)
        EXPECT_EQ(refusal("cut.gguf", bytes.substr(0, size)),
                  size < 4
                      ? "the file is not a whisper.cpp model (it does not begin with the ggml magic number)"
                      : "the file ends inside its header")
            << size;

    // Heads that divide the width are a model the engine runs.
    for (const std::string field : {"audio heads", "text heads"})
        for (std::int32_t heads : {2, 4, 64}) {
            const fs::path path = work() / "heads.gguf";
            write_bytes(path, with_field(bytes, field, heads));
            whisper.load(path);
            EXPECT_EQ(whisper.transcribe(silence, "en"), test::TinyWhisper::WORD) << field << " " << heads;
            whisper.unload();
        }

    // The model chosen for dictation is refused at every dictation of every start (a slot of its
    // own each time), and the program goes on.
    fs::create_directories(models_dir());
    const fs::path chosen = models_dir() / "chosen.gguf";
    write_bytes(chosen, with_field(bytes, "audio heads", 3));
    for (int start = 0; start < 2; ++start) {
        auto slot = engine::make_slot(std::make_unique<LocalWhisper>());
        EXPECT_EQ(error_of([&] { action::transcribe_blocking(*slot, silence, "en"); }),
                  "Failed to load whisper model " + chosen.string() +
                      ": the header gives 3 audio heads for a width of 64, which they must divide");
        EXPECT_FALSE(slot->engine->is_loaded());
    }
    whisper.load(source);
    EXPECT_EQ(whisper.transcribe(silence, "en"), test::TinyWhisper::WORD);
}

// The model's bytes with a text context of `context`, its decoder's positional embedding (zeros,
// in 32-bit floats, 64 wide) sized to match.
std::string with_text_context(std::string bytes, std::int32_t context) {
    const std::string name = "decoder.positional_embedding";
    const std::size_t at = bytes.find(name);
    std::int32_t rows = 0;
    std::memcpy(&rows, bytes.data() + at - 4, sizeof rows);
    bytes.replace(at + name.size(), static_cast<std::size_t>(rows) * 64 * 4,
                  std::string(static_cast<std::size_t>(context) * 64 * 4, '\0'));
    std::memcpy(bytes.data() + at - 4, &context, sizeof context);
    return with_field(std::move(bytes), "text context", context);
}

// whisper.cpp samples at most half the text context less four tokens for a segment: with 8 or 9
// none, and every dictation came out empty.
TEST_F(SpeechEngines, ATextContextTooSmallForAWordIsRefusedAndTheSmallestTakenGivesItsText) {
    const std::string bytes = test::read_file(tiny("source.gguf"));
    const std::vector<float> silence(16000, 0.0f);
    LocalWhisper whisper;
    const fs::path path = work() / "context.gguf";
    for (std::int32_t context : {8, 9}) {
        write_bytes(path, with_text_context(bytes, context));
        EXPECT_EQ(error_of([&] { whisper.load(path); }),
                  "Failed to load whisper model " + path.string() + ": the header gives a text context of " +
                      std::to_string(context) + ", where the speech engine takes 10 to 448");
    }
    for (std::int32_t context : {10, 11}) {
        write_bytes(path, with_text_context(bytes, context));
        whisper.load(path);
        EXPECT_EQ(whisper.transcribe(silence, "en"), test::TinyWhisper::WORD) << context;
        whisper.unload();
    }
}

// The model whose header and tensors agree on 64 text layers: the file check takes it, and
// whisper.cpp aborts its process in a ggml assertion when it loads it.
void write_aborting_model(const fs::path& path) { test::write_tiny_whisper(path, {.text_layers = 64}); }

// The value of one "Name:\tvalue" line of /proc/<pid>/status.
std::string status_field(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(name + ":")) {
            const std::size_t value = line.find_first_not_of(" \t", name.size() + 1);
            return value == std::string::npos ? "" : line.substr(value);
        }
    return "";
}

TEST_F(SpeechEngines, AModelThatAbortsTheEngineEndsItsProcessOnlyAndIsRefusedUntilItChanges) {
    const fs::path good = tiny("good.gguf");
    const fs::path bad = work() / "ggml-layers.bin";
    write_aborting_model(bad);
    EXPECT_EQ(engine::model_file_fault(bad), std::nullopt) << "the check takes it";
    LocalWhisper whisper;
    whisper.load(good);
    const std::string error = error_of([&] { whisper.load(bad); });
    EXPECT_THAT(error,
                testing::StartsWith("the speech engine stopped while loading ggml-layers.bin: aborted: "));
    EXPECT_THAT(error, testing::HasSubstr("GGML_ASSERT"));
    EXPECT_FALSE(whisper.is_loaded());
    EXPECT_EQ(whisper.engine_process(), std::nullopt);
    EXPECT_EQ(model::refusal_of(bad), error);
    // Refused at once, by the same text, until the file changes.
    EXPECT_EQ(error_of([&] { whisper.load(bad); }), error);

    // The same engine runs a good model next, and the refusal goes with the file's change.
    whisper.load(good);
    EXPECT_EQ(whisper.transcribe(std::vector<float>(16000, 0.0f), "en"), test::TinyWhisper::WORD);
    fs::remove(bad);
    fs::copy_file(good, bad);
    EXPECT_EQ(model::refusal_of(bad), std::nullopt);
    whisper.load(bad);
    EXPECT_EQ(whisper.transcribe(std::vector<float>(16000, 0.0f), "en"), test::TinyWhisper::WORD);
}

TEST_F(SpeechEngines, AnEngineThatDiesOrHangsFailsItsTranscriptionByNameAndTheNextStartsAfresh) {
    fs::create_directories(models_dir());
    test::write_tiny_whisper(models_dir() / "ggml-tiny.gguf");
    auto slot = engine::make_slot(std::make_unique<LocalWhisper>());
    auto& whisper = dynamic_cast<LocalWhisper&>(*slot->engine);
    const std::vector<float> speech(16000 * 3, 0.0f);
    struct Case {
        int signal_number;
        std::string what;
    };
    for (const Case& c : std::vector<Case>{{SIGKILL, "was killed"},
                                           {SIGSEGV, "crashed (segmentation fault)"},
                                           {SIGABRT, "aborted"},
                                           {SIGSTOP, "did not answer within 1500 ms"}}) {
        ASSERT_EQ(action::transcribe_blocking(*slot, speech, "en"), test::TinyWhisper::WORD);
        const std::optional<pid_t> pid = whisper.engine_process();
        ASSERT_TRUE(pid);
        // The process is held still while the request reaches it, and the signal comes during
        // that transcription: a stopped process takes it once it goes on, before it runs again.
        // The signal waits for the request to be in the process's input, seen through a reader of
        // its own: sent after a fixed pause, it could come before a slowed transcription had
        // begun, which would find the process ended while idle and start another.
        ASSERT_EQ(::kill(*pid, SIGSTOP), 0);
        const int input = ::open(("/proc/" + std::to_string(*pid) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(input, 0) << std::strerror(errno);
        std::thread signaller([&] {
            int queued = 0;
            while (c.signal_number != SIGSTOP && ::ioctl(input, FIONREAD, &queued) == 0 && queued == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // Closed first: a reader left on the pipe would keep the write from failing once the
            // process has gone.
            ::close(input);
            if (c.signal_number == SIGSTOP) return;
            ::kill(*pid, c.signal_number);
            ::kill(*pid, SIGCONT);
        });
        // The short limit holds only the transcription that is meant to hang: the others, on a
        // machine busy enough, can take longer than it to answer.
        std::optional<test::ScopedEnv> run_limit;
        if (c.signal_number == SIGSTOP) run_limit.emplace("PELKO_SPEECH_RUN_LIMIT_MS", "1500");
        EXPECT_EQ(error_of([&] { whisper.transcribe(speech, "en"); }),
                  "the speech engine stopped while transcribing with ggml-tiny.gguf: " + c.what);
        run_limit.reset();
        signaller.join();
        EXPECT_FALSE(whisper.is_loaded());
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*pid))) << "ended and reaped";
        // Not the model's fault: it is not refused.
        EXPECT_EQ(model::refusal_of(models_dir() / "ggml-tiny.gguf"), std::nullopt);
    }
    EXPECT_EQ(action::transcribe_blocking(*slot, speech, "en"), test::TinyWhisper::WORD);

    // A process that ended while it waited cost no dictation of its own: the next transcription
    // starts a fresh one, which checks and loads the model again.
    const pid_t idle = whisper.engine_process().value();
    ASSERT_EQ(::kill(idle, SIGKILL), 0);
    ASSERT_TRUE(test::eventually(
        [&] {
            std::ifstream stat("/proc/" + std::to_string(idle) + "/stat");
            std::string pid, name, state;
            stat >> pid >> name >> state;
            return !stat || state == "Z";
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(whisper.transcribe(speech, "en"), test::TinyWhisper::WORD);
    EXPECT_NE(whisper.engine_process(), idle);
}

// Memory past the engine's cap ends its load, which names the cap.
TEST_F(SpeechEngines, AnEngineOverItsMemoryCapFailsTheLoadNamingTheCap) {
    test::ScopedEnv cap("PELKO_SPEECH_MEMORY_LIMIT_MB", "48");
    const fs::path model = tiny("tiny.gguf");
    LocalWhisper whisper;
    const std::string error = error_of([&] { whisper.load(model); });
    EXPECT_THAT(error, testing::AnyOf(
                           testing::StartsWith("the speech engine stopped while loading tiny.gguf: ran out "
                                               "of memory (limit 48 MB)"),
                           testing::StartsWith("Failed to")))
        << error;
    EXPECT_FALSE(whisper.is_loaded());
}

// The file is opened once: a file renamed over the model's path after the program checked it and
// before the engine's process reads it is never what the engine loads.
TEST_F(SpeechEngines, AFileRenamedOverTheModelBeforeTheEngineReadsItIsNotTheOneLoaded) {
    const fs::path model = tiny("model.gguf");
    const fs::path bad = work() / "bad.gguf";
    write_aborting_model(bad);
    // The engine's program, started in place of the real one, first renames the bad file over
    // the checked one and then becomes the real engine with the descriptors it was given.
    const fs::path wrapper = work() / "swap-then-engine.sh";
    test::write_file(wrapper, "#!/bin/sh\nmv '" + bad.string() + "' '" + model.string() +
                                  "' || exit 9\nexec '" + std::string(PELKO_SPEECH_BINARY) + "' \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    {
        test::ScopedEnv swapped("PELKO_SPEECH_ENGINE", wrapper.c_str());
        LocalWhisper whisper;
        whisper.load(model);
        EXPECT_FALSE(fs::exists(bad)) << "the swap ran";
        EXPECT_EQ(whisper.transcribe(std::vector<float>(16000, 0.0f), "en"), test::TinyWhisper::WORD);
    }
    // What the path now names is the file that aborts the engine.
    LocalWhisper fresh;
    EXPECT_THAT(error_of([&] { fresh.load(model); }), testing::HasSubstr(": aborted"));
}

// The engine's process has its own group, no network, a memory cap sized from the model and only
// the locale, home and search path of this program's environment, with their values as they are
// here: the program's keys and what the user exported never reach it.
TEST_F(SpeechEngines, TheEngineRunsApartWithNoNetworkAndTheLeastOfThisProgramsEnvironment) {
    test::ScopedEnv exported("PELKO_TEST_SECRET", "secret-exported");
    test::ScopedEnv client_secret("GOOGLE_OAUTH_CLIENT_SECRET", "secret-client");
    test::ScopedEnv tool_token("TAVLIN_MCP_TOKEN", "secret-tool-token");
    test::ScopedEnv model_key("OPENAI_API_KEY", "secret-model-key");
    test::ScopedEnv locale("LC_MESSAGES", "C.UTF-8=with-sign");
    const fs::path model = tiny("tiny.gguf");
    LocalWhisper whisper;
    whisper.load(model);
    const pid_t pid = whisper.engine_process().value();
    EXPECT_EQ(::getpgid(pid), pid);
    EXPECT_EQ(status_field(pid, "Seccomp"), "2");
    EXPECT_EQ(status_field(pid, "NoNewPrivs"), "1");
    const std::string environment = test::read_file("/proc/" + std::to_string(pid) + "/environ");
    EXPECT_EQ(environment.find("secret-"), std::string::npos) << environment;
    std::map<std::string, std::string> variables;
    for (std::size_t at = 0; at < environment.size();) {
        const std::size_t end = environment.find('\0', at);
        const std::string entry = environment.substr(at, end - at);
        const std::size_t equals = entry.find('=');
        EXPECT_TRUE(variables.emplace(entry.substr(0, equals), entry.substr(equals + 1)).second) << entry;
        at = end == std::string::npos ? environment.size() : end + 1;
    }
    for (const auto& [name, value] : variables)
        EXPECT_TRUE(name == "PATH" || name == "HOME" || name == "LANG" || name.starts_with("LC_") ||
                    name == "PELKO_WORK")
            << name;
    for (const char* name : {"PATH", "HOME", "LC_MESSAGES"}) {
        ASSERT_NE(std::getenv(name), nullptr) << name;
        EXPECT_EQ(variables[name], std::getenv(name)) << name;
    }
    const std::uint64_t cap = (2048 + (4 * fs::file_size(model) + (1 << 20) - 1) / (1 << 20)) * 1024 * 1024;
    EXPECT_THAT(test::read_file("/proc/" + std::to_string(pid) + "/limits"),
                testing::ContainsRegex("Max data size +" + std::to_string(cap) + " +" + std::to_string(cap)));
    whisper.unload();
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));

    // A socket is refused inside the engine's process, asked of the program directly.
    process::Child engine = process::Child::spawn({.argv = {PELKO_SPEECH_BINARY},
                                                   .stdin_stream = process::Stream::Pipe,
                                                   .stdout_stream = process::Stream::Pipe,
                                                   .stderr_stream = process::Stream::Null});
    const std::string request = dictation::speech::encode_frame({{"op", "socket"}});
    ASSERT_EQ(::write(engine.stdin_pipe().get(), request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
    dictation::speech::FrameReader replies(1024);
    std::optional<dictation::speech::Frame> reply;
    char buffer[256];
    while (!reply) {
        const ssize_t got = ::read(engine.stdout_pipe().get(), buffer, sizeof buffer);
        ASSERT_GT(got, 0);
        replies.feed(buffer, static_cast<std::size_t>(got));
        reply = replies.next();
    }
    EXPECT_EQ(reply->header["errno"], EACCES);
    engine.stdin_pipe().reset();
    EXPECT_EQ(engine.wait().code, 0) << "its input's end ends it";
}

// A vocabulary may hold any bytes: the transcript comes out as a reader should see it.
TEST_F(SpeechEngines, ATranscriptOfACraftedVocabularyIsMadeFitToShowAndStore) {
    const fs::path model = work() / "crafted.gguf";
    // whisper.cpp passes a token's text as a C string, so a NUL never comes through; the rest does.
    test::write_tiny_whisper(model, {.word = " he\u202Ello\x01\x7f\xff"});
    LocalWhisper whisper;
    whisper.load(model);
    EXPECT_EQ(whisper.transcribe(std::vector<float>(16000, 0.0f), "en"), " he[U+202E]llo\u2401\u2421\uFFFD");
}

std::uint64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

TEST_F(SpeechEngines, AModelRefusedAgainAndAgainDoesNotGrowTheProcess) {
    const fs::path source = tiny("source.gguf");
    const std::string bytes = test::read_file(source);
    // Files whisper.cpp refuses only at their last tensor, once it has read every weight before it
    // into buffers it never frees on that path.
    const std::string last = "decoder.blocks.0.cross_attn.out.bias";
    const std::size_t last_tensor = 16 + last.size() + 64 * 4;
    std::string renamed = bytes;
    renamed.replace(renamed.rfind(last), last.size(), "decoder.blocks.0.cross_attn.out.bia_");
    const std::vector<std::pair<fs::path, std::string>> refused = {
        {work() / "short.gguf", bytes.substr(0, bytes.size() - last_tensor)},
        {work() / "renamed.gguf", renamed},
    };
    for (const auto& [path, content] : refused) write_bytes(path, content);
    LocalWhisper whisper;
    const auto refuse_all = [&] {
        for (const auto& [path, content] : refused)
            EXPECT_TRUE(error_of([&] { whisper.load(path); }).starts_with("Failed to load whisper model"));
    };
    refuse_all();
    const std::uint64_t before = resident_bytes();
    for (int attempt = 0; attempt < 20; ++attempt) refuse_all();
    // Kept weights would add the model's size per attempt: 40 times this.
    EXPECT_GT(fs::file_size(source), 6'000'000u);
    EXPECT_LT(resident_bytes(), before + 40'000'000u) << "from " << before;
}

TEST_F(SpeechEngines, TranscribesASpokenPhraseThroughTheGeneratedModel) {
    const std::vector<float> clip = test::spoken_clip("good morning to everyone", work());
    ASSERT_GT(clip.size(), 16000u / 2);
    for (bool multilingual : {true, false}) {
        LocalWhisper whisper;
        whisper.load(tiny(multilingual ? "multi.gguf" : "en.gguf", multilingual));
        for (std::optional<std::string> language :
             {std::optional<std::string>("auto"), std::optional<std::string>("en"),
              std::optional<std::string>()})
            EXPECT_EQ(whisper.transcribe(clip, language), test::TinyWhisper::WORD) << multilingual;
    }
    LocalWhisper unloaded;
    EXPECT_EQ(error_of([&] { unloaded.transcribe(clip, std::nullopt); }), "No STT model loaded");
}

TEST_F(SpeechEngines, PassesOnlyALanguageTheModelListsExactly) {
    LocalWhisper multi;
    multi.load(tiny("multi.gguf"));
    LocalWhisper english;
    english.load(tiny("en.gguf", false));
    EXPECT_EQ(english.languages(), std::vector<std::string>{"en"});
    // whisper.cpp's whole list.
    EXPECT_EQ(multi.languages().size(), 100u);
    struct Case {
        std::optional<std::string> language;
        std::optional<std::string> multi, english;
    };
    const std::vector<Case> cases = {
        {"auto", {}, {}},  {"en", "en", "en"}, {"EN", {}, {}},
        {"en-US", {}, {}}, {{}, {}, {}},       {"de", "de", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(multi.language_hint(c.language), c.multi) << c.language.value_or("(none)");
        EXPECT_EQ(english.language_hint(c.language), c.english) << c.language.value_or("(none)");
    }
}

TEST_F(SpeechEngines, TranscribeBlockingLoadsTheCurrentModelOnceAndRestartsTheIdleClock) {
    auto slot = engine::make_slot(std::make_unique<LocalWhisper>());
    const std::vector<float> silence(16000, 0.0f);
    EXPECT_EQ(error_of([&] { action::transcribe_blocking(*slot, silence, "en"); }),
              "No speech model available. Download one in Settings \u2192 Dictation and try again.");
    EXPECT_FALSE(slot->engine->is_loaded());
    EXPECT_FALSE(model::last_engine_use().has_value());

    fs::create_directories(models_dir());
    const fs::path file = models_dir() / "mine.gguf";
    test::write_tiny_whisper(file);
    EXPECT_EQ(action::transcribe_blocking(*slot, silence, "en"), test::TinyWhisper::WORD);
    EXPECT_TRUE(slot->engine->is_loaded());
    ASSERT_TRUE(model::last_engine_use().has_value());
    // Loaded once: the file is resolved again, but what it now holds is never read.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "not a model any more";
    EXPECT_EQ(action::transcribe_blocking(*slot, silence, std::nullopt), test::TinyWhisper::WORD);

    // The cloud engine resolves no model at all.
    auto cloud_slot = engine::make_slot(std::make_unique<CloudStt>());
    world.sign_in(test::fresh_token("a"));
    world.cloud.set_transcript("from the cloud");
    EXPECT_EQ(action::transcribe_blocking(*cloud_slot, silence, std::nullopt), "from the cloud");
}

// An engine that counts how many callers are inside it at once.
class CountingEngine final : public engine::SttEngine {
public:
    void load(const fs::path&) override {}
    void unload() override {}
    std::string transcribe(std::span<const float>, const std::optional<std::string>&) override {
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --inside;
        return "ok";
    }
    bool requires_local_model() const override { return false; }
    bool is_loaded() const override { return false; }

    std::atomic<int> inside{0};
    std::atomic<int> most{0};
};

TEST_F(SpeechEngines, EightThreadsTranscribeOneAfterAnotherOnTheSlot) {
    auto counting = std::make_unique<CountingEngine>();
    CountingEngine* engine = counting.get();
    auto slot = engine::make_slot(std::move(counting));
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 3; ++j)
                if (action::transcribe_blocking(*slot, std::vector<float>(10, 0.0f), std::nullopt) == "ok")
                    ++answered;
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(answered.load(), 24);
    EXPECT_EQ(engine->most.load(), 1);
}

TEST_F(SpeechEngines, AnIdleModelIsReleasedAfterItsMinutesOnTheInjectedClock) {
    auto fake = std::make_shared<test::FakeClock>();
    test::ScopedClock scoped(fake);
    auto slot = engine::make_slot(std::make_unique<LocalWhisper>());
    slot->engine->load(tiny("tiny.gguf"));

    model::idle_unload_check(*slot, 10);
    EXPECT_TRUE(slot->engine->is_loaded()) << "never used: nothing to measure from";
    model::touch_engine_use();
    fake->advance(std::chrono::minutes(9) + std::chrono::seconds(59));
    model::idle_unload_check(*slot, 10);
    EXPECT_TRUE(slot->engine->is_loaded());
    model::idle_unload_check(*slot, 0);
    fake->advance(std::chrono::seconds(1));
    model::idle_unload_check(*slot, 0);
    EXPECT_TRUE(slot->engine->is_loaded()) << "0 minutes keeps the model";
    {
        // A transcription holds the engine: the check skips it.
        std::lock_guard busy(slot->mutex);
        std::thread([&] { model::idle_unload_check(*slot, 10); }).join();
    }
    EXPECT_TRUE(slot->engine->is_loaded());
    model::idle_unload_check(*slot, 10);
    EXPECT_FALSE(slot->engine->is_loaded());
}

TEST_F(SpeechEngines, SwappingTheLiveEngineReleasesALoadedModel) {
    App app;
    commands::swap_live_engine(app, settings::DictationEngine::Local);  // before start-up: nothing
    auto action = std::make_shared<test::RecordingAction>();
    auto state = std::make_shared<DictationState>(DictationState{coordinator::DictationCoordinator(action)});
    app.manage(state);
    state->engine->engine->load(tiny("tiny.gguf"));
    engine::SttEngine* before = state->engine->engine.get();
    ASSERT_TRUE(before->is_loaded());
    commands::swap_live_engine(app, settings::DictationEngine::Local);
    EXPECT_NE(state->engine->engine.get(), nullptr);
    EXPECT_FALSE(state->engine->engine->is_loaded());
    EXPECT_TRUE(state->engine->engine->requires_local_model());
    commands::swap_live_engine(app, settings::DictationEngine::Cloud);
    EXPECT_FALSE(state->engine->engine->requires_local_model());
}

TEST_F(SpeechEngines, TheCloudEnginePostsA16kWavWithItsLanguage) {
    world.sign_in(test::fresh_token("a"));
    world.cloud.set_transcript("hi there");
    CloudStt cloud;
    EXPECT_EQ(cloud.transcribe(std::vector<float>{1.5f, -1.5f, 0.5f, -0.25f}, "en"), "hi there");
    auto requests = world.cloud.http().requests("POST", "/dictation/transcribe");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, "language=en");
    EXPECT_EQ(requests[0].header("content-type"), "audio/wav");
    const std::string& body = requests[0].body;
    ASSERT_EQ(body.size(), 44u + 8u);
    EXPECT_EQ(body.substr(0, 4), "RIFF");
    const auto sample = [&](std::size_t i) {
        return static_cast<std::int16_t>(static_cast<unsigned char>(body[44 + 2 * i]) |
                                         (static_cast<unsigned char>(body[45 + 2 * i]) << 8));
    };
    EXPECT_EQ(sample(0), 32767);
    EXPECT_EQ(sample(1), -32767);
    EXPECT_EQ(sample(2), 16383);
    EXPECT_EQ(sample(3), -8191);

    // The service's text as a reader should see it, its lines kept.
    world.cloud.set_transcript(std::string("Jam\0jar \u202Eright\nnext\x1b", 22));
    EXPECT_EQ(cloud.transcribe(std::vector<float>(4, 0.0f), "en"), "Jam\u2400jar [U+202E]right\nnext\u241B");
    world.cloud.http().clear_requests();

    struct Case {
        std::optional<std::string> language;
        std::string query;
    };
    for (const Case& c : std::vector<Case>{{"auto", ""},
                                           {"en-US", "language=en-US"},
                                           {"EN", "language=EN"},
                                           {"pt_BR", ""},
                                           {"zh Hans", ""},
                                           {"", ""},
                                           {{}, ""}}) {
        world.cloud.http().clear_requests();
        cloud.transcribe(std::vector<float>(4, 0.0f), c.language);
        auto sent = world.cloud.http().requests("POST", "/dictation/transcribe");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].query, c.query) << c.language.value_or("(none)");
    }
}

TEST_F(SpeechEngines, TheCloudEngineRetriesOnceAfter401AndReportsFailures) {
    world.sign_in(test::fresh_token("a"));
    world.set_refreshed_token(test::fresh_token("b"));
    auto& http = world.cloud.http();
    http.script("POST", "/dictation/transcribe",
                {test::FakeResponse::json(401, ""), test::FakeResponse::json(200, R"({"text":"again"})")});
    CloudStt cloud;
    EXPECT_EQ(cloud.transcribe(std::vector<float>(4, 0.0f), std::nullopt), "again");
    EXPECT_EQ(http.count("POST", "/dictation/transcribe"), 2u);

    http.on("POST", "/dictation/transcribe",
            test::FakeResponse::json(500, R"({"message":"model overloaded"})"));
    const std::string error = error_of([&] { cloud.transcribe(std::vector<float>(4, 0.0f), std::nullopt); });
    EXPECT_TRUE(error.starts_with("Tavlin Cloud transcription failed: ")) << error;
    EXPECT_NE(error.find("model overloaded"), std::string::npos) << error;
}

}  // namespace
}  // namespace pelko::dictation
