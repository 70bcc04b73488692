#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/cloud.hpp"
#include "support/errors.hpp"
#include "templates/templates.hpp"
#include "util/json.hpp"

namespace pelko::test {
namespace {

using templates::TemplateCard;

// The card read from reply bytes as the cloud client reads them, and written back.
std::string round_trip(const std::string& body) {
    return cloud::decode_body<TemplateCard>(body).to_json().dump();
}

// The client's "error decoding response body" with the reader's reason it names.
std::string decode_failure(const std::string& body) {
    try {
        cloud::decode_body<TemplateCard>(body);
    } catch (const Error& e) {
        return e.message();
    }
    return "<no error>";
}

TEST(TemplateCardRecord, WritesAllEightKeysInOrderWithDefaults) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"slug":"notes","name":"Notes","version":"1"})",
         R"({"slug":"notes","name":"Notes","version":"1","description":"","category":"","author":"",)"
         R"("manifest":null,"updated_at":""})"},
        {R"({"updated_at":"2026-01-02T03:04:05Z","manifest":{"b":1,"a":[null]},"author":"Ann","category":"Work",)"
         R"("description":"d","version":"1.2","name":"N","slug":"s","extra":{"x":1}})",
         R"({"slug":"s","name":"N","version":"1.2","description":"d","category":"Work","author":"Ann",)"
         R"("manifest":{"a":[null],"b":1},"updated_at":"2026-01-02T03:04:05Z"})"},
        {R"({"slug":"s","name":"N","version":"1","manifest":null})",
         R"({"slug":"s","name":"N","version":"1","description":"","category":"","author":"",)"
         R"("manifest":null,"updated_at":""})"},
        // The sequence form: the first three values are required.
        {R"(["s","N","1"])",
         R"({"slug":"s","name":"N","version":"1","description":"","category":"","author":"",)"
         R"("manifest":null,"updated_at":""})"},
        {R"(["s","N","1","d",null,"Ann",{"a":1}])",
         R"({"slug":"s","name":"N","version":"1","description":"d","category":"","author":"Ann",)"
         R"("manifest":{"a":1},"updated_at":""})"},
        {"  {\"slug\":\"s\",\"name\":\"N\",\"version\":\"1\"}\n\t ",
         R"({"slug":"s","name":"N","version":"1","description":"","category":"","author":"",)"
         R"("manifest":null,"updated_at":""})"},
    };
    for (const auto& [body, written] : cases) {
        std::string answer;
        const std::string failure = error_message([&] { answer = round_trip(body); });
        EXPECT_EQ(failure == "<no error>" ? answer : failure + " / " + decode_failure(body), written) << body;
    }
}

TEST(TemplateCardRecord, AnUnreadableCardFailsAsAnUndecodableReply) {
    const std::string decoding = "error decoding response body: ";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"name":"N","version":"1"})", decoding + "missing field `slug`"},
        {R"({"slug":"s","name":"N"})", decoding + "missing field `version`"},
        {R"({"slug":"s","name":"N","version":"1","description":null})",
         decoding + "invalid type: null, expected a string"},
        {R"({"slug":"s","name":"N","version":1})", decoding + "invalid type: integer `1`, expected a string"},
        {R"({"slug":"s","name":"N","version":"1","slug":"t"})", decoding + "duplicate field `slug`"},
        {R"(["s","N"])", decoding + "invalid length 2, expected struct TemplateCard with 8 elements"},
        {R"(["s","N","1","","","",null,"",9])",
         decoding + "invalid length 9, expected fewer elements in array"},
    };
    for (const auto& [body, expected] : cases) EXPECT_EQ(decode_failure(body), expected) << body;
    EXPECT_EQ(decode_failure(R"({"slug":"s","name":"N","version":"1"} x)").rfind(decoding, 0), 0u);
    EXPECT_EQ(decode_failure("").rfind(decoding, 0), 0u);
}

TEST(TemplateCardRecord, AListIsReadWholeOrNotAtAll) {
    const std::string two =
        R"([{"slug":"a","name":"A","version":"1"},{"slug":"b","name":"B","version":"2","x":1}])";
    const auto cards = json::records_of<TemplateCard>(json::parse_strict(two));
    EXPECT_EQ(json::array_of(cards).dump(),
              R"([{"slug":"a","name":"A","version":"1","description":"","category":"","author":"",)"
              R"("manifest":null,"updated_at":""},{"slug":"b","name":"B","version":"2","description":"",)"
              R"("category":"","author":"","manifest":null,"updated_at":""}])");
    EXPECT_EQ(json::array_of(std::vector<TemplateCard>{}).dump(), "[]");
    EXPECT_EQ(error_message([] {
                  json::records_of<TemplateCard>(json::parse_strict(
                      R"([{"slug":"a","name":"A","version":"1"},{"slug":"b","name":"B"}])"));
              }),
              "missing field `version`");
}

TEST(InstallResultRecord, WritesItsKeysInOrderTheMissingTasksLast) {
    const templates::InstallResult result{
        "0b7c3e52-9d4f-4a36-8f0e-5a1c2d3e4f50", "Notes 2", 3, true, {"Plan"}};
    EXPECT_EQ(
        result.to_json().dump(),
        R"({"home_project_id":"0b7c3e52-9d4f-4a36-8f0e-5a1c2d3e4f50","name":"Notes 2","tasks_created":3,)"
        R"("has_setup":true,"tasks_missing":["Plan"]})");
    EXPECT_EQ(templates::InstallResult{}.to_json().dump(),
              R"({"home_project_id":"","name":"","tasks_created":0,"has_setup":false,"tasks_missing":[]})");
}

}  // namespace
}  // namespace pelko::test
