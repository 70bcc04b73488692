#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Secrets of the application in the desktop's secret store: generic secrets looked up
// by service and account, like generic passwords in a keychain. The Secret Service
// (through libsecret) is the real one; tests may put another in its place.
namespace pelko::secret_store {

// The service name of every secret of the application.
inline constexpr std::string_view SERVICE = "ai.pelko.desktop";

// The failure of a save where no Secret Service is reachable.
inline constexpr std::string_view NO_SECRET_SERVICE =
    "no Secret Service is running for this user (start the program in a desktop session, or run a keyring "
    "daemon on the session bus)";

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The secret of `account`, or nothing when there is no such item. Throws Error with
    // the store's text when the store fails or the secret is not UTF-8 text.
    virtual std::optional<std::string> load(std::string_view service, std::string_view account) = 0;
    // Creates the item or replaces its secret. Throws Error.
    virtual void save(std::string_view service, std::string_view account, std::string_view secret) = 0;
    // Deletes the item; a missing item is no failure. Throws Error.
    virtual void remove(std::string_view service, std::string_view account) = 0;
};

// The desktop's Secret Service, items in its default collection (the login keyring),
// with the attributes "service" and "account". Where no Secret Service is reachable (no
// session bus, nobody serving the service's name, a service that fails to start), the
// store reads as an empty one: load finds nothing and remove succeeds, while save throws
// Error with NO_SECRET_SERVICE. The first such call logs it once at Warn. A service that
// answers but fails (locked and refused, a secret that is not text) is an error.
class SecretServiceStore : public SecretStore {
public:
    std::optional<std::string> load(std::string_view service, std::string_view account) override;
    void save(std::string_view service, std::string_view account, std::string_view secret) override;
    void remove(std::string_view service, std::string_view account) override;
};

// The store in use: the Secret Service unless replaced.
std::shared_ptr<SecretStore> current();
// Replaces the store in use (nullptr restores the Secret Service); for tests.
void set_current(std::shared_ptr<SecretStore> store);

}  // namespace pelko::secret_store
