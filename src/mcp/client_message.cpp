#include "mcp/client.hpp"
#include "util/json_nul.hpp"

// Apart from the session, so that every reader of a server's messages (the transports, the event
// stream) can link it without the session and what it calls.
namespace pelko::mcp_client {

namespace {

// Builds a message as nlohmann's own DOM builder does (a key sent twice keeps its last value), except
// that a container opened deeper than json::MAX_DEPTH is read to its end without being built and
// stands in the value as a discarded one. A listing is one message of many items from outside: one
// item nested too deep must cost that item, which the session then refuses by its depth, and not the
// message. The value stays within the bound, since copying, comparing and dumping it recurse once
// per level.
class CuttingBuilder : public nlohmann::json_sax<json::Json> {
public:
    explicit CuttingBuilder(json::Json& root) : root_(root) {}

    bool null() override { return place(json::Json(nullptr)); }
    bool boolean(bool value) override { return place(json::Json(value)); }
    bool number_integer(number_integer_t value) override { return place(json::Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return place(json::Json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return place(json::Json(value)); }
    bool string(string_t& value) override { return place(json::Json(std::move(value))); }
    bool binary(binary_t& value) override { return place(json::Json::binary(std::move(value))); }

    bool start_object(std::size_t) override { return open(json::Json::object()); }
    bool start_array(std::size_t) override { return open(json::Json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& key) override {
        if (skipped_ == 0) member_ = &(*stack_.back())[key];
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& failure) override {
        error_ = failure.what();
        // nlohmann's "[json.exception.parse_error.101] " says nothing to the reader of an error.
        if (error_.starts_with("[json.exception.")) {
            if (const std::size_t end = error_.find("] "); end != std::string::npos) error_.erase(0, end + 2);
        }
        return false;
    }

    const std::string& error() const { return error_; }

private:
    bool place(json::Json value) {
        if (skipped_ == 0) insert(std::move(value));
        return true;
    }

    bool open(json::Json container) {
        if (skipped_ > 0 || stack_.size() >= json::MAX_DEPTH) {
            if (skipped_++ == 0) insert(json::Json(json::Json::value_t::discarded));
            return true;
        }
        stack_.push_back(insert(std::move(container)));
        return true;
    }

    bool close() {
        if (skipped_ > 0) {
            --skipped_;
        } else {
            stack_.pop_back();
        }
        return true;
    }

    json::Json* insert(json::Json value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json::Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        *member_ = std::move(value);
        return member_;
    }

    json::Json& root_;
    std::vector<json::Json*> stack_;
    json::Json* member_ = nullptr;
    // How many containers deep the reading is inside the one it skips.
    std::size_t skipped_ = 0;
    std::string error_;
};

}  // namespace

json::Json read_message(std::string_view text) {
    const std::string readable = json::readable_text(text);
    json::Json message;
    CuttingBuilder builder(message);
    if (!json::Json::sax_parse(readable.begin(), readable.end(), &builder, json::Json::input_format_t::json,
                               true))
        throw json::ReadError(builder.error());
    // The parser takes a NUL byte outside a string for the end of its input, so a text that parsed
    // although it holds one is no message.
    if (const std::size_t at = readable.find('\0'); at != std::string::npos)
        throw json::ReadError("syntax error while parsing value - a NUL byte at offset " +
                              std::to_string(at) + ", which JSON text never holds");
    return message;
}

}  // namespace pelko::mcp_client
