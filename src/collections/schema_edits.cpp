#include <algorithm>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "collections/operations.hpp"
#include "collections/project_files.hpp"
#include "index/changes.hpp"
#include "index/link_walk.hpp"
#include "index/watcher_commit.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"
#include "util/yaml.hpp"
#include "wiki/docs.hpp"

namespace pelko::collections {

namespace {

std::string descriptor_of(const std::string& coll_rel) { return coll_rel + "/_collection.yaml"; }

std::string trimmed(std::string_view text) { return std::string(unicode::trim_white_space(text)); }

// The descriptor as it stands; a read or parse failure ends the edit with its own message.
Json read_descriptor(const files::Writer& writer, const std::string& rel) {
    const std::string text = files::read(files::writable(writer.ctx, rel));
    if (!unicode::is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
    return yaml::parse_json(text);
}

// The entry of `list` (a JSON array) whose `key` is the text `wanted`, the first one when several are.
Json* find_entry(Json& list, std::string_view key, std::string_view wanted) {
    for (Json& entry : list) {
        if (!entry.is_object()) continue;
        auto value = entry.find(key);
        if (value != entry.end() && value->is_string() && value->get_ref<const std::string&>() == wanted) {
            return &entry;
        }
    }
    return nullptr;
}

Json& fields_of(Json& descriptor) {
    if (!descriptor.is_object()) throw Error("schema has no fields");
    auto fields = descriptor.find("fields");
    if (fields == descriptor.end() || !fields->is_array()) throw Error("schema has no fields");
    return *fields;
}

Collection answer(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel) {
    std::optional<Collection> collection = get_collection_by_rel(pool, project_id, coll_rel);
    if (!collection) throw Error("collection not found");
    return std::move(*collection);
}

// The member's file with its values changed by `edit`, body, title and appearance kept; none when
// the edit changes nothing, and for a member that cannot be read or lies behind a link (whose
// rewrite would be committed with whatever the link points at), which is passed over.
std::optional<watcher::FileWrite> planned_record(const wiki::Ctx& ctx, const RecordRow& member,
                                                 const std::function<bool(Json&)>& edit) {
    std::string bytes;
    try {
        if (watcher::passes_through_link(ctx.root, member.rel_path)) return std::nullopt;
        bytes = files::read(ctx.root / member.rel_path);
    } catch (const Error&) {
        return std::nullopt;
    }
    if (!unicode::is_valid_utf8(bytes)) return std::nullopt;
    RecordText text = read_record_text(bytes);
    RecordFrontmatter& keys = text.frontmatter;
    if (!edit(keys.data)) return std::nullopt;
    return watcher::FileWrite{member.rel_path,
                              assemble_record(member.rec_id, keys.data, text.body, keys.title, keys.icon,
                                              keys.icon_color, text.archived)};
}

// Every member of the collection, in record id order, through `edit`, into `writes`.
void plan_records(const db::Pool& pool, const files::Writer& writer, const std::string& coll_rel,
                  const std::function<bool(Json&)>& edit, std::vector<watcher::FileWrite>& writes) {
    for (const RecordRow& member : list_records(pool, writer.ctx.project.id, coll_rel)) {
        if (std::optional<watcher::FileWrite> write = planned_record(writer.ctx, member, edit))
            writes.push_back(std::move(*write));
    }
}

// Writes an edit's files, the descriptor first, and commits them. The descriptor alone is the
// ordinary change of one file; with views or records it is one commit for all, journalled so that
// a kill part-way is finished at the next start: the history and a push never see a schema
// whose records still hold the values under their old names.
void apply_edit(const db::Pool& pool, const files::Writer& writer,
                const std::vector<watcher::FileWrite>& writes, const std::string& subject) {
    if (writes.size() == 1) {
        files::write_and_commit(pool, writer, writes.front().rel_path, writes.front().bytes);
        return;
    }
    std::string message = subject + "\n\n";
    for (const watcher::FileWrite& write : writes) message += write.rel_path + "\n";
    watcher::process_writes(pool, writer.ctx.workspace, writer.ctx.project, writer.author, writes, message);
}

// Takes the keys that `selects` picks out of a record's values; whether it took any.
bool strip_keys(Json& data, const std::function<bool(const std::string&)>& selects) {
    if (!data.is_object()) return false;
    bool changed = false;
    for (auto it = data.begin(); it != data.end();) {
        if (selects(it.key())) {
            it = data.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    return changed;
}

bool strip_keys(Json& data, const std::set<std::string>& names) {
    return strip_keys(data, [&](const std::string& key) { return names.contains(key); });
}

// The single value or the list of values of an option field with `old_value` replaced; a list
// that changed keeps the first of each repeated text.
bool replace_option_value(Json& value, const std::string& old_value, const std::string& new_value) {
    if (value.is_string()) {
        if (value.get_ref<const std::string&>() != old_value) return false;
        value = new_value;
        return true;
    }
    if (!value.is_array()) return false;
    bool replaced = false;
    for (Json& item : value) {
        if (item.is_string() && item.get_ref<const std::string&>() == old_value) {
            item = new_value;
            replaced = true;
        }
    }
    if (!replaced) return false;
    std::set<std::string> seen;
    Json unique = Json::array();
    for (Json& item : value) {
        if (item.is_string() && !seen.insert(item.get<std::string>()).second) continue;
        unique.push_back(std::move(item));
    }
    value = std::move(unique);
    return true;
}

// A schema that the index would mark invalid is never written: its removed fields would be
// stripped from every record for a descriptor that holds no usable field in their place. A field
// without a name counts as invalid, since no record value and no view can name it.
void refuse_invalid_schema(const Json& fields, const Json& schema) {
    std::vector<std::string> messages;
    if (fields.is_array()) {
        for (const Json& field : fields) {
            auto name = field.is_object() ? field.find("name") : field.end();
            if (!field.is_object() || name == field.end() || !name->is_string() ||
                name->get_ref<const std::string&>().empty()) {
                messages.push_back("a field has no name");
                break;
            }
        }
    }
    for (std::string& message : validate_schema(schema)) messages.push_back(std::move(message));
    if (messages.empty()) return;
    std::string joined;
    for (const std::string& message : messages) joined += (joined.empty() ? "" : "; ") + message;
    throw Error("invalid schema: " + joined);
}

}  // namespace

CollectionLock collection_lock(const std::string& project_id, const std::string& coll_rel) {
    // Made once and never destroyed, so a watcher thread still running at exit finds it.
    static auto* locks =
        new KeyedLocks<std::pair<std::string, std::string>>("collection lock", COLLECTION_LOCK_RANK);
    return locks->get({project_id, coll_rel});
}

Collection update_schema(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                         const Json& schema) {
    const Json none = Json::array();
    const Json* fields = &none;
    if (schema.is_object()) {
        if (auto found = schema.find("fields"); found != schema.end()) fields = &*found;
    }
    std::vector<std::string> reserved = reserved_field_names(*fields);
    if (!reserved.empty()) {
        std::string names;
        for (const std::string& name : reserved) names += (names.empty() ? "" : ", ") + name;
        throw Error("Reserved field name(s): " + names + ". Pick another name.");
    }
    refuse_invalid_schema(*fields, schema);
    CollectionLock lock = collection_lock(project_id, coll_rel);
    std::lock_guard guard(*lock);
    files::Writer writer = files::writer(pool, project_id);
    const std::string rel = descriptor_of(coll_rel);
    const std::vector<std::string> removed = removed_field_names(files::writable(writer.ctx, rel), schema);
    std::vector<watcher::FileWrite> writes = {{rel, yaml::emit(schema)}};
    if (!removed.empty()) {
        for (const View& view : list_views(pool, project_id, coll_rel)) {
            Json config = view.config;
            if (prune_fields_from_config(config, removed))
                writes.push_back({view.rel_path, yaml::emit(config)});
        }
        const std::set<std::string> names(removed.begin(), removed.end());
        plan_records(
            pool, writer, coll_rel, [&](Json& data) { return strip_keys(data, names); }, writes);
    }
    apply_edit(pool, writer, writes, "pelko: update the schema of " + coll_rel);
    return answer(pool, project_id, coll_rel);
}

Collection rename_field(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                        const std::string& old_name, const std::string& new_name) {
    const std::string name = trimmed(new_name);
    if (name.empty()) throw Error("Property name can't be empty.");
    if (is_reserved_field_name(name)) throw Error("\"" + name + "\" is a reserved name. Pick another.");
    CollectionLock lock = collection_lock(project_id, coll_rel);
    std::lock_guard guard(*lock);
    files::Writer writer = files::writer(pool, project_id);
    Json descriptor = read_descriptor(writer, descriptor_of(coll_rel));
    Json& fields = fields_of(descriptor);
    if (name != old_name && find_entry(fields, "name", name) != nullptr) {
        throw Error("A property named \"" + name + "\" already exists.");
    }
    Json* entry = find_entry(fields, "name", old_name);
    if (entry == nullptr) throw Error("field " + old_name + " not found");
    (*entry)["name"] = name;
    std::vector<watcher::FileWrite> writes = {{descriptor_of(coll_rel), yaml::emit(descriptor)}};
    if (name != old_name) {
        plan_records(
            pool, writer, coll_rel,
            [&](Json& data) {
                if (!data.is_object()) return false;
                auto value = data.find(old_name);
                if (value == data.end()) return false;
                Json moved = std::move(*value);
                data.erase(old_name);
                data[name] = std::move(moved);
                return true;
            },
            writes);
    }
    apply_edit(pool, writer, writes, "pelko: rename field " + old_name + " -> " + name + " in " + coll_rel);
    return answer(pool, project_id, coll_rel);
}

Collection rename_field_option(const db::Pool& pool, const std::string& project_id,
                               const std::string& coll_rel, const std::string& field,
                               const std::string& old_value, const std::string& new_value,
                               const std::optional<std::string>& new_color) {
    const std::string value = trimmed(new_value);
    if (value.empty()) throw Error("Option name can't be empty.");
    CollectionLock lock = collection_lock(project_id, coll_rel);
    std::lock_guard guard(*lock);
    files::Writer writer = files::writer(pool, project_id);
    Json descriptor = read_descriptor(writer, descriptor_of(coll_rel));
    Json* entry = find_entry(fields_of(descriptor), "name", field);
    if (entry == nullptr) throw Error("field " + field + " not found");
    auto options = entry->find("options");
    if (options == entry->end() || !options->is_array()) throw Error("field " + field + " has no options");
    if (value != old_value && find_entry(*options, "value", value) != nullptr) {
        throw Error("An option named \"" + value + "\" already exists.");
    }
    Json* option = find_entry(*options, "value", old_value);
    if (option == nullptr) throw Error("option " + old_value + " not found");
    (*option)["value"] = value;
    if (new_color && !new_color->empty()) {
        (*option)["color"] = *new_color;
    } else {
        option->erase("color");
    }
    std::vector<watcher::FileWrite> writes = {{descriptor_of(coll_rel), yaml::emit(descriptor)}};
    if (value != old_value) {
        plan_records(
            pool, writer, coll_rel,
            [&](Json& data) {
                if (!data.is_object()) return false;
                auto held = data.find(field);
                return held != data.end() && replace_option_value(*held, old_value, value);
            },
            writes);
    }
    apply_edit(pool, writer, writes,
               "pelko: rename option " + old_value + " -> " + value + " of " + field + " in " + coll_rel);
    return answer(pool, project_id, coll_rel);
}

void strip_record_keys(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                       const RecordRow& member, const std::function<bool(const std::string&)>& selects,
                       files::Undo* undo) {
    migrate_record_data(
        pool, project_id, coll_rel, member, [&](Json& data) { return strip_keys(data, selects); }, undo);
}

void migrate_record_data(const db::Pool& pool, const std::string& project_id, const std::string& coll_rel,
                         const RecordRow& member, const std::function<bool(Json&)>& edit, files::Undo* undo) {
    std::optional<RecordDetail> record;
    try {
        // A member that became a link since it was indexed would be read through it and, once
        // rewritten, committed with whatever the link points at; it counts as unreadable.
        if (watcher::passes_through_link(wiki::resolve(pool, project_id).root, member.rel_path)) return;
        record = read_record(pool, project_id, coll_rel, member.rec_id);
    } catch (const Error&) {
        return;
    }
    if (!edit(record->data)) return;
    if (undo != nullptr) undo->keep(member.rel_path);
    write_record(pool, project_id, coll_rel, member.rec_id, record->data, std::nullopt, std::nullopt);
}

}  // namespace pelko::collections
