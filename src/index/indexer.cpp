#include "index/indexer.hpp"

#include "util/error.hpp"

// NOT BUILT YET: placeholder so the tree links while the indexer is written.
namespace pelko::watcher {

IndexedFile index_file_at(const db::Pool&, const workspace::Project&, const std::filesystem::path&,
                          const std::string&, std::string_view, const std::string&) {
    throw Error("indexer not built yet");
}
void relink_orphan_records(const db::Pool&, const workspace::Project&, const std::filesystem::path&,
                           const std::string&) {
    throw Error("indexer not built yet");
}
bool index_page(const db::Pool&, const std::string&, std::string_view, const std::string&, const std::string&) {
    throw Error("indexer not built yet");
}
void index_record(const db::Pool&, const std::string&, const std::string&, std::string_view, const std::string&,
                  const std::string&) {
    throw Error("indexer not built yet");
}
void upsert_page(const db::Pool&, const PageRow&) { throw Error("indexer not built yet"); }
void upsert_links(const db::Pool&, const std::string&, const std::string&, std::string_view) {
    throw Error("indexer not built yet");
}
void index_collection(const db::Pool&, const std::string&, std::string_view, const std::string&) {
    throw Error("indexer not built yet");
}
void index_view(const db::Pool&, const std::string&, const std::string&, std::string_view, const std::string&) {
    throw Error("indexer not built yet");
}
std::optional<CollectionRef> get_collection(const db::Pool&, const std::string&, const std::string&) {
    throw Error("indexer not built yet");
}

}  // namespace pelko::watcher
