#include "support/x_tools.hpp"

#include <X11/Xlib.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "core/runtime.hpp"
#include "support/pg.hpp"

namespace pelko::test {

using namespace std::chrono_literals;

bool pump_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

bool settle_main() {
    auto settled = std::make_shared<std::atomic<bool>>(false);
    runtime::post_main([settled] { *settled = true; });
    return pump_until([&] { return settled->load(); });
}

process::Result run_x_tool(const std::string& tool, const std::vector<std::string>& args) {
    process::Spec spec;
    spec.argv = {"/usr/bin/" + tool};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    auto result = std::async(std::launch::async, [spec] { return process::run(spec, 30s); });
    pump_until([&] { return result.wait_for(0ms) == std::future_status::ready; }, 40s);
    return result.get();
}

void put_on_clipboard(const std::string& target, const std::string& data) {
    std::unique_ptr<Display, decltype(&XCloseDisplay)> display(XOpenDisplay(nullptr), &XCloseDisplay);
    ASSERT_TRUE(display) << "no X display";
    const Atom clipboard = XInternAtom(display.get(), "CLIPBOARD", False);
    const Window before = XGetSelectionOwner(display.get(), clipboard);
    // xclip stays behind to serve the selection; it must hold none of this process's pipes.
    auto file = temp_dir("xclip") / "data";
    std::ofstream(file, std::ios::binary) << data;
    process::Spec spec;
    spec.argv = {"/usr/bin/xclip", "-selection", "clipboard", "-t", target, "-i", file.string()};
    spec.stdout_stream = process::Stream::Null;
    spec.stderr_stream = process::Stream::Null;
    auto result = process::run(spec, 30s);
    ASSERT_TRUE(result.succeeded()) << result.err;
    // The xclip that ends has only queued its claim of the selection; the one it leaves behind
    // sends it once it runs. Until then the clipboard is the earlier owner's, and an owner that
    // comes after, such as a paste, would be overtaken by this late claim.
    ASSERT_TRUE(pump_until(
        [&] {
            const Window now = XGetSelectionOwner(display.get(), clipboard);
            return now != None && now != before;
        },
        30s))
        << "xclip never took the clipboard";
}

std::string read_clipboard(const std::string& target) {
    auto result = run_x_tool("xclip", {"-selection", "clipboard", "-t", target, "-o"});
    EXPECT_TRUE(result.succeeded()) << target << ": " << result.err;
    return result.out;
}

}  // namespace pelko::test
