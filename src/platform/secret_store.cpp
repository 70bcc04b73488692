#include "platform/secret_store.hpp"

#include <libsecret/secret.h>

#include <mutex>

#include "util/error.hpp"

namespace pelko::secret_store {
namespace {

// Items carry the service and the account as attributes; the schema name is not
// matched, so the items stay readable whatever name a later version gives its schema.
const SecretSchema* schema() {
    static const SecretSchema value = {
        "ai.pelko.desktop.Secret",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &value;
}

struct GErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

[[noreturn]] void fail(std::string_view what, GError* raw) {
    ErrorPtr error(raw);
    std::string text = error && error->message ? error->message : "unknown error";
    throw Error("secret service: " + std::string(what) + ": " + text);
}

std::mutex current_mutex;
std::shared_ptr<SecretStore> replacement;

}  // namespace

std::optional<std::string> SecretServiceStore::load(std::string_view service, std::string_view account) {
    const std::string service_text(service), account_text(account);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service_text.c_str(),
                                                "account", account_text.c_str(), nullptr);
    if (error != nullptr) fail("could not read the secret", error);
    if (secret == nullptr) return std::nullopt;
    std::string value(secret);
    secret_password_free(secret);
    if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) {
        throw Error("secret service: the stored secret is not UTF-8 text");
    }
    return value;
}

void SecretServiceStore::save(std::string_view service, std::string_view account, std::string_view secret) {
    const std::string service_text(service), account_text(account), secret_text(secret);
    const std::string label = "Tavlin (" + account_text + ")";
    GError* error = nullptr;
    gboolean stored = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret_text.c_str(), nullptr, &error, "service",
        service_text.c_str(), "account", account_text.c_str(), nullptr);
    if (error != nullptr || !stored) fail("could not store the secret", error);
}

void SecretServiceStore::remove(std::string_view service, std::string_view account) {
    const std::string service_text(service), account_text(account);
    GError* error = nullptr;
    // FALSE without an error means there was nothing to delete.
    secret_password_clear_sync(schema(), nullptr, &error, "service", service_text.c_str(), "account",
                               account_text.c_str(), nullptr);
    if (error != nullptr) fail("could not delete the secret", error);
}

std::shared_ptr<SecretStore> current() {
    static const auto desktop = std::make_shared<SecretServiceStore>();
    std::lock_guard lock(current_mutex);
    if (replacement) return replacement;
    return desktop;
}

void set_current(std::shared_ptr<SecretStore> store) {
    std::lock_guard lock(current_mutex);
    replacement = std::move(store);
}

}  // namespace pelko::secret_store
