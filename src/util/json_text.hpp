#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.hpp"

// JSON text written piece by piece, byte for byte as dump() writes the same value held in a tree:
// compact, keys in the order they are written, texts escaped as append_quoted escapes them. A
// listing of a thousand records is written this way without building the tree first.
//
// In the Quoted form the text comes out already escaped as the content of a JSON string (without
// its surrounding quotes), as a message that carries it as a string member needs it, so that
// the text is never written once and then escaped again in a second pass.
namespace pelko::json {

class TextWriter {
public:
    enum class Form { Plain, Quoted };

    explicit TextWriter(std::string& out, Form form = Form::Plain) : out_(out), form_(form) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // A member's key; its value is the next one written.
    void key(std::string_view name);

    void text(std::string_view value);
    void boolean(bool value);
    void null();
    void integer(std::int64_t value);
    void unsigned_integer(std::uint64_t value);
    // A value of a tree, written as its dump(); a float, too, is written by dump()'s own rule.
    void value(const Json& value);
    void value(const OrderedJson& value);
    // Text that is already a complete JSON value in dump()'s form.
    void json_text(std::string_view text);

private:
    // Before a value: the comma after the previous element of an array.
    void separate();
    // Bytes of JSON structure or literals, which hold no quote, backslash or control character.
    void literal(std::string_view bytes) { out_.append(bytes); }

    std::string& out_;
    Form form_;
    // Whether the next element of the open array or object follows another.
    bool after_element_ = false;
};

}  // namespace pelko::json
