#include "platform/secret_store.hpp"

#include <libsecret/secret.h>

#include <mutex>

#include "util/error.hpp"
#include "util/glib.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace pelko::secret_store {
namespace {

constexpr std::string_view TARGET = "pelko_lib::secret_store";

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

using ErrorPtr = glib::GPtr<GError>;

struct SecretValueDeleter {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, SecretValueDeleter>;

using TablePtr = glib::GPtr<GHashTable>;

struct ItemListDeleter {
    void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using ItemListPtr = std::unique_ptr<GList, ItemListDeleter>;

// What a locked collection makes of a read or a delete when its unlock is refused.
constexpr std::string_view LOCKED = "the keyring is locked";

TablePtr attributes_of(const std::string& service, const std::string& account) {
    return TablePtr(
        secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr));
}

std::string text_of(const GError* error) {
    return error != nullptr && error->message != nullptr ? error->message : "unknown error";
}

[[noreturn]] void fail(std::string_view what, GError* raw) {
    ErrorPtr error(raw);
    throw Error("secret service: " + std::string(what) + ": " + text_of(error.get()));
}

// The bus's answers that say nobody serves the Secret Service: no owner of its name and
// nothing that could be started for it, or a start that failed. Everything else (a
// locked collection, a refused prompt, a time-out of a running service) is the
// service's own failure.
bool names_no_service(const GError* error) {
    if (error == nullptr || error->domain != G_DBUS_ERROR) return false;
    switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
        case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
        case G_DBUS_ERROR_SPAWN_FILE_INVALID:
        case G_DBUS_ERROR_SPAWN_NO_MEMORY:
            return true;
        default:
            return false;
    }
}

// Every call finds the service absent the same way, so the first one says so and the
// others stay quiet.
void note_unreachable(const std::string& cause) {
    static std::once_flag once;
    std::call_once(once, [&cause] {
        log::warn(TARGET, "no Secret Service is reachable ({}); secrets read as absent and cannot be saved",
                  cause);
    });
}

// Runs one libsecret call, given its error out-parameter. Gives why no Secret Service is
// reachable, or nothing when the call was answered; throws Error, with `what` and
// libsecret's text, on any other failure.
template <class Call>
std::optional<std::string> unreachable_for(std::string_view what, Call&& call) {
    // libsecret would connect to the session bus itself, but its failure to do so comes
    // out as a plain I/O error that cannot be told apart from the service's own; asking
    // first settles it. The connection is the process's shared one, so once it is open
    // this costs a look-up.
    GError* raw = nullptr;
    auto bus = glib::take(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    std::optional<std::string> cause;
    if (!bus) {
        ErrorPtr error(raw);
        cause = "no session bus: " + text_of(error.get());
    } else {
        bus.reset();
        call(&raw);
        if (raw == nullptr) return std::nullopt;
        if (!names_no_service(raw)) fail(what, raw);
        ErrorPtr error(raw);
        cause = text_of(error.get());
    }
    note_unreachable(*cause);
    return cause;
}

std::mutex current_mutex;
std::shared_ptr<SecretStore> replacement;

}  // namespace

std::optional<std::string> SecretServiceStore::load(std::string_view service, std::string_view account) {
    const std::string what = "could not read the secret";
    TablePtr attributes = attributes_of(std::string(service), std::string(account));
    // A search rather than a password look-up: the look-up answers nothing at all both for
    // a locked item whose unlock was refused and for a secret whose content type is not
    // text, where the search hands over the item and the stored bytes as they are.
    ItemListPtr items;
    auto unreachable = unreachable_for(what, [&](GError** error) {
        items.reset(secret_service_search_sync(
            nullptr, schema(), attributes.get(),
            static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
            error));
    });
    if (unreachable || !items) return std::nullopt;
    // An item found without its secret stayed locked.
    ValuePtr value(secret_item_get_secret(SECRET_ITEM(items->data)));
    if (!value) throw Error("secret service: " + what + ": " + std::string(LOCKED));
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    std::string text(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    // A NUL byte is refused too: no caller could pass such a secret on as a C string.
    if (text.find('\0') != std::string::npos || !unicode::is_valid_utf8(text)) {
        throw Error("secret service: the stored secret is not UTF-8 text");
    }
    return text;
}

void SecretServiceStore::save(std::string_view service, std::string_view account, std::string_view secret) {
    const std::string service_text(service), account_text(account), secret_text(secret);
    const std::string label = "Tavlin (" + account_text + ")";
    gboolean stored = FALSE;
    auto unreachable = unreachable_for("could not store the secret", [&](GError** error) {
        stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                            secret_text.c_str(), nullptr, error, "service",
                                            service_text.c_str(), "account", account_text.c_str(), nullptr);
    });
    // Nothing can be kept where nothing runs; saying so beats a sign-in that is gone at
    // the next look-up.
    if (unreachable) throw Error(std::string(NO_SECRET_SERVICE), {*unreachable});
    if (!stored) fail("could not store the secret", nullptr);
}

void SecretServiceStore::remove(std::string_view service, std::string_view account) {
    const std::string what = "could not delete the secret";
    const std::string service_text(service), account_text(account);
    gboolean deleted = FALSE;
    // With no service there is nothing to delete.
    if (unreachable_for(what, [&](GError** error) {
            deleted = secret_password_clear_sync(schema(), nullptr, error, "service", service_text.c_str(),
                                                 "account", account_text.c_str(), nullptr);
        })) {
        return;
    }
    if (deleted) return;
    // FALSE without an error means nothing was deleted: either there was no such item, or
    // it sits in a locked collection whose unlock was refused, and then it is still there.
    TablePtr attributes = attributes_of(service_text, account_text);
    ItemListPtr left;
    unreachable_for(what, [&](GError** error) {
        left.reset(secret_service_search_sync(nullptr, schema(), attributes.get(), SECRET_SEARCH_NONE,
                                              nullptr, error));
    });
    if (left) throw Error("secret service: " + what + ": " + std::string(LOCKED));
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
