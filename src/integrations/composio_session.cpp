#include "integrations/composio_session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <map>

#include "cloud/cloud.hpp"
#include "integrations/composio.hpp"
#include "util/error.hpp"

namespace pelko::composio {

namespace {

// The session answer: a url (may be missing) and the headers the server must be sent.
struct SessionAnswer {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;

    static SessionAnswer from_json(const json::Json& value) {
        json::ObjectReader reader(value, "SessionAnswer");
        SessionAnswer answer;
        if (const json::Json* url = reader.find("url"); url != nullptr && !url->is_null())
            answer.url = json::read<std::string>(*url);
        if (const json::Json* headers = reader.find("headers"); headers != nullptr && !headers->is_null()) {
            if (!headers->is_object()) json::invalid_type(*headers, "a map");
            for (const auto& [name, header_value] : headers->items())
                answer.headers.emplace_back(name, json::read<std::string>(header_value));
        }
        return answer;
    }
};

const ConnectionView* find_enabled(const std::vector<ConnectionView>& all, const auto& matches) {
    const auto found = std::find_if(all.begin(), all.end(), [&](const ConnectionView& connection) {
        return connection.enabled && matches(connection);
    });
    return found == all.end() ? nullptr : &*found;
}

}  // namespace

std::vector<std::string> project_app_slugs(const db::Pool& pool, const std::string& home_project_id) {
    db::Result result = pool.acquire()->exec(
        R"(select capability_ref from capability_attachment where capability_kind = 'app' and scope_kind = 'project' and scope_id = $1 and state = 'active')",
        {db::param(home_project_id)});
    std::vector<std::string> slugs;
    for (int row = 0; row < result.rows(); ++row) slugs.push_back(result.text(row, 0));
    return slugs;
}

std::vector<std::string> project_connection_ids(const db::Pool& pool, const std::vector<std::string>& apps,
                                                const std::string& home_project_id) {
    const std::vector<ConnectionView> all = connections();
    std::map<std::string, std::string> chosen;
    try {
        db::Result result = pool.acquire()->exec(
            R"(select toolkit_slug, connection_id from composio_project_connection where home_project_id = $1)",
            {db::param(home_project_id)});
        for (int row = 0; row < result.rows(); ++row) chosen[result.text(row, 0)] = result.text(row, 1);
    } catch (const std::exception&) {
        // Without the choices every app uses its default connection.
    }
    std::vector<std::string> ids;
    for (const std::string& app : apps) {
        const ConnectionView* picked = nullptr;
        if (auto choice = chosen.find(app); choice != chosen.end()) {
            picked = find_enabled(all, [&](const ConnectionView& c) { return c.id == choice->second; });
        }
        if (picked == nullptr)
            picked =
                find_enabled(all, [&](const ConnectionView& c) { return c.toolkit == app && c.is_default; });
        if (picked == nullptr)
            picked = find_enabled(all, [&](const ConnectionView& c) { return c.toolkit == app; });
        // The Tool Router takes one connection per toolkit, and each id once.
        if (picked != nullptr && std::find(ids.begin(), ids.end(), picked->id) == ids.end())
            ids.push_back(picked->id);
    }
    return ids;
}

std::optional<mcp::McpServerSpec> resolve_spawn_spec(const std::optional<std::vector<std::string>>& only) {
    json::Json body = json::Json::object();
    if (only) body["only"] = *only;
    SessionAnswer answer;
    try {
        answer = cloud::call_json_body<SessionAnswer>("POST", "/composio/session", cloud::JsonBody(body));
    } catch (const std::exception& e) {
        std::cerr << "composio: Tool Router session unavailable: " << full_message(e) << '\n';
        return std::nullopt;
    }
    if (answer.url.empty()) {
        std::cerr << "composio: Tool Router session empty (only="
                  << (only ? json::Json(*only).dump() : "none") << ") \u2014 no Composio tools injected\n";
        return std::nullopt;
    }
    mcp::HttpServer server{"composio", answer.url, {}, {}};
    for (std::size_t n = 0; n < answer.headers.size(); ++n) {
        server.headers.push_back({answer.headers[n].first, fmt::format("COMPOSIO_HDR_{}", n),
                                  std::move(answer.headers[n].second)});
    }
    return server;
}

}  // namespace pelko::composio
