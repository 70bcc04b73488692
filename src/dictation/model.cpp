#include "dictation/model.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "core/config.hpp"
#include "core/paths.hpp"
#include "core/unit_marks.hpp"
#include "dictation/dictation.hpp"
#include "dictation/model_refusals.hpp"
#include "net/http_client.hpp"
#include "net/outcome.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/sha256.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"

namespace pelko::dictation {

std::filesystem::path models_dir() { return paths::app_data_dir() / "dictation" / "models"; }

}  // namespace pelko::dictation

namespace pelko::dictation::model {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view TARGET = "pelko_lib::dictation::model";

constexpr http_client::RequestKind MODEL_DOWNLOAD{"model host download", "model"};
// A host that redirects more often than this is taken to go round in a loop.
constexpr int MAX_REDIRECTS = 10;
// The marks of failed downloads: one per model id.
constexpr const char* MARK_SERVICE = "dictation";
constexpr const char* MARK_OWNER = "models";

// The models whisper.cpp runs, in its own file format, at Q8_0. The local file names keep the
// ".gguf" extension the settings and the models folder rule already know.
constexpr std::string_view BUILTIN_HOST = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main";
constexpr std::string_view CATALOG = R"({
  "catalog_version": 1,
  "models": [
    {"id": "whisper-tiny", "name": "Whisper Tiny", "description": "Fastest, lower accuracy",
     "filename": "whisper-tiny-Q8_0.gguf", "quant": "Q8_0",
     "url": "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-tiny-q8_0.bin",
     "size_bytes": 43537433, "sha256": "c2085835d3f50733e2ff6e4b41ae8a2b8d8110461e18821b09a15c40c42d1cca",
     "default": false, "speed_score": 100, "accuracy_score": 61},
    {"id": "whisper-small", "name": "Whisper Small", "description": "Balanced speed and accuracy",
     "filename": "whisper-small-Q8_0.gguf", "quant": "Q8_0",
     "url": "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-small-q8_0.bin",
     "size_bytes": 264464607, "sha256": "49c8fb02b65e6049d5fa6c04f81f53b867b5ec9540406812c643f177317f779f",
     "default": true, "speed_score": 78, "accuracy_score": 80},
    {"id": "whisper-medium", "name": "Whisper Medium", "description": "High accuracy, slower",
     "filename": "whisper-medium-Q8_0.gguf", "quant": "Q8_0",
     "url": "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-medium-q8_0.bin",
     "size_bytes": 823369779, "sha256": "42a1ffcbe4167d224232443396968db4d02d4e8e87e213d3ee2e03095dea6502",
     "default": false, "speed_score": 42, "accuracy_score": 84},
    {"id": "whisper-large-v3-turbo", "name": "Whisper Large v3 Turbo", "description": "Best accuracy",
     "filename": "whisper-large-v3-turbo-Q8_0.gguf", "quant": "Q8_0",
     "url": "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo-q8_0.bin",
     "size_bytes": 874188075, "sha256": "317eb69c11673c9de1e1f0d459b253999804ec71ac4c23c17ecf5fbe24e259a1",
     "default": false, "speed_score": 35, "accuracy_score": 87}
  ]
})";

