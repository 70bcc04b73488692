#pragma once

#include <filesystem>
#include <string>

#include "core/opener.hpp"

namespace pelko::opener {

// The desktop's standard interfaces: the file manager's org.freedesktop.FileManager1
// ShowItems on the session bus, falling back to opening the file's folder; URLs and
// files through the desktop's default applications. Nothing waits for the
// application that is started.
class DesktopOpener : public Opener {
public:
    void reveal(const std::filesystem::path& path) override;
    void open_url(const std::string& url) override;
    void open_path(const std::filesystem::path& path) override;
};

}  // namespace pelko::opener
