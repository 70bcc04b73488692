#include "email/email_tools.hpp"

#include "email/email.hpp"
#include "email/reading.hpp"
#include "email/store.hpp"
#include "tools/tool_params.hpp"

namespace pelko::mcp_native {

// ---- What every mail tool shares ----

EmailAccountOnly EmailAccountOnly::read(const json::Json& arguments) {
    const json::ObjectReader reader(arguments, "EmailAccountOnly");
    return EmailAccountOnly{reader.optional<std::string>("account")};
}

std::shared_ptr<const json::OrderedJson> EmailAccountOnly::schema() {
    static const auto schema = shared_schema(
        SchemaRecord{"EmailAccountOnly",
                     "Tools that only need an optional account override (list_labels, list_outbox).",
                     {nullable_text("account", std::nullopt)},
                     {}});
    return schema;
}

std::string call_account(const PelkoTools& tools, const ToolCall& call,
                         const std::optional<std::string>& account) {
    return resolve_account(tools, require_session(call), account);
}

void announce_mail(const PelkoTools& tools) {
    if (tools.app != nullptr) email::emit_email_changed(*tools.app);
}

email::ViewFilters parse_view_filters(const json::Json& filters) {
    if (filters.is_null()) return email::ViewFilters{};
    try {
        return email::ViewFilters::from_json(filters);
    } catch (const json::ReadError& e) {
        throw ToolFailure(ToolError{INVALID_PARAMS, "invalid filters: " + e.message()});
    }
}

namespace {

// ---- email_list_threads ----

struct EmailListThreads {
    std::optional<std::string> folder;
    std::optional<std::string> cursor;
    std::optional<std::string> account;

    static EmailListThreads read(const json::Json& arguments) {
        const json::ObjectReader reader(arguments, "EmailListThreads");
        return EmailListThreads{reader.optional<std::string>("folder"),
                                reader.optional<std::string>("cursor"),
                                reader.optional<std::string>("account")};
    }
    static std::shared_ptr<const json::OrderedJson> schema() {
        static const auto schema = shared_schema(SchemaRecord{
            "EmailListThreads",
            std::nullopt,
            {nullable_text("folder",
                           "Folder: \"inbox\" (default), \"starred\", \"archived\", \"sent\", \"drafts\", "
                           "\"spam\", \"trash\", \"label:<label id>\" (e.g. \"label:IMPORTANT\"), or "
                           "\"view:<view id>\" (from email_list_views)."),
             nullable_text("cursor", "Pagination cursor from a previous page."),
             nullable_text("account",
                           "Optional Google account override (defaults to the primary connected one).")},
            {}});
        return schema;
    }
};

// The folder's page as the thread list shows it, without the folder's saved default filter: the
// agent sees what the folder holds, not what the user chose to hide.
json::OrderedJson list_threads(const PelkoTools& tools, const ToolCall& call, const EmailListThreads& args) {
    const std::string account = call_account(tools, call, args.account);
    const email::Folder folder = email::Folder::parse(args.folder.value_or("inbox"));
    return email::list_threads(tools.pool, account, folder, args.cursor, std::nullopt, std::nullopt)
        .to_json();
}

// ---- email_search ----

struct EmailSearch {
    std::string query;

    static EmailSearch read(const json::Json& arguments) {
        const json::ObjectReader reader(arguments, "EmailSearch");
        return EmailSearch{reader.field<std::string>("query")};
    }
    static std::shared_ptr<const json::OrderedJson> schema() {
        static const auto schema = shared_schema(SchemaRecord{
            "EmailSearch",
            std::nullopt,
            {required_text("query",
                           "Search query (subject/from/snippet). Searches across the workspace's accounts.")},
            {}});
        return schema;
    }
};

json::OrderedJson search(const PelkoTools& tools, const ToolCall& call, const EmailSearch& args) {
    const std::string organization_id = resolve_org(tools, require_session(call));
    return json::array_of(email::palette_search(tools.pool, organization_id, args.query));
}

// ---- email_sync ----

json::OrderedJson sync(const PelkoTools& tools, const ToolCall& call) {
    const std::string organization_id = resolve_org(tools, require_session(call));
    email::sync_org(tools.pool, organization_id);
    announce_mail(tools);
    return {{"synced", true}};
}

// ---- email_get_thread ----

struct EmailGetThread {
    std::string thread_id;
    std::optional<std::string> account;