std::vector<CatalogEntry> parse_catalog(std::string_view text) {
    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded()) throw Error("invalid catalog JSON");
    std::vector<CatalogEntry> entries;
    for (const Json& item : parsed.at("models")) {
        CatalogEntry entry;
        entry.id = item.at("id").get<std::string>();
        entry.name = item.at("name").get<std::string>();
        entry.description = item.at("description").get<std::string>();
        entry.filename = item.at("filename").get<std::string>();
        entry.quant = item.at("quant").get<std::string>();
        entry.url = item.at("url").get<std::string>();
        entry.size_bytes = item.at("size_bytes").get<std::uint64_t>();
        entry.sha256 = item.at("sha256").get<std::string>();
        entry.is_default = item.at("default").get<bool>();
        entry.speed_score = item.at("speed_score").get<std::uint8_t>();
        entry.accuracy_score = item.at("accuracy_score").get<std::uint8_t>();
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The entry's address on the model host, or on the host the configuration gate names instead.
std::string download_url(const CatalogEntry& entry) {
    std::optional<std::string> host = config::config_env("DICTATION_MODEL_HOST_URL");
    if (!host || !entry.url.starts_with(BUILTIN_HOST)) return entry.url;
    return *host + entry.url.substr(BUILTIN_HOST.size());
}

std::mutex& use_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::optional<clock::Clock::TimePoint>& last_use() {
    static std::optional<clock::Clock::TimePoint> value;
    return value;
}

// Logs that the automatic choice passed over `path`, once for each file and reason: the choice
// is made at every dictation and every listing.
void note_skipped(const fs::path& path, const std::string& reason) {
    static std::mutex mutex;
    static std::set<std::string> noted;
    {
        std::lock_guard lock(mutex);
        if (!noted.insert(path.string() + '\0' + reason).second) return;
    }
    log::warn(TARGET, "Model file {} is not chosen by itself: {}", path.string(),
              unicode::shown_text(reason));
}

bool gguf_extension(const fs::path& path) {
    std::string extension = path.extension().string();
    if (extension.size() != 5) return false;
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".gguf";
}

// What a partial file already holds: its digest state and length, or none when it cannot be read.
std::optional<std::pair<sha256::Hasher, std::uint64_t>> hash_existing(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    sha256::Hasher hasher;
    std::uint64_t bytes = 0;
    std::string buffer(65536, '\0');
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize got = in.gcount();
        if (got <= 0) break;
        hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        bytes += static_cast<std::uint64_t>(got);
    }
    if (in.bad()) return std::nullopt;
    return std::make_pair(std::move(hasher), bytes);
}

Error io_error(const std::string& what) { return Error(what, {std::strerror(errno)}, Error::Origin::Io); }

