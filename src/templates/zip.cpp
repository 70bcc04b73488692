#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "templates/templates.hpp"
#include "util/atomic_file.hpp"
#include "util/unicode.hpp"

namespace pelko::templates {

namespace fs = std::filesystem;

namespace {

struct ArchiveDiscarder {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveDiscarder>;

// 1980-01-01 00:00:00 in the MS-DOS date and time fields: the earliest time a zip holds, so
// two exports of the same files give the same entries whatever the files' own times.
constexpr zip_uint16_t DOS_TIME = 0;
constexpr zip_uint16_t DOS_DATE = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint32_t REGULAR_FILE_0644 = 0100644;

[[noreturn]] void fail(zip_t* archive, const std::string& what) {
    throw Error(what + ": " + zip_strerror(archive), Error::Origin::Io);
}

// The largest file a zip holds without its large-file extension, which packages never use.
constexpr std::uintmax_t MAX_ENTRY_BYTES = 4'294'967'295;

std::string entry_name(const fs::path& relative) {
    std::string name;
    for (const fs::path& part : relative)
        name += (name.empty() ? "" : "/") + unicode::decode_lossy(part.string());
    return name;
}

void add_entry(zip_t* archive, const fs::path& source, const fs::path& relative) {
    const std::string name = entry_name(relative);
    // Refused before the file is read: libzip would switch to the large-file format by itself.
    if (fs::is_regular_file(source) && fs::file_size(source) > MAX_ENTRY_BYTES) {
        throw Error("zip " + name + ": file is larger than " + std::to_string(MAX_ENTRY_BYTES) + " bytes",
                    Error::Origin::Io);
    }
    const std::string bytes = atomic_file::read_contents(source);
    // libzip reads the buffer when the archive is closed; it owns this copy and frees it then.
    void* copy = std::malloc(bytes.empty() ? 1 : bytes.size());
    if (copy == nullptr) throw Error("out of memory packing " + relative.string());
    std::memcpy(copy, bytes.data(), bytes.size());
    zip_source_t* buffer = zip_source_buffer(archive, copy, bytes.size(), 1);
    if (buffer == nullptr) {
        std::free(copy);
        fail(archive, "zip " + relative.string());
    }
    const zip_int64_t index = zip_file_add(archive, name.c_str(), buffer, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(buffer);
        fail(archive, "zip " + name);
    }
    const auto at = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, 6) < 0 ||
        zip_file_set_dostime(archive, at, DOS_TIME, DOS_DATE, 0) < 0 ||
        zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, REGULAR_FILE_0644 << 16) < 0) {
        fail(archive, "zip " + name);
    }
}

}  // namespace

void zip_dir(const fs::path& source, const fs::path& destination) {
    int code = 0;
    Archive archive(zip_open(destination.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        const std::string reason = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw Error("create " + destination.string() + ": " + reason, Error::Origin::Io);
    }
    std::vector<fs::path> folders{fs::path()};
    while (!folders.empty()) {
        const fs::path folder = folders.back();
        folders.pop_back();
        for (const fs::directory_entry& entry : fs::directory_iterator(source / folder)) {
            const fs::path relative = folder / entry.path().filename();
            const fs::file_status status = entry.symlink_status();
            if (fs::is_directory(status)) {
                folders.push_back(relative);
            } else if (!fs::is_symlink(status)) {
                add_entry(archive.get(), entry.path(), relative);
            }
        }
    }
    const bool empty = zip_get_num_entries(archive.get(), 0) == 0;
    if (zip_close(archive.get()) < 0) fail(archive.get(), "write " + destination.string());
    archive.release();
    if (empty) {
        // libzip writes no file for an archive without entries; an empty folder still gives a
        // valid archive: the end-of-central-directory record alone.
        static constexpr char END_RECORD[22] = {'P', 'K', 5, 6};
        atomic_file::replace_contents(destination, std::string_view(END_RECORD, sizeof END_RECORD));
    }
}

}  // namespace pelko::templates
