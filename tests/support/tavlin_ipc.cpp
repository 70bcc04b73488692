#include "support/tavlin_ipc.hpp"

#include <glib.h>

namespace pelko::test {

IpcAnswer tavlin_ipc(const Program& program, const std::string& command, const nlohmann::json& args) {
    const Finished finished = run_tavlin({"ipc", command, args.dump()}, program.environment());
    if (finished.exit_code != 0) return {false, finished.err};
    return {true, nlohmann::json::parse(finished.out)};
}

std::string base64(const std::string& bytes) {
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string text(encoded);
    g_free(encoded);
    return text;
}

}  // namespace pelko::test
