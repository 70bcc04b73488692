/*
 * Gives tests a private HOME and extra environment values on top of the skills world, with paths
 * to the agents folder, the secrets file and the fixtures.
 */
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "skills_world.hpp"

// A skills world whose tool-server secrets go to the development file inside the test's home.
namespace pelko::test {

class PluginsWorld : public SkillsWorld {
protected:
    // Must be declared before home_env, which takes its path; base is ready because base class
    // members are built first.
    fs::path home = make_private(base / "home");
    ScopedEnv home_env{"HOME", home.c_str()};
    ScopedEnv gate_env{"PELKO_UNSAFE_ENV", "1"};
    ScopedEnv store_env{"PELKO_SESSION_STORE", "file"};

    fs::path agents_home() const { return root / ".agents"; }
    fs::path secrets_file() const { return home / ".pelko" / "dev-mcp-secrets.json"; }
    // A missing file reads as an empty object, while malformed JSON throws.
    nlohmann::json secrets() const {
        std::ifstream file(secrets_file());
        if (!file) return nlohmann::json::object();
        return nlohmann::json::parse(file);
    }
    static fs::path fixture(const std::string& name) {
        return fs::path(PELKO_SOURCE_DIR) / "tests" / "capabilities" / "fixtures" / name;
    }
};

}  // namespace pelko::test
