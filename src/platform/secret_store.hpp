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

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The secret of `account`, or nothing when there is no such item. Throws Error with
    // the store's text when the store cannot be reached or the secret is not UTF-8 text.
    virtual std::optional<std::string> load(std::string_view service, std::string_view account) = 0;
    // Creates the item or replaces its secret. Throws Error.
    virtual void save(std::string_view service, std::string_view account, std::string_view secret) = 0;
    // Deletes the item; a missing item is no failure. Throws Error.
    virtual void remove(std::string_view service, std::string_view account) = 0;
};

// The desktop's Secret Service, items in its default collection (the login keyring),
// with the attributes "service" and "account".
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