    static EmailGetThread read(const json::Json& arguments) {
        const json::ObjectReader reader(arguments, "EmailGetThread");
        return EmailGetThread{reader.field<std::string>("thread_id"),
                              reader.optional<std::string>("account")};
    }
    static std::shared_ptr<const json::OrderedJson> schema() {
        static const auto schema = shared_schema(SchemaRecord{
            "EmailGetThread",
            std::nullopt,
            {required_text("thread_id", "Gmail thread id (from `email_list_threads` / `email_search`)."),
             nullable_text("account", std::nullopt)},
            {}});
        return schema;
    }
};

json::OrderedJson get_thread(const PelkoTools& tools, const ToolCall& call, const EmailGetThread& args) {
    const std::string account = call_account(tools, call, args.account);
    return email::get_thread(tools.pool, account, args.thread_id).to_json();
}

// ---- email_download_attachment ----

struct EmailDownloadAttachment {
    std::string message_id;
    std::string attachment_id;
    std::optional<std::string> account;

    static EmailDownloadAttachment read(const json::Json& arguments) {
        const json::ObjectReader reader(arguments, "EmailDownloadAttachment");
        return EmailDownloadAttachment{reader.field<std::string>("message_id"),
                                       reader.field<std::string>("attachment_id"),
                                       reader.optional<std::string>("account")};
    }
    static std::shared_ptr<const json::OrderedJson> schema() {
        static const auto schema = shared_schema(SchemaRecord{
            "EmailDownloadAttachment",
            std::nullopt,
            {required_text("message_id", std::nullopt), required_text("attachment_id", std::nullopt),
             nullable_text("account", std::nullopt)},
            {}});
        return schema;
    }
};

// The file is only saved: an agent's download never opens anything on the user's desktop.
json::OrderedJson download_attachment(const PelkoTools& tools, const ToolCall& call,
                                      const EmailDownloadAttachment& args) {
    const std::string account = call_account(tools, call, args.account);
    return {{"path", email::save_attachment(tools.pool, account, args.message_id, args.attachment_id)}};
}

// ---- email_modify_labels ----

struct EmailModifyLabels {
    std::vector<std::string> thread_ids;
    std::vector<std::string> add;
    std::vector<std::string> remove;
    std::optional<std::string> account;

    static EmailModifyLabels read(const json::Json& arguments) {
        const params::Reader reader(arguments);
        EmailModifyLabels args;
        args.thread_ids = reader.required<std::vector<std::string>>("thread_ids");
        args.add = reader.list_or_empty("add");
        args.remove = reader.list_or_empty("remove");
        args.account = reader.nullable<std::string>("account");
        return args;
    }
    static std::shared_ptr<const json::OrderedJson> schema() {
        static const auto schema = shared_schema(SchemaRecord{
            "EmailModifyLabels",
            std::nullopt,
            {SchemaField{"thread_ids",
                         {{"type", "array"}, {"items", {{"type", "string"}}}},
                         "Gmail thread ids to modify.",
                         std::nullopt},
             params::text_list("add",
                               "Label ids to add (e.g. archive = remove \"INBOX\"; trash = add \"TRASH\")."),
             params::text_list("remove", "Label ids to remove."), nullable_text("account", std::nullopt)},
            {}});
        return schema;
    }
};

json::OrderedJson modify_labels(const PelkoTools& tools, const ToolCall& call,
                                const EmailModifyLabels& args) {
    const std::string account = call_account(tools, call, args.account);
    // A call that changes nothing asks Gmail for nothing, not even a token.
    if (!args.thread_ids.empty() && !(args.add.empty() && args.remove.empty()))
        email::modify_threads(tools.pool, *email::driver_for(account), account, args.thread_ids, args.add,
                              args.remove);
    announce_mail(tools);
    return {{"modified", args.thread_ids.size()}};
}

// ---- email_list_labels, email_create_label, email_delete_label ----

json::OrderedJson list_labels(const PelkoTools& tools, const ToolCall& call, const EmailAccountOnly& args) {
    const std::string account = call_account(tools, call, args.account);
    return json::array_of(email::list_labels(tools.pool, account));
}

struct EmailCreateLabel {
    std::string name;
    std::optional<std::string> account;

