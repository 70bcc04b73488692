// The template catalog of the fake cloud: cards, assets, package zips and publishing.

#include <zip.h>

#include "support/fake_cloud.hpp"
#include "util/percent.hpp"

namespace pelko::test {

using Json = nlohmann::json;

// Has its own mutex, apart from the team state's. Handlers run with it held, and the put_ methods
// and published_templates lock it themselves.
struct FakeCloud::TemplateState {
    mutable std::mutex mutex;
    // Kept in order of insertion, which is the order the catalog shows. Both places that add a
    // card look its slug up first, so a known slug is replaced rather than repeated.
    std::vector<Json> cards;
    std::map<std::pair<std::string, std::string>, std::string> assets;
    // Filled only by put_template_package. Publishing adds a card but no download here.
    std::map<std::string, std::string> packages;
    std::vector<std::string> published;

    // The pointer leads into the vector, so it holds only until a card is added, and only while
    // the mutex is held.
    Json* card(const std::string& slug) {
        for (Json& card : cards) {
            if (card.value("slug", "") == slug) return &card;
        }
        return nullptr;
    }
};

namespace {

FakeResponse not_found() { return FakeResponse::json(404, R"({"message":"template not found"})"); }

// The text of template.json at the top of a zip held in memory, or nothing.
std::optional<std::string> manifest_in(const std::string& zip_bytes) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer. The source only borrows zip_bytes, which
    // therefore has to outlive the archive.
    zip_source_t* source = zip_source_buffer_create(zip_bytes.data(), zip_bytes.size(), 0, &error);
    if (source == nullptr) return std::nullopt;
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr) {
        // A successful open hands the source to the archive; after a failed one it still belongs
        // to this function.
        zip_source_free(source);
        return std::nullopt;
    }
    std::optional<std::string> text;
    zip_stat_t stat;
    // Without flags the full name has to match, so a template.json inside a folder does not count.
    if (zip_stat(archive, "template.json", 0, &stat) == 0) {
        if (zip_file_t* file = zip_fopen(archive, "template.json", 0)) {
            std::string bytes(stat.size, '\0');
            // A short read, or the -1 of a failed one, differs from the expected size and leaves
            // text empty.
            if (zip_fread(file, bytes.data(), stat.size) == static_cast<zip_int64_t>(stat.size)) text = bytes;
            zip_fclose(file);
        }
    }
    // Closes the archive without writing anything and releases the source with it.
    zip_discard(archive);
    return text;
}

// The query parameter's decoded value, or nothing.
std::optional<std::string> query_value(const std::string& query, const std::string& key) {
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        // The "=" is part of the prefix, so looking for "path" does not stop at "paths=1". From
        // "a=1&path=x%2Fy" the result is "x/y", and the first match wins.
        if (pair.rfind(key + "=", 0) == 0) return percent::decode(pair.substr(key.size() + 1));
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

// Must run before the put_ methods and published_templates, which dereference the state made here.
void FakeCloud::add_template_routes() {
    templates_ = std::make_shared<TemplateState>();
    auto route = [this](const std::string& method, const std::string& path,
                        std::function<FakeResponse(TemplateState&, const RecordedRequest&)> answer) {
        http_.on(method, path, [this, answer](const RecordedRequest& request) {
            if (!authorised(request)) return FakeResponse::json(401, R"({"message":"unauthorized"})");
            std::lock_guard lock(templates_->mutex);
            return answer(*templates_, request);
        });
    };
    route("GET", "/templates/*", [](TemplateState& state, const RecordedRequest& request) {
        const std::string rest = request.path.substr(std::string("/templates/").size());
        const std::size_t slash = rest.find('/');
        // Without a slash the length is npos and the whole rest becomes the slug. The part after
        // the slash is compared undecoded.
        const std::string slug = percent::decode(rest.substr(0, slash));
        // One route for the catalog too: of two matching routes the later one answers.
        if (rest == "catalog") return FakeResponse::json(200, Json(state.cards).dump());
        if (slash == std::string::npos) {
            const Json* card = state.card(slug);
            return card ? FakeResponse::json(200, card->dump()) : not_found();
        }
        const std::string what = rest.substr(slash + 1);
        if (what == "package") {
            auto found = state.packages.find(slug);
            if (found == state.packages.end()) return not_found();
            FakeResponse response{200, found->second, "application/zip"};
            return response;
        }
        if (what == "asset") {
            const std::optional<std::string> path = query_value(request.query, "path");
            // A request without a path parameter is treated like an unknown asset and gets 404.
            auto found = path ? state.assets.find({slug, *path}) : state.assets.end();
            if (found == state.assets.end()) return not_found();
            return FakeResponse{200, found->second, "application/octet-stream"};
        }
        return not_found();
    });
    route("POST", "/templates/publish", [](TemplateState& state, const RecordedRequest& request) {
        // Recorded before the check, so published_templates also lists bodies that were refused
        // with 400.
        state.published.push_back(request.body);
        const std::optional<std::string> text = manifest_in(request.body);
        // A missing manifest gives null and a malformed one a discarded value. Neither is an
        // object, so both end in the same 400.
        const Json manifest = text ? Json::parse(*text, nullptr, false) : Json();
        if (!manifest.is_object() || !manifest.contains("slug"))
            return FakeResponse::json(400, R"({"message":"not a template package"})");
        Json card = {{"slug", manifest["slug"]},
                     {"name", manifest.value("name", "")},
                     {"version", manifest.value("version", "")},
                     {"description", manifest.value("description", "")},
                     {"manifest", manifest},
                     {"updated_at", "2026-12-19T12:00:00Z"}};
        // Publishing a known slug again overwrites its card in place, so it keeps its position in
        // the catalog.
        if (Json* kept = state.card(card["slug"])) {
            *kept = card;
        } else {
            state.cards.push_back(card);
        }
        return FakeResponse::json(200, card.dump());
    });
}

void FakeCloud::put_template(Json card) {
    std::lock_guard lock(templates_->mutex);
    // The slug is read before the card is moved. As in publishing, a known slug is replaced and a
    // new one goes to the end.
    if (Json* kept = templates_->card(card.value("slug", ""))) {
        *kept = std::move(card);
    } else {
        templates_->cards.push_back(std::move(card));
    }
}

// The path has to be given decoded, because the asset route decodes the query before its lookup.
void FakeCloud::put_template_asset(const std::string& slug, const std::string& path, std::string bytes) {
    std::lock_guard lock(templates_->mutex);
    templates_->assets[{slug, path}] = std::move(bytes);
}

void FakeCloud::put_template_package(const std::string& slug, std::string zip) {
    std::lock_guard lock(templates_->mutex);
    templates_->packages[slug] = std::move(zip);
}

std::vector<std::string> FakeCloud::published_templates() const {
    std::lock_guard lock(templates_->mutex);
    return templates_->published;
}

}  // namespace pelko::test
