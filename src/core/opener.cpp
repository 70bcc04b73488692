#include "core/opener.hpp"

#include <mutex>

#include "util/error.hpp"

namespace pelko::opener {
namespace {

std::mutex current_mutex;
std::shared_ptr<Opener> current_opener = std::make_shared<HeadlessOpener>();

}  // namespace

void HeadlessOpener::reveal(const std::filesystem::path& path) {
    throw Error("there is no desktop session to show " + path.string() + " in");
}

void HeadlessOpener::open_url(const std::string& url) {
    throw Error("there is no desktop session to open " + url + " in");
}

void HeadlessOpener::open_path(const std::filesystem::path& path) {
    throw Error("there is no desktop session to open " + path.string() + " in");
}

std::shared_ptr<Opener> current_ptr() {
    std::lock_guard lock(current_mutex);
    return current_opener;
}

void set_current(std::shared_ptr<Opener> opener) {
    std::lock_guard lock(current_mutex);
    current_opener = std::move(opener);
}

}  // namespace pelko::opener
