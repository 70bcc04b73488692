#include "support/desktop_program.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/process.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"

namespace pelko::test {
namespace {

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

int shift_of(unsigned long mask) {
    int shift = 0;
    while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

}  // namespace

std::optional<std::string> display_name() { return env_value("DISPLAY"); }

struct TestDisplay::Server {
    process::Child child;
};

TestDisplay::TestDisplay() {
    if (auto name = display_name()) {
        name_ = *name;
        return;
    }
    process::Spec spec;
    spec.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
    spec.stderr_stream = process::Stream::Null;
    server_ = std::make_unique<Server>(Server{process::Child::spawn(spec)});
    // Xvfb writes the number of the display it took once it accepts clients.
    std::string number;
    pollfd entry{server_->child.stdout_pipe().get(), POLLIN, 0};
    while (number.find('\n') == std::string::npos && ::poll(&entry, 1, 30000) > 0) {
        char buffer[16];
        const ssize_t got = ::read(entry.fd, buffer, sizeof buffer);
        if (got <= 0) break;
        number.append(buffer, static_cast<std::size_t>(got));
    }
    if (number.find('\n') == std::string::npos) throw std::runtime_error("Xvfb did not start");
    name_ = ":" + number.substr(0, number.find('\n'));
}

TestDisplay::~TestDisplay() = default;

void install_test_browser(const std::filesystem::path& home, const std::filesystem::path& script,
                          const std::vector<std::string>& schemes) {
    std::string mime_types;
    std::string defaults = "[Default Applications]\n";
    for (const std::string& scheme : schemes) {
        mime_types += "x-scheme-handler/" + scheme + ";";
        defaults += "x-scheme-handler/" + scheme + "=test-browser.desktop\n";
    }
    write_file(home / "d" / "applications" / "test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Test browser\nExec=/usr/bin/python3 " +
                   script.string() + " %u\nMimeType=" + mime_types + "\nNoDisplay=true\n");
    write_file(home / "c" / "mimeapps.list", defaults);
}

Program::Options window_options(std::map<std::string, std::optional<std::string>> extra_env) {
    Program::Options options;
    options.args = {};
    options.env = {
        {"DISPLAY", display_name()},
        {"DBUS_SESSION_BUS_ADDRESS", env_value("DBUS_SESSION_BUS_ADDRESS")},
        {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
        {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
        {"LIBGL_ALWAYS_SOFTWARE", "1"},
        {"NO_AT_BRIDGE", "1"},
    };
    for (auto& [name, value] : extra_env) options.env[name] = std::move(value);
    return options;
}

std::filesystem::path output_dir() {
    std::filesystem::path dir;
    if (auto configured = env_value("PELKO_TEST_OUTPUT_DIR")) {
        dir = *configured;
    } else {
        std::error_code error;
        auto binary = std::filesystem::read_symlink("/proc/self/exe", error);
        dir = binary.parent_path() / "test-output";
    }
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error || ::access(dir.c_str(), W_OK) != 0) dir = temp_dir("out");
    return dir;
}

bool process_alive(pid_t pid) {
    const char state = process_state(pid);
    return state != 0 && state != 'Z';
}

std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
    std::vector<pid_t> children;
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string pid = entry->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat;
        try {
            stat = read_file(entry->path() / "stat");
        } catch (const std::exception&) {
            continue;  // a process that ended while it was read is no one's child any more
        }
        // "123 (name) S 45 …": the parent follows the state.
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
        if (stat.substr(open + 1, close - open - 1) != name) continue;
        if (std::stoi(stat.substr(close + 4)) == parent) children.push_back(std::stoi(pid));
    }
    return children;
}

std::size_t Screenshot::count(std::uint8_t r, std::uint8_t g, std::uint8_t b, int tolerance) const {
    std::size_t matching = 0;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
        if (std::abs(rgb[i] - r) <= tolerance && std::abs(rgb[i + 1] - g) <= tolerance &&
            std::abs(rgb[i + 2] - b) <= tolerance) {
            ++matching;
        }
    }
    return matching;
}

void Screenshot::save_png(const std::filesystem::path& path) const {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height,
                                                 width * 3, nullptr, nullptr);
    GError* error = nullptr;
    gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        std::string message = error != nullptr ? error->message : "unknown error";
        if (error != nullptr) g_error_free(error);
        throw std::runtime_error("save " + path.string() + ": " + message);
    }
}

struct Screen::Impl {
    Display* display = nullptr;

