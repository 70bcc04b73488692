#include "cloud/cloud.hpp"
#include "net/outcome.hpp"
#include "templates/tasks_internal.hpp"
#include "templates/templates.hpp"
#include "util/base64.hpp"
#include "util/percent.hpp"
#include "util/unicode.hpp"

namespace pelko::templates {

namespace {

// The catalog's reply: one unreadable card fails the whole list.
struct CardList {
    std::vector<TemplateCard> cards;
    static CardList from_json(const nlohmann::json& value) { return {json::records_of<TemplateCard>(value)}; }
};

// The answer of `call`; a request that got no whole answer is told by what became of it, since
// the client's own text names the cloud's internal address.
template <class Call>
auto told_without_address(std::string_view what, Call&& call) {
    try {
        return call();
    } catch (const http_client::TransportError& e) {
        if (e.kind() == http_client::TransportError::Kind::Cancelled) throw;
        throw Error(std::string(what) + ": " + tasks::failure_reason(e), Error::Origin::Http);
    }
}

}  // namespace

void check_template_slug(std::string_view slug) {
    if (!is_kebab_slug(slug)) throw Error("invalid template slug");
}

std::string asset_query_value(std::string_view path) { return percent::encode(path, "-._/"); }

std::string asset_media_type(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    const std::string extension =
        unicode::to_lower(dot == std::string_view::npos ? path : path.substr(dot + 1));
    if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
    if (extension == "webp") return "image/webp";
    return "image/png";
}

std::vector<TemplateCard> catalog() {
    return told_without_address("the template catalog",
                                [] { return cloud::call_json<CardList>("GET", "/templates/catalog").cards; });
}

TemplateCard detail(const std::string& slug) {
    check_template_slug(slug);
    return told_without_address("the template",
                                [&] { return cloud::call_json<TemplateCard>("GET", "/templates/" + slug); });
}

std::string asset(const std::string& slug, const std::string& path) {
    check_template_slug(slug);
    const std::string bytes =
        cloud::fetch_bytes("/templates/" + slug + "/asset?path=" + asset_query_value(path));
    return "data:" + asset_media_type(path) + ";base64," + base64::encode(bytes);
}

}  // namespace pelko::templates
