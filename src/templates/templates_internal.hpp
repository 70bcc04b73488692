#pragma once

#include <filesystem>

// Shared by the export and the publication inside the templates module only.
namespace pelko::templates {

// Records a package zip this process wrote, so that publishing accepts it and nothing else.
void remember_export(const std::filesystem::path& zip);

// Whether the path is exactly one of the remembered zips.
bool was_exported(const std::filesystem::path& zip);

}  // namespace pelko::templates
