/*
 * Stops a request from carrying ids that belong to another organisation than the one its session
 * token speaks for. The check gathers id-shaped text from the address, the headers and a JSON
 * body, asks a registered lookup who owns those ids, and throws before anything is sent when a
 * known owner differs from the token's organisation. The lookup is shared state behind a mutex and
 * has to be registered first: until then requests pass unchecked. send_request runs the check
 * ahead of the transport, so a refusal reaches its caller as an exception.
 */
#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <set>

#include "cloud/cloud.hpp"
#include "identity/auth.hpp"
#include "util/log.hpp"
#include "util/percent.hpp"

namespace pelko::cloud {

namespace {

// Guards the pointer below, not the lookup behind it, which is called with the lock released.
std::mutex owners_mutex;
std::shared_ptr<const IdOwners> registered_owners;

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Crockford's base 32, as a ULID is written: no I, L, O or U, either case.
bool is_crockford(char c) {
    // Folding to upper case first lets one set of exclusions cover both cases, so 'u' is refused
    // just as 'U' is.
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (upper >= '0' && upper <= '9') return true;
    return upper >= 'A' && upper <= 'Z' && upper != 'I' && upper != 'L' && upper != 'O' && upper != 'U';
}

bool all_of(std::string_view text, bool (*test)(char)) { return std::all_of(text.begin(), text.end(), test); }

// 8-4-4-4-12 hexadecimal digits.
bool hyphenated_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Each hyphen follows its group: 8, then 8+1+4 = 13, 18 and 23, which leaves twelve digits
        // up to 36.
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !is_hex(text[i])) return false;
    }
    return true;
}

// Collects ids into the caller's vector, which must outlive this object. The set drops repeats
// while the vector keeps the order of first sight; the comparison is exact, so one id in two
// letter cases counts as two.
struct Found {
    std::vector<std::string>& ids;
    std::set<std::string> seen;

    void add(std::string_view id) {
        if (seen.emplace(id).second) ids.emplace_back(id);
    }

    // Every id standing alone in `text`: a run of letters and digits (a hyphenated UUID's first
    // group followed by the rest of it), bounded by anything else.
    void scan(std::string_view text) {
        std::size_t i = 0;
        while (i < text.size()) {
            if (!is_alnum(text[i])) {
                ++i;
                continue;
            }
            std::size_t end = i;
            while (end < text.size() && is_alnum(text[end])) ++end;
            const std::string_view run = text.substr(i, end - i);
            // substr cuts itself short near the end of the text, and hyphenated_uuid then fails on
            // the length. The last test refuses a UUID that runs straight on into another letter
            // or digit.
            if (run.size() == 8 && all_of(run, is_hex) && hyphenated_uuid(text.substr(i, 36)) &&
                (i + 36 == text.size() || !is_alnum(text[i + 36]))) {
                add(text.substr(i, 36));
                i += 36;
                continue;
            }
            if (run.size() == 32 && all_of(run, is_hex)) add(run);
            // 26 characters of 5 bits make 130 bits, but a ULID has 128, so its first character
            // cannot go above 7.
            if (run.size() == 26 && all_of(run, is_crockford) && run[0] >= '0' && run[0] <= '7') add(run);
            // Skipping the whole run means nothing is matched inside a longer one: 40 hexadecimal
            // digits yield no id.
            i = end;
        }
    }
};

// Header names compare without regard to case. The sizes must match first, because std::equal
// reads as many characters from the header's name as the other has.
bool named(const http_client::Header& header, std::string_view name) {
    return header.name.size() == name.size() &&
           std::equal(name.begin(), name.end(), header.name.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

std::optional<std::string> header_value(const std::vector<http_client::Header>& headers,
                                        std::string_view name) {
    for (const http_client::Header& header : headers)
        if (named(header, name)) return header.value;
    return std::nullopt;
}

}  // namespace

void set_id_owners(IdOwners owners) {
    std::lock_guard lock(owners_mutex);
    // An empty function clears the lookup and so turns the check off. A request already holding
    // the old pointer finishes with the old lookup.
    registered_owners = owners ? std::make_shared<const IdOwners>(std::move(owners)) : nullptr;
}

std::vector<std::string> named_ids(std::string_view address, const std::vector<http_client::Header>& headers,
                                   std::string_view json_body) {
    std::vector<std::string> ids;
    Found found{ids, {}};
    // Decoding comes first so that an id written with escapes, such as %2D for its hyphens, is
    // still recognised.
    found.scan(percent::decode(address));
    // The token says who is asking, not which rows are asked for, so its header is left out.
    for (const http_client::Header& header : headers)
        if (!named(header, "Authorization")) found.scan(header.value);
    found.scan(json_body);
    return ids;
}

void require_own_ids(const http_client::Request& request) {
    const std::optional<std::string> authorization = header_value(request.headers, "Authorization");
    constexpr std::string_view BEARER = "Bearer ";
    // Without a session nothing names an organisation the request would speak for.
    if (!authorization || !authorization->starts_with(BEARER)) return;
    std::shared_ptr<const IdOwners> owners;
    {
        std::lock_guard lock(owners_mutex);
        owners = registered_owners;
    }
    if (!owners) return;

    // Only what follows the base address is scanned, so an id-like run in the base itself is not
    // taken for a row.
    const std::string base = base_url();
    const std::string_view address = std::string_view(request.url).starts_with(base)
                                         ? std::string_view(request.url).substr(base.size())
                                         : std::string_view(request.url);
    std::string_view body;
    const std::optional<std::string> content_type = header_value(request.headers, "Content-Type");
    // Other content types are not scanned. The prefix test also accepts a charset parameter after
    // the type.
    if (request.body && content_type && content_type->starts_with("application/json")) body = *request.body;
    const std::vector<std::string> ids = named_ids(address, request.headers, body);
    if (ids.empty()) return;

    const std::string path(address.substr(0, address.find_first_of("?#")));
    std::map<std::string, IdOwner> known;
    try {
        known = (*owners)(ids);
    } catch (const std::exception& e) {
        // When ownership cannot be looked up the request is not sent, rather than sent unchecked.
        throw caused_by("could not tell whose rows the request to cloud " + path + " names", e);
    }
    const std::optional<std::string> token_org =
        auth::token_org_id(std::string_view(*authorization).substr(BEARER.size()));
    for (const std::string& id : ids) {
        const auto owner = known.find(id);
        // Ids the lookup does not know pass, since a run may merely look like an id. The first
        // known one of another organisation ends the request with that owner's own refusal text.
        if (owner == known.end() || owner->second.workos_org_id == token_org) continue;
        log::to_stderr("cloud " + path + ": not sent, since it names " + id +
                       ", a row of another organization than the session's");
        throw Error(owner->second.refusal);
    }
}

// For a caller that has an address and a token but no built request; no body is given, so only the
// address is checked.
void require_own_ids(std::string_view url, std::string_view access_token) {
    http_client::Request request;
    request.url = std::string(url);
    request.headers.push_back({"Authorization", "Bearer " + std::string(access_token), true});
    require_own_ids(request);
}

}  // namespace pelko::cloud
