#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.hpp"

// What the files of the embedded server share and nothing else uses.
namespace pelko::embedded_db::internal {

// One run of a server program (initdb, pg_ctl, postgres --version, pg_dump, kill).
struct ChildSpec {
    std::vector<std::string> argv{};
    std::vector<std::pair<std::string, std::string>> set_env{};
    std::optional<std::chrono::steady_clock::duration> timeout{};
};

// Runs the program to its end with standard input from /dev/null, capturing both outputs;
// every variable that could change where libpq connects or which password it sends is dropped
// from its environment, so our own arguments and password file decide.
process::Result run_child(const ChildSpec& spec);

// The variables run_child drops; a server started by other means drops them too.
std::vector<std::string> libpq_overrides();

// Why a run failed, for an error's cause: the start's error, "timed out", the trimmed standard
// error, else the trimmed standard output, else "exited with status N".
std::string child_error_text(const process::Result& result);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_text(const std::filesystem::path& path);

// The password of the first line of the password file; throws when it is missing or empty.
std::string read_password(const std::filesystem::path& path);

// A file of mode 0600 named "<prefix>-XXXXXX" in `folder`, holding `line` for one child process to
// read (a libpq password file, initdb's password), removed when this goes.
class SecretFile {
public:
    SecretFile(const std::filesystem::path& folder, std::string_view prefix, std::string_view line);
    ~SecretFile();
    SecretFile(const SecretFile&) = delete;
    SecretFile& operator=(const SecretFile&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A line on standard error, flushed at once.
void print_line(const std::string& line);

// Throws Error(ROOT_REFUSED) when this process runs as root.
void refuse_root();

// A port of `host` that nothing listens on now.
uint16_t free_port(const std::string& host);

// The cluster's control file, which the server rewrites at every start and at its shutdown.
std::filesystem::path control_file(const std::filesystem::path& app_data_dir);

// The server's command line: postgres with the data directory, the port and each setting as an
// argument of its own; a setting outside a plain set of characters is refused.
std::vector<std::string> server_arguments(const std::filesystem::path& bin_dir,
                                          const std::filesystem::path& data_dir, uint16_t port,
                                          const std::map<std::string, std::string>& configuration);

}  // namespace pelko::embedded_db::internal
