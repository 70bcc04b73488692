#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "wiki/docs.hpp"

namespace pelko::wiki {
namespace {

// Each record's JSON as the front end receives it, byte for byte: keys in order, absent values
// as null, free-form maps with their keys in ascending byte order.
TEST(WikiRecordJson, AnswersKeepTheirKeyOrderAndWriteNulls) {
    Doc empty;
    Doc full{"01HZX",
             "notes/a.md",
             "meeting",
             "A \"title\"",
             "body\n",
             true,
             "star",
             "#f00",
             nlohmann::json::array({{{"name", "status"}, {"type", "select"}}}),
             nlohmann::json{{"zeta", 1}, {"Alpha", nullptr}, {"_x", {{"b", 1}, {"a", 2}}}}};
    const std::pair<nlohmann::ordered_json, std::string> cases[] = {
        {empty.to_json(),
         R"({"doc_id":"","rel_path":"","type":"doc","title":"","body":"","archived":false,"icon":null,)"
         R"("icon_color":null,"props":[],"prop_data":{}})"},
        {full.to_json(),
         R"({"doc_id":"01HZX","rel_path":"notes/a.md","type":"meeting","title":"A \"title\"","body":"body\n",)"
         R"("archived":true,"icon":"star","icon_color":"#f00","props":[{"name":"status","type":"select"}],)"
         R"("prop_data":{"Alpha":null,"_x":{"a":2,"b":1},"zeta":1}})"},
        {FileInfo{}.to_json(), R"({"size":0,"modified":null})"},
        {FileInfo{18446744073709551615u, "2026-01-02T03:04:05.123+00:00"}.to_json(),
         R"({"size":18446744073709551615,"modified":"2026-01-02T03:04:05.123+00:00"})"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(value.dump(), text);
}

}  // namespace
}  // namespace pelko::wiki
