#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/embedded_db.hpp"
#include "core/paths.hpp"
#include "platform/socket_client.hpp"
#include "util/log.hpp"

// The `tavlin` command. `tavlin ipc …` is a client of the running program and is answered here:
// loading the program itself, with its desktop libraries, takes tens of milliseconds before the
// first line of it runs, where this client loads in one or two. Every other use is the program
// itself, tavlin-app beside this file, which replaces this process with the same arguments, so
// the process id, the environment and what argv[0] says stay as they were given.
int main(int argc, char** argv) {
    using namespace pelko;
    if (argc > 1 && std::string_view(argv[1]) == "ipc") {
        auto data = paths::try_app_data_dir();
        if (!data) {
            log::to_stderr("could not resolve the app data directory");
            return 1;
        }
        return socket_transport::ipc_client(paths::instance_socket_path(*data),
                                            std::vector<std::string>(argv + 2, argv + argc));
    }
    // The server of an existing cluster starts now, so that it comes up while the program loads;
    // the program takes it and the instance lock over.
    std::optional<embedded_db::EarlyStart> early;
    if (auto data = paths::try_app_data_dir()) {
        early = embedded_db::start_early(*data, paths::instance_lock_path(*data));
        if (early && !embedded_db::hand_over_early(*early)) {
            embedded_db::stop_early(early->server);
            early.reset();
        }
    }
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        log::to_stderr("pelko: could not find the program beside this command: " + error.message());
        return 1;
    }
    const std::filesystem::path program = self.parent_path() / "tavlin-app";
    ::execv(program.c_str(), argv);
    log::to_stderr("pelko: could not start " + program.string() + ": " + std::strerror(errno));
    return 1;
}