    std::string title_of(Window window) const {
        Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
        Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        std::string title;
        if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &items,
                               &after, &data) == Success &&
            data != nullptr) {
            title.assign(reinterpret_cast<char*>(data), items);
            XFree(data);
            return title;
        }
        char* name = nullptr;
        if (XFetchName(display, window, &name) != 0 && name != nullptr) {
            title = name;
            XFree(name);
        }
        return title;
    }

    std::vector<Window> toplevels(const std::string& title) const {
        Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
        unsigned int count = 0;
        std::vector<Window> found;
        if (XQueryTree(display, root, &root, &parent, &children, &count) == 0) return found;
        for (unsigned int i = 0; i < count; ++i) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, children[i], &attributes) == 0) continue;
            if (attributes.map_state != IsViewable) continue;
            if (title_of(children[i]) == title) found.push_back(children[i]);
        }
        if (children != nullptr) XFree(children);
        return found;
    }
};

Screen::Screen() : impl_(std::make_unique<Impl>()) {
    impl_->display = XOpenDisplay(nullptr);
    if (impl_->display == nullptr) throw std::runtime_error("cannot open the display");
}

Screen::~Screen() { XCloseDisplay(impl_->display); }

std::vector<unsigned long> Screen::shown_windows(const std::string& title) const {
    auto windows = impl_->toplevels(title);
    return {windows.begin(), windows.end()};
}

int Screen::request_close(const std::string& title) const {
    Atom protocols = XInternAtom(impl_->display, "WM_PROTOCOLS", False);
    Atom delete_window = XInternAtom(impl_->display, "WM_DELETE_WINDOW", False);
    int asked = 0;
    for (Window window : impl_->toplevels(title)) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(delete_window);
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(impl_->display, window, False, NoEventMask, &event);
        ++asked;
    }
    XFlush(impl_->display);
    return asked;
}

std::optional<std::pair<int, int>> Screen::size_of(const std::string& title) const {
    auto windows = impl_->toplevels(title);
    if (windows.empty()) return std::nullopt;
    XWindowAttributes attributes;
    if (XGetWindowAttributes(impl_->display, windows.front(), &attributes) == 0) return std::nullopt;
    return std::make_pair(attributes.width, attributes.height);
}

Screenshot Screen::capture() const {
    Window root = DefaultRootWindow(impl_->display);
    XWindowAttributes attributes;
    XGetWindowAttributes(impl_->display, root, &attributes);
    XImage* image = XGetImage(impl_->display, root, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) throw std::runtime_error("cannot read the screen");
    Screenshot shot;
    shot.width = attributes.width;
    shot.height = attributes.height;
    shot.rgb.reserve(static_cast<std::size_t>(shot.width) * shot.height * 3);
    int red = shift_of(image->red_mask), green = shift_of(image->green_mask),
        blue = shift_of(image->blue_mask);
    for (int y = 0; y < shot.height; ++y) {
        for (int x = 0; x < shot.width; ++x) {
            unsigned long pixel = XGetPixel(image, x, y);
            shot.rgb.push_back(static_cast<std::uint8_t>((pixel & image->red_mask) >> red));
            shot.rgb.push_back(static_cast<std::uint8_t>((pixel & image->green_mask) >> green));
            shot.rgb.push_back(static_cast<std::uint8_t>((pixel & image->blue_mask) >> blue));
        }
    }
    XDestroyImage(image);
    return shot;
}

EventListener::EventListener(const std::filesystem::path& socket_path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("connect to " + socket_path.string() + ": " + std::strerror(errno));
    }
    std::string subscribe = R"({"id":1,"subscribe":true})"
                            "\n";
    ::send(fd_, subscribe.data(), subscribe.size(), MSG_NOSIGNAL);
    reader_ = std::thread([this] {
        std::string buffer;
        char chunk[4096];
        while (true) {
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return;
            buffer.append(chunk, static_cast<std::size_t>(n));
            for (auto newline = buffer.find('\n'); newline != std::string::npos;
                 newline = buffer.find('\n')) {
                auto message = nlohmann::json::parse(buffer.substr(0, newline), nullptr, false);
                buffer.erase(0, newline + 1);
                if (message.is_object() && message.contains("event")) {
                    std::lock_guard lock(mutex_);
                    events_.push_back(std::move(message));
                } else if (message.is_object() && message.contains("id") && message["id"] == 1) {
                    std::lock_guard lock(mutex_);
                    subscribed_ = true;
                }
            }
        }
    });
    eventually(
        [this] {
            std::lock_guard lock(mutex_);
            return subscribed_;
        },
        std::chrono::seconds(60));
}

EventListener::~EventListener() {
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
}

std::vector<nlohmann::json> EventListener::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

bool EventListener::wait_for(const std::string& event, std::chrono::milliseconds timeout) const {
    return eventually(
        [&] {
            for (const auto& message : events()) {
                if (message["event"] == event) return true;
            }
            return false;
        },
        timeout);
}

}  // namespace pelko::test