    static EmailCreateLabel read(const json::Json& arguments) {
        const json::ObjectReader reader(arguments, "EmailCreateLabel");
        return EmailCreateLabel{reader.field<std::string>("name"), reader.optional<std::string>("account")};
    }
    static std::shared_ptr<const json::OrderedJson> schema() {
        static const auto schema = shared_schema(
            SchemaRecord{"EmailCreateLabel",
                         std::nullopt,
                         {required_text("name", std::nullopt), nullable_text("account", std::nullopt)},
                         {}});
        return schema;
    }
};

json::OrderedJson create_label(const PelkoTools& tools, const ToolCall& call, const EmailCreateLabel& args) {
    const std::string account = call_account(tools, call, args.account);
    const email::LabelDto label =
        email::create_label(tools.pool, *email::driver_for(account), account, args.name);
    announce_mail(tools);
    return label.to_json();
}

struct EmailDeleteLabel {
    std::string label_id;
    std::optional<std::string> account;

    static EmailDeleteLabel read(const json::Json& arguments) {
        const json::ObjectReader reader(arguments, "EmailDeleteLabel");
        return EmailDeleteLabel{reader.field<std::string>("label_id"),
                                reader.optional<std::string>("account")};
    }
    static std::shared_ptr<const json::OrderedJson> schema() {
        static const auto schema = shared_schema(
            SchemaRecord{"EmailDeleteLabel",
                         std::nullopt,
                         {required_text("label_id", std::nullopt), nullable_text("account", std::nullopt)},
                         {}});
        return schema;
    }
};

json::OrderedJson delete_label(const PelkoTools& tools, const ToolCall& call, const EmailDeleteLabel& args) {
    const std::string account = call_account(tools, call, args.account);
    email::delete_label(tools.pool, *email::driver_for(account), account, args.label_id);
    announce_mail(tools);
    return {{"deleted", true}};
}

// ---- email_list_views, email_create_view, email_update_view, email_delete_view ----

// A member of any JSON value; absent reads as null.
json::Json any_value(const json::ObjectReader& reader, std::string_view key) {
    const json::Json* member = reader.find(key);
    return member == nullptr ? json::Json(nullptr) : *member;
}

// The filter set: any JSON value, so the schema gives it no type.
SchemaField filters_field(std::string description) {
    return SchemaField{"filters", json::OrderedJson::object(), std::move(description),
                       json::OrderedJson(nullptr)};
}

json::OrderedJson list_views(const PelkoTools& tools, const ToolCall& call, const EmailAccountOnly& args) {
    const std::string account = call_account(tools, call, args.account);
    return json::array_of(email::list_views(tools.pool, account));
}

struct EmailCreateView {
    std::string name;
    json::Json filters;
    std::optional<std::string> icon;
    std::optional<std::string> color;
    std::optional<std::string> account;

    static EmailCreateView read(const json::Json& arguments) {
        const json::ObjectReader reader(arguments, "EmailCreateView");
        return EmailCreateView{reader.field<std::string>("name"), any_value(reader, "filters"),
                               reader.optional<std::string>("icon"), reader.optional<std::string>("color"),
                               reader.optional<std::string>("account")};
    }
    static std::shared_ptr<const json::OrderedJson> schema() {
        static const auto schema = shared_schema(
            SchemaRecord{"EmailCreateView",
                         std::nullopt,
                         {required_text("name", "Name shown in the sidebar."),
                          filters_field("Filter set — see the tool description for the object shape."),
                          nullable_text("icon", "Lucide icon name or an emoji literal (optional)."),
                          nullable_text("color", "Palette token or #hex (optional)."),
                          nullable_text("account", std::nullopt)},
                         {}});
        return schema;
    }
};

json::OrderedJson create_view(const PelkoTools& tools, const ToolCall& call, const EmailCreateView& args) {
    const std::string account = call_account(tools, call, args.account);
    email::ViewFilters filters = parse_view_filters(args.filters);
    const email::ViewDto view =
        email::create_view(tools.pool, account, args.name, std::move(filters), args.icon, args.color);
    announce_mail(tools);
    return view.to_json();
}

struct EmailUpdateView {
    std::string view_id;
    std::string name;
    json::Json filters;
    std::optional<std::string> icon;
    std::optional<std::string> color;
    std::optional<std::string> account;