// The Content-Length an answer announces, when it announces a readable one.
std::optional<std::uint64_t> announced_length(const http_client::Response& head) {
    std::optional<std::string> value = head.header("content-length");
    if (!value || value->empty() || value->size() > 19) return std::nullopt;
    std::uint64_t length = 0;
    for (char c : *value) {
        if (c < '0' || c > '9') return std::nullopt;
        length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return length;
}

bool is_redirect(std::uint16_t status) { return status >= 300 && status <= 399; }

http_client::RequestFailed failure(http_client::Verdict verdict, std::string message,
                                   std::optional<std::chrono::seconds> pause = std::nullopt) {
    return http_client::RequestFailed(verdict, std::move(message), pause);
}

// The transfer of download_model once the registry holds it.
void download_file(App& app, const CatalogEntry& entry, const http_client::CancelToken& cancel,
                   std::chrono::seconds stall) {
    using http_client::Verdict;
    const fs::path dir = models_dir();
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) throw Error(fmt::format("could not create models dir {}", dir.string()), {error.message()});

    const fs::path final_path = dir / entry.filename;
    const fs::path part_path = dir / (entry.filename + ".part");
    const std::uint64_t total = entry.size_bytes;
    if (is_downloaded_in(entry, dir)) {
        // A file of the model's size that the engine cannot run is not the catalog's: the
        // download replaces it.
        const std::optional<std::string> fault = engine::model_file_fault(final_path);
        if (!fault) {
            log::info(TARGET, "Model {} is already downloaded", entry.id);
            return;
        }
        log::info(TARGET, "Model {} is there but the speech engine cannot run it ({}); downloading it again",
                  entry.id, unicode::shown_text(*fault));
    }

    sha256::Hasher hasher;
    std::uint64_t downloaded = 0;
    if (fs::is_regular_file(part_path, error)) {
        std::optional<std::pair<sha256::Hasher, std::uint64_t>> kept = hash_existing(part_path);
        if (kept && kept->second > 0 && kept->second < total) {
            hasher = std::move(kept->first);
            downloaded = kept->second;
            log::info(TARGET, "Resuming download of {} from byte {} of {}", entry.id, downloaded, total);
        } else {
            fs::remove(part_path, error);
        }
    }

    http_client::Request request;
    request.url = download_url(entry);
    if (downloaded > 0) request.headers.push_back({"Range", fmt::format("bytes={}-", downloaded)});
    request.cancel = cancel;
    // A host that stops sending ends the transfer, so a stalled download fails with its reason.
    request.low_speed = http_client::LowSpeed{1, stall};
    // No answer of the host, whatever its status, is read past the whole model's size.
    request.max_streamed = total;

    UniqueFd file;
    bool writing = false;
    std::optional<Error> write_error;
    // The final answer's status and headers, once they came.
    std::optional<http_client::Response> head;
    // The length a good answer announced past what the model still needs.
    std::optional<std::uint64_t> announced_too_long;
    // The body went on past the model's size.
    bool oversized = false;
    // The start of an error answer's body.
    std::string error_body;
    auto last_progress = std::chrono::steady_clock::now();

    request.on_head = [&](const http_client::Response& answer) {
        head = answer;
        writing = false;
        if (answer.status < 200 || answer.status > 299) return;
        const bool resumed = answer.status == 206 && downloaded > 0;
        const std::uint64_t needed = resumed ? total - downloaded : total;
        if (std::optional<std::uint64_t> length = announced_length(answer); length && *length > needed) {
            announced_too_long = *length;
            return;
        }
        if (resumed) {
            file = UniqueFd(::open(part_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        } else {
            hasher = sha256::Hasher();
            downloaded = 0;
            file = UniqueFd(::open(part_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        }
        if (!file) {
            write_error = io_error(part_path.string());
            return;
        }
        writing = true;
        emit_progress(app, entry.id, downloaded, total);
        last_progress = std::chrono::steady_clock::now();
    };
    request.on_chunk = [&](std::string_view chunk) {
        if (cancel.cancelled()) return false;
        if (!writing) {
            // An error's body may say why (a rate limit, a message); it is read as far as the
            // client reads any error. A redirect's or an answer's announced too long is not read.
            const bool error_answer = head && head->status >= 400 && !write_error;
            if (!error_answer || chunk.size() > http_client::MAX_ERROR_BODY_BYTES - error_body.size())
                return false;
            error_body.append(chunk);
            return true;
        }
        if (chunk.empty()) return true;
        if (chunk.size() > total - downloaded) {
            oversized = true;
            return false;
        }
        hasher.update(chunk);
        try {
            write_all(file.get(), chunk);
        } catch (const Error& e) {
            write_error = e;
            return false;
        }
        downloaded += chunk.size();
        const auto now = std::chrono::steady_clock::now();
        if (now - last_progress >= std::chrono::milliseconds(100)) {
            emit_progress(app, entry.id, downloaded, total);
            last_progress = now;
        }
        return true;
    };

    http_client::Response response;
    for (int hop = 0;; ++hop) {
        head.reset();
        error_body.clear();
        response = http_client::Response();
        std::optional<http_client::TransportError> unanswered;
        try {
            response = http_client::send(MODEL_DOWNLOAD, request);
        } catch (const http_client::TransportError& e) {
            unanswered = e;
        }
        file.reset();
        if (cancel.cancelled()) {
            log::info(TARGET, "Download of {} cancelled at {}/{} bytes (.part kept for resume)", entry.id,
                      downloaded, total);
            throw DownloadStopped("Download cancelled");
        }
        if (write_error) throw *write_error;
        const bool too_long_body =
            response.body_error && response.body_error->kind() == http_client::TransportError::Kind::Other &&
            response.body_error->message().find(" is larger than ") != std::string::npos;
        // An error's body cut at the model's size is read by its status below.
        const bool good_answer = head && head->status >= 200 && head->status <= 299;
        if (oversized || (too_long_body && good_answer)) {
            fs::remove(part_path, error);
            throw failure(Verdict::Refused,
                          fmt::format("download of {} refused: the model host sent more than the catalog's "
                                      "{} bytes, so the partial file was removed",
                                      entry.id, total));
        }
        if (announced_too_long)
            throw failure(Verdict::Refused,
                          fmt::format("download of {} refused: the model host announced {} bytes where {} "
                                      "of the catalog's {} are missing",
                                      entry.id, *announced_too_long, total - downloaded, total));
        if (unanswered && !head) {
            using Kind = http_client::TransportError::Kind;
            const Kind kind = unanswered->kind();
            const std::string what =
                kind == Kind::Connect ? std::string("the model host could not be reached")
                : kind == Kind::Timeout
                    ? fmt::format("the model host did not answer within {} s", stall.count())
                : kind == Kind::Build ? std::string("its address cannot be requested")
                                      : std::string("the connection broke before an answer came");
            // The client's own words name the address and libcurl's reason: for the log only.
            log::info(TARGET, "Download request for {}: {}", entry.id, unanswered->full());
            throw failure(kind == Kind::Build ? Verdict::Refused : Verdict::RetryLater,
                          fmt::format("download request for {} failed: {}", entry.id, what));
        }
        const http_client::Response& answer = head ? *head : response;
        if (is_redirect(answer.status)) {
            std::optional<std::string> location = answer.header("location");
            if (!location)
                throw failure(Verdict::Refused,
                              fmt::format("download of {} failed: HTTP {} without a Location", entry.id,
                                          http_client::status_text(answer.status)));
            if (hop >= MAX_REDIRECTS)
                throw failure(Verdict::Refused,
                              fmt::format("download request for {} failed: too many redirects (more than {})",
                                          entry.id, MAX_REDIRECTS));
            try {
                request.url = http_client::resolve_url(request.url, *location);
            } catch (const http_client::TransportError&) {
                throw failure(Verdict::Refused,
                              fmt::format("download request for {} failed: the model host redirected to an "
                                          "address that cannot be requested",
                                          entry.id));
            }
            continue;
        }
        if (answer.status < 200 || answer.status > 299) {
            // The answer as the common rules read it, with as much of its body as came.
            http_client::Response status_only;
            status_only.status = answer.status;
            status_only.headers = answer.headers;
            status_only.body = error_body;
            const http_client::Outcome outcome = http_client::classify(std::move(status_only));
            // The model host takes no token, so a 401 is its refusal like any other.
            const Verdict verdict =
                outcome.verdict == Verdict::Reauthorise ? Verdict::Refused : outcome.verdict;
            throw failure(verdict, fmt::format("download of {} failed: HTTP {}", entry.id, outcome.reason),
                          outcome.retry_after);
        }
        if (response.body_error && response.body_error->kind() == http_client::TransportError::Kind::Timeout)
            throw failure(Verdict::RetryLater,
                          fmt::format("download of {} stalled at {} of {} bytes: the model host sent nothing "
                                      "for {} s; the partial file is kept for a retry",
                                      entry.id, downloaded, total, stall.count()));
        if (unanswered || response.body_error)
            throw failure(
                Verdict::RetryLater,
                fmt::format("download stream for {} broke at {} of {} bytes; the partial file is kept "
                            "for a retry",
                            entry.id, downloaded, total));
        break;
    }

    const std::string actual = hasher.hex_digest();
    if (actual != entry.sha256) {
        fs::remove(part_path, error);
        log::warn(TARGET, "SHA-256 mismatch for model {}: expected {}, got {}", entry.id, entry.sha256,
                  actual);
        throw Error(fmt::format(
            "Download verification failed for {}: the file is corrupt and was removed. Please retry.",
            entry.name));
    }
    // The catalog's digest vouches for the host, not for the engine: a file it cannot run would be
    // listed as ready and fail only at the first dictation.
    if (std::optional<std::string> fault = engine::model_file_fault(part_path)) {
        fs::remove(part_path, error);
        throw Error(
            fmt::format("download of {} refused: the speech engine cannot run it: {}; the file was removed",
                        entry.id, unicode::shown_text(*fault)));
    }
    fs::rename(part_path, final_path, error);
    if (error) throw Error(fmt::format("could not move {} into place", entry.filename), {error.message()});
    log::info(TARGET, "Model {} downloaded and verified ({} bytes)", entry.id, total);
    emit_progress(app, entry.id, total, total);
}

// A download with its registry entry, its log line and, given the database, its mark: a failure
// marks the model with its message, a download that arrives clears the mark, and a stopped one
// leaves it as it was. The mark is written before the front end is told to list again.
void run_download(App& app, DownloadRegistry& registry, const CatalogEntry& entry, std::chrono::seconds stall,
                  const db::Pool* pool) {
    std::optional<http_client::CancelToken> flag = registry.begin(entry.id);
    if (!flag) throw DownloadStopped(fmt::format("{} is already downloading", entry.name));
    // Every way out after begin ends the registry entry and tells the front end to list again.
    struct Finish {
        App& app;
        DownloadRegistry& registry;
        const std::string& id;
        ~Finish() {
            registry.finish(id);
            emit_models_changed(app);
        }
    } finish{app, registry, entry.id};
    const units::UnitKey key{MARK_SERVICE, MARK_OWNER, entry.id};
    try {
        download_file(app, entry, *flag, stall);
    } catch (const DownloadStopped&) {
        throw;
    } catch (const std::exception& e) {
        const auto* error = dynamic_cast<const Error*>(&e);
        const std::string text = error ? error->full() : std::string(e.what());
        // The download's own messages name the model; a file system's error does not.
        if (text.find(entry.id) != std::string::npos || text.find(entry.name) != std::string::npos)
            log::warn(TARGET, "{}", text);
        else
            log::warn(TARGET, "Download of {} failed: {}", entry.id, text);
        if (pool) {
            try {
                units::mark(*pool, key, http_client::verdict_of(e), e.what(), http_client::retry_after_of(e));
            } catch (const std::exception& database) {
                // The download's own failure is what the caller hears; the mark only keeps it.
                log::warn(TARGET, "Could not mark the failed download of {}: {}", entry.id, database.what());
            }
        }
        throw;
    }
    if (!pool) return;
    try {
        units::clear(*pool, key);
    } catch (const std::exception& database) {
        // The model arrived; a mark left behind is cleared by its next download.
        log::warn(TARGET, "Could not clear the mark of {}: {}", entry.id, database.what());
    }
}

}  // namespace

const std::vector<CatalogEntry>& catalog() {
    static const std::vector<CatalogEntry> entries = [] {
        // A developer build may list models of its own host, so a test can download files it made.
        if (std::optional<std::string> file = config::config_env("DICTATION_MODEL_CATALOG")) {
            std::ifstream in(*file);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            return parse_catalog(text);
        }
        return parse_catalog(CATALOG);
    }();
    return entries;
}

const CatalogEntry* find_entry(const std::string& id) {
    for (const CatalogEntry& entry : catalog())
        if (entry.id == id) return &entry;
    return nullptr;
}

bool is_downloaded_in(const CatalogEntry& entry, const fs::path& dir) {
    std::error_code error;
    const fs::path path = dir / entry.filename;
    if (!fs::is_regular_file(path, error) || error) return false;
    const std::uintmax_t size = fs::file_size(path, error);
    return !error && size == entry.size_bytes;
}

std::optional<UnfitModel> unfit_model(const fs::path& path) {
    if (std::optional<std::string> fault = engine::model_file_fault(path))
        return UnfitModel{UnfitModel::Kind::Faulty, std::move(*fault)};
    if (std::optional<std::string> refusal = refusal_of(path))
        return UnfitModel{UnfitModel::Kind::Refused, std::move(*refusal)};
    return std::nullopt;
}

std::optional<fs::path> first_gguf_in(const fs::path& dir) {
    std::error_code error;
    fs::directory_iterator it(dir, error);
    if (error) return std::nullopt;
    std::vector<fs::path> found;
    for (const fs::directory_entry& entry : it) {
        std::error_code type_error;
        if (!entry.is_regular_file(type_error) || type_error) continue;
        if (gguf_extension(entry.path())) found.push_back(entry.path());
    }
    if (found.empty()) return std::nullopt;
    std::sort(found.begin(), found.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    for (const fs::path& path : found) {
        const std::optional<UnfitModel> unfit = unfit_model(path);
        if (!unfit) return path;
        note_skipped(path, unfit->reason);
    }
    // With nothing else to run, the dictation is better told why this file is not run than that
    // no model is there; its load refuses it before the engine reads it.
    return found.front();
}

std::optional<fs::path> resolve_model_path_in(const fs::path& dir,
                                              const settings::DictationSettings& settings) {
    if (!settings.model_id) return first_gguf_in(dir);
    const CatalogEntry* entry = find_entry(*settings.model_id);
    if (entry == nullptr) {
        log::warn(TARGET, "Dictation settings reference unknown model '{}'", *settings.model_id);
        return std::nullopt;
    }
    std::error_code error;
    const fs::path path = dir / entry->filename;
    if (fs::is_regular_file(path, error) && !error) return path;
    return std::nullopt;
}

std::optional<fs::path> resolve_current_model_path() {
    return resolve_model_path_in(models_dir(), settings::current());
}

void touch_engine_use() {
    std::lock_guard lock(use_mutex());
    last_use() = clock::current()->now();
}

std::optional<clock::Clock::TimePoint> last_engine_use() {
    std::lock_guard lock(use_mutex());
    return last_use();
}

void clear_engine_use() {
    std::lock_guard lock(use_mutex());
    last_use().reset();
}

bool DownloadRegistry::is_downloading(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return flags_.contains(id);
}

std::optional<http_client::CancelToken> DownloadRegistry::begin(const std::string& id) {
    std::lock_guard lock(mutex_);
    if (flags_.contains(id)) return std::nullopt;
    http_client::CancelToken token;
    flags_.emplace(id, token);
    return token;
}

bool DownloadRegistry::cancel(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = flags_.find(id);
    if (it == flags_.end()) return false;
    it->second.cancel();
    return true;
}

void DownloadRegistry::finish(const std::string& id) {
    std::lock_guard lock(mutex_);
    flags_.erase(id);
}

void emit_progress(App& app, const std::string& id, std::uint64_t downloaded, std::uint64_t total) {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["model_id"] = id;
    payload["downloaded"] = downloaded;
    payload["total"] = total;
    try {
        app.emit(MODEL_PROGRESS, payload);
    } catch (const std::exception&) {
        // A window that cannot hear it misses one progress step, nothing more.
    }
}

void emit_models_changed(App& app) {
    try {
        app.emit(MODELS_CHANGED, nullptr);
    } catch (const std::exception&) {
        // The list is read again on the next change.
    }
}

void download_model(App& app, DownloadRegistry& registry, const CatalogEntry& entry,
                    std::chrono::seconds stall) {
    run_download(app, registry, entry, stall, nullptr);
}

void download_and_mark(App& app, DownloadRegistry& registry, const db::Pool& pool, const CatalogEntry& entry,
                       std::chrono::seconds stall) {
    run_download(app, registry, entry, stall, &pool);
}

std::map<std::string, std::string> download_failures(const db::Pool& pool) {
    std::map<std::string, std::string> failures;
    for (const units::Mark& mark : units::marks(pool, MARK_SERVICE, MARK_OWNER))
        failures.emplace(mark.unit, mark.reason);
    return failures;
}

void delete_model_files(const CatalogEntry& entry) {
    const fs::path dir = models_dir();
    for (const fs::path& path : {dir / entry.filename, dir / (entry.filename + ".part")}) {
        if (::unlink(path.c_str()) == 0) {
            log::info(TARGET, "Deleted {}", path.string());
        } else if (errno != ENOENT) {
            throw Error(fmt::format("could not delete {}: {}", path.string(), std::strerror(errno)),
                        Error::Origin::Io);
        }
    }
}

void idle_unload_check(engine::EngineSlot& slot, std::uint64_t unload_minutes) {
    if (unload_minutes == 0) return;
    const std::optional<clock::Clock::TimePoint> used = last_engine_use();
    if (!used) return;
    const auto idle = std::chrono::duration_cast<std::chrono::seconds>(clock::current()->now() - *used);
    if (idle.count() < static_cast<std::int64_t>(unload_minutes * 60)) return;
    std::unique_lock lock(slot.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    if (slot.engine && slot.engine->is_loaded()) {
        log::info(TARGET, "Unloading idle dictation model ({}min without use)", idle.count() / 60);
        slot.engine->unload();
    }
}

void spawn_idle_unload_timer(std::shared_ptr<engine::EngineSlot> slot) {
    std::thread([slot = std::move(slot)] {
        for (;;) {
            clock::sleep_for(*clock::current(), std::chrono::seconds(60));
            idle_unload_check(*slot, settings::current().model_unload_minutes);
        }
    }).detach();
}

}  // namespace pelko::dictation::model
