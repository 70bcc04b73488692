#include "inbox/inbox.hpp"
#include "util/json.hpp"

namespace pelko::inbox {
namespace {

using OrderedJson = nlohmann::ordered_json;

std::string time_at(const db::Result& result, int row, std::string_view column) {
    return agent::rfc3339_of_timestamp(result.text(row, column));
}

// The four members every thread row of the Inbox starts with.
OrderedJson thread_head(const std::string& thread_id, const std::optional<std::string>& home_project_id,
                        const std::optional<std::string>& project_name,
                        const std::optional<std::string>& agent_name, const std::string& thread_title) {
    OrderedJson json = OrderedJson::object();
    json["threadId"] = thread_id;
    json["homeProjectId"] = json::or_null(home_project_id);
    json["projectName"] = json::or_null(project_name);
    json["agentName"] = json::or_null(agent_name);
    json["threadTitle"] = thread_title;
    return json;
}

}  // namespace

AttentionThreadRow AttentionThreadRow::from_row(const db::Result& result, int row) {
    AttentionThreadRow thread;
    thread.id = result.text(row, "id");
    thread.home_project_id = result.get(row, "home_project_id");
    thread.project_name = result.get(row, "project_name");
    thread.agent_name = result.get(row, "agent_name");
    thread.title = result.text(row, "title");
    thread.status = result.text(row, "status");
    thread.last_error = result.get(row, "last_error");
    thread.updated_at = time_at(result, row, "updated_at");
    return thread;
}

PendingApprovalRow PendingApprovalRow::from_row(const db::Result& result, int row) {
    return PendingApprovalRow{result.text(row, "thread_id"), json::parse_strict(result.text(row, "payload")),
                              time_at(result, row, "created_at")};
}

OrderedJson InboxApproval::to_json() const {
    OrderedJson json = thread_head(thread_id, home_project_id, project_name, agent_name, thread_title);
    json["request"] = request.to_json();
    json["requestedAt"] = requested_at;
    json["live"] = live;
    return json;
}

OrderedJson InboxQuestion::to_json() const {
    OrderedJson json = thread_head(thread_id, home_project_id, project_name, agent_name, thread_title);
    json["request"] = request.to_json();
    json["askedAt"] = asked_at;
    json["live"] = live;
    return json;
}

OrderedJson InboxErrorThread::to_json() const {
    OrderedJson json = thread_head(thread_id, home_project_id, project_name, agent_name, thread_title);
    json["lastError"] = json::or_null(last_error);
    json["at"] = at;
    return json;
}

OrderedJson InboxConflict::to_json() const {
    OrderedJson json = OrderedJson::object();
    json["projectId"] = project_id;
    json["projectName"] = project_name;
    json["relPath"] = rel_path;
    json["createdAt"] = created_at;
    return json;
}

InboxConflict InboxConflict::from_row(const db::Result& result, int row) {
    return InboxConflict{result.text(row, "project_id"), result.text(row, "name"),
                         result.text(row, "rel_path"), time_at(result, row, "created_at")};
}

OrderedJson InboxRecentTurn::to_json() const {
    OrderedJson json = thread_head(thread_id, home_project_id, project_name, agent_name, thread_title);
    json["at"] = at;
    return json;
}

InboxRecentTurn InboxRecentTurn::from_row(const db::Result& result, int row) {
    InboxRecentTurn turn;
    turn.thread_id = result.text(row, "id");
    turn.home_project_id = result.text(row, "home_project_id");
    turn.project_name = result.text(row, "project_name");
    turn.agent_name = result.get(row, "agent_name");
    turn.thread_title = result.text(row, "title");
    turn.at = time_at(result, row, "updated_at");
    return turn;
}

OrderedJson InboxOutboxItem::to_json() const {
    OrderedJson json = OrderedJson::object();
    json["id"] = id;
    json["accountEmail"] = account_email;
    json["subject"] = subject;
    json["status"] = status;
    json["error"] = json::or_null(error);
    json["sendAfter"] = send_after;
    return json;
}

InboxOutboxItem InboxOutboxItem::from_row(const db::Result& result, int row) {
    InboxOutboxItem item;
    item.id = result.text(row, "id");
    item.account_email = result.text(row, "account_email");
    item.subject = result.text(row, "subject");
    item.status = result.text(row, "status");
    item.error = result.get(row, "error");
    item.send_after = time_at(result, row, "send_after");
    return item;
}

OrderedJson AttentionSnapshot::to_json() const {
    OrderedJson json = OrderedJson::object();
    json["approvals"] = json::array_of(approvals);
    json["questions"] = json::array_of(questions);
    json["errors"] = json::array_of(errors);
    json["conflicts"] = json::array_of(conflicts);
    json["recentTurns"] = json::array_of(recent_turns);
    json["outboxFailed"] = json::array_of(outbox_failed);
    return json;
}

OrderedJson AgentHistoryItem::to_json() const {
    OrderedJson json = OrderedJson::object();
    json["eventId"] = event_id;
    json["threadId"] = thread_id;
    json["homeProjectId"] = json::or_null(home_project_id);
    json["projectName"] = json::or_null(project_name);
    json["agentName"] = json::or_null(agent_name);
    json["threadTitle"] = thread_title;
    json["kind"] = kind;
    json["payload"] = payload;
    json["at"] = at;
    return json;
}

AgentHistoryItem AgentHistoryItem::from_row(const db::Result& result, int row) {
    AgentHistoryItem item;
    item.event_id = result.int64(row, "event_id");
    item.thread_id = result.text(row, "thread_id");
    item.home_project_id = result.get(row, "home_project_id");
    item.project_name = result.get(row, "project_name");
    item.agent_name = result.get(row, "agent_name");
    item.thread_title = result.text(row, "thread_title");
    item.kind = result.text(row, "kind");
    item.payload = OrderedJson::parse(result.text(row, "payload"));
    item.at = time_at(result, row, "at");
    return item;
}

}  // namespace pelko::inbox