    static EmailUpdateView read(const json::Json& arguments) {
        const json::ObjectReader reader(arguments, "EmailUpdateView");
        return EmailUpdateView{
            reader.field<std::string>("view_id"),  reader.field<std::string>("name"),
            any_value(reader, "filters"),          reader.optional<std::string>("icon"),
            reader.optional<std::string>("color"), reader.optional<std::string>("account")};
    }
    static std::shared_ptr<const json::OrderedJson> schema() {
        static const auto schema = shared_schema(
            SchemaRecord{"EmailUpdateView",
                         std::nullopt,
                         {required_text("view_id", "Id of the view to update (from email_list_views)."),
                          required_text("name", std::nullopt),
                          filters_field("Filter set — same shape as email_create_view."),
                          nullable_text("icon", std::nullopt), nullable_text("color", std::nullopt),
                          nullable_text("account", std::nullopt)},
                         {}});
        return schema;
    }
};

json::OrderedJson update_view(const PelkoTools& tools, const ToolCall& call, const EmailUpdateView& args) {
    const std::string account = call_account(tools, call, args.account);
    const std::string id = parse_uuid(args.view_id, "view_id");
    email::ViewFilters filters = parse_view_filters(args.filters);
    const email::ViewDto view =
        email::update_view(tools.pool, account, id, args.name, std::move(filters), args.icon, args.color);
    announce_mail(tools);
    return view.to_json();
}

struct EmailDeleteView {
    std::string view_id;
    std::optional<std::string> account;

    static EmailDeleteView read(const json::Json& arguments) {
        const json::ObjectReader reader(arguments, "EmailDeleteView");
        return EmailDeleteView{reader.field<std::string>("view_id"), reader.optional<std::string>("account")};
    }
    static std::shared_ptr<const json::OrderedJson> schema() {
        static const auto schema = shared_schema(
            SchemaRecord{"EmailDeleteView",
                         std::nullopt,
                         {required_text("view_id", "Id of the view to delete (from email_list_views)."),
                          nullable_text("account", std::nullopt)},
                         {}});
        return schema;
    }
};

json::OrderedJson delete_view(const PelkoTools& tools, const ToolCall& call, const EmailDeleteView& args) {
    const std::string account = call_account(tools, call, args.account);
    const std::string id = parse_uuid(args.view_id, "view_id");
    email::delete_view(tools.pool, account, id);
    announce_mail(tools);
    return {{"deleted", true}};
}

// ---- Descriptors ----

ToolDescriptor email_list_threads_tool_attr() {
    return ToolDescriptor{"email_list_threads", "List email threads in a folder.", EmailListThreads::schema(),
                          true};
}

ToolDescriptor email_search_tool_attr() {
    return ToolDescriptor{"email_search", "Search email threads across the workspace's accounts.",
                          EmailSearch::schema(), true};
}

ToolDescriptor email_get_thread_tool_attr() {
    return ToolDescriptor{"email_get_thread", "Get a full email thread (messages + bodies).",
                          EmailGetThread::schema(), true};
}

ToolDescriptor email_download_attachment_tool_attr() {
    return ToolDescriptor{"email_download_attachment",
                          "Download an email attachment; returns the saved file path.",
                          EmailDownloadAttachment::schema(), true};
}

ToolDescriptor email_modify_labels_tool_attr() {
    return ToolDescriptor{"email_modify_labels",
                          "Add/remove labels on threads (archive = remove INBOX; trash = add TRASH; mark "
                          "read = remove UNREAD).",
                          EmailModifyLabels::schema(), false};
}

ToolDescriptor email_create_label_tool_attr() {
    return ToolDescriptor{"email_create_label", "Create an email label.", EmailCreateLabel::schema(), false};
}

ToolDescriptor email_delete_label_tool_attr() {
    return ToolDescriptor{"email_delete_label", "Delete an email label.", EmailDeleteLabel::schema(), false};
}

ToolDescriptor email_create_view_tool_attr() {
    return ToolDescriptor{
        "email_create_view",
        "Create a saved email view from a filter set. Pelko-only — never touches Gmail. There is no "
        "membership: to make an email appear in a view, label it (email_modify_labels) so it matches the "
        "view's filter. Filter object (all optional): labelsIn/labelsNot (Gmail label ids; any-of / "
        "none-of), categoriesIn/categoriesNot (any of personal|social|promotions|updates|forums), read "
        "(\"read\"|\"unread\"), location (\"inbox\"|\"archived\"), attachment (true|false), "
        "from/recipient/subject (substrings). Cross-field = AND; *In list = OR; *Not list = none.",
        EmailCreateView::schema(), false};
}

ToolDescriptor email_update_view_tool_attr() {
    return ToolDescriptor{
        "email_update_view",
        "Update a saved email view (name, filters, icon, color). Same filter object shape as "
        "email_create_view.",
        EmailUpdateView::schema(), false};
}

ToolDescriptor email_delete_view_tool_attr() {
    return ToolDescriptor{"email_delete_view", "Delete a saved email view.", EmailDeleteView::schema(),
                          false};
}

}  // namespace
}  // namespace pelko::mcp_native

