#include <algorithm>

#include "mcp/client.hpp"

// The reading of a tool server's event stream, apart from the session that waits on it.
namespace pelko::mcp_client {

std::vector<json::Json> EventStreamReader::feed(std::string_view chunk) {
    std::vector<json::Json> out;
    pending_.append(chunk);
    std::size_t start = 0;
    for (;;) {
        // The bytes kept from earlier chunks hold no line end: a message of tens of megabytes on one
        // line is searched once, not again with every chunk.
        const std::size_t end = pending_.find('\n', std::max(start, scanned_));
        if (end == std::string::npos) break;
        std::string_view text(pending_.data() + start, end - start);
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        line(text, out);
        start = end + 1;
    }
    pending_.erase(0, start);
    scanned_ = pending_.size();
    return out;
}

void EventStreamReader::line(std::string_view text, std::vector<json::Json>& out) {
    if (text.empty()) {
        if (has_data_ && (event_.empty() || event_ == "message")) {
            try {
                out.push_back(read_message(data_));
            } catch (const std::exception&) {
                // An event that is not a message of ours (a keep-alive, a server's own note).
            }
        }
        data_.clear();
        event_.clear();
        has_data_ = false;
        return;
    }
    if (text.front() == ':') return;
    const std::size_t colon = text.find(':');
    const std::string_view field = text.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
        if (has_data_) data_ += '\n';
        data_.append(value);
        has_data_ = true;
    } else if (field == "event") {
        event_ = std::string(value);
    }
}

}  // namespace pelko::mcp_client