namespace pelko::email {

void register_tools() {
    using namespace mcp_native;
    mcp_native::register_tools([](ToolRouter& router) {
        router.add(Route{email_list_threads_tool_attr(),
                         typed_blocking<EmailListThreads>(mcp_native::list_threads)});
        router.add(Route{email_search_tool_attr(), typed_blocking<EmailSearch>(mcp_native::search)});
        router.add(
            Route{ToolDescriptor{"email_sync",
                                 "Sync the workspace's email accounts now (pull the latest from Gmail).",
                                 empty_input_schema(), false},
                  blocking_tool(mcp_native::sync)});
        router.add(
            Route{email_get_thread_tool_attr(), typed_blocking<EmailGetThread>(mcp_native::get_thread)});
        router.add(Route{email_download_attachment_tool_attr(),
                         typed_blocking<EmailDownloadAttachment>(mcp_native::download_attachment)});
        router.add(Route{email_modify_labels_tool_attr(),
                         typed_blocking<EmailModifyLabels>(mcp_native::modify_labels)});
        router.add(Route{ToolDescriptor{"email_list_labels", "List the email labels of an account.",
                                        EmailAccountOnly::schema(), true},
                         typed_blocking<EmailAccountOnly>(mcp_native::list_labels)});
        router.add(Route{email_create_label_tool_attr(),
                         typed_blocking<EmailCreateLabel>(mcp_native::create_label)});
        router.add(Route{email_delete_label_tool_attr(),
                         typed_blocking<EmailDeleteLabel>(mcp_native::delete_label)});
        router.add(
            Route{ToolDescriptor{"email_list_views",
                                 "List the account's saved email views (Pelko-only saved filters; never "
                                 "Gmail).",
                                 EmailAccountOnly::schema(), false},
                  typed_blocking<EmailAccountOnly>(mcp_native::list_views)});
        router.add(
            Route{email_create_view_tool_attr(), typed_blocking<EmailCreateView>(mcp_native::create_view)});
        router.add(
            Route{email_update_view_tool_attr(), typed_blocking<EmailUpdateView>(mcp_native::update_view)});
        router.add(
            Route{email_delete_view_tool_attr(), typed_blocking<EmailDeleteView>(mcp_native::delete_view)});
    });
}

}  // namespace pelko::email
