// A Gmail thread of 50 messages in the full format, about 2 MB of reply text, read into the driver's
// records (the strict parse, the reply records, the header objects, the chosen bodies decoded from
// base64url and read in their charset, attachments and inline parts) against the strict parse of
// the same text alone. The last line prints ratio=<records time>/<parse time>, which should stay at
// or below 3.
//
// With PELKO_BENCH_TINY set the thread has 5 messages, so CI proves the benchmark works in a
// moment. The two take turns; each side's figures are the medians of its runs.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "../common/fastest.hpp"
#include "../common/ratio.hpp"
#include "../common/turns.hpp"
#include "gmail/gmail.hpp"
#include "util/json.hpp"

namespace pelko {
namespace {

using nlohmann::json;

// Read again at every call, both when the thread is built and when results are checked, so the
// variable must not change while the process runs. Being set is enough: an empty value also
// selects 5.
int message_count() { return std::getenv("PELKO_BENCH_TINY") != nullptr ? 5 : 50; }

// About `bytes` of prose, different for each message.
std::string prose(int seed, std::size_t bytes, bool html) {
    // "café" is the one word outside ASCII. The Latin-1 branch in message() looks for its é, so
    // without it the two charsets would give the same bytes.
    static const char* const WORDS[] = {"the",    "engine",  "notes",     "arrive", "tomorrow",
                                        "with",   "figures", "review",    "draft",  "please",
                                        "thanks", "meeting", "caf\u00e9", "plan"};
    std::string text;
    // Unsigned arithmetic wraps, so a seed gives the same text on every run; seed 0 starts from
    // state 1.
    unsigned state = static_cast<unsigned>(seed) * 2654435761u + 1;
    // The size is tested before a word is added, so the text may end a few bytes past `bytes`.
    while (text.size() < bytes) {
        // Text grows by whole words, so an exact multiple of 400 would rarely be hit; the window
        // of 8 catches most of them. Spacing stays approximate: "<p>the " is 7 bytes, which leaves
        // the text inside the window and adds a second "<p>", while a long word can step over it.
        if (html && text.size() % 400 < 8) text += "<p>";
        state = state * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so the word and the
        // sentence break are taken from higher bits.
        text += WORDS[(state >> 16) % (sizeof WORDS / sizeof *WORDS)];
        text += (state >> 8) % 13 == 0 ? ".\r\n" : " ";
    }
    return text;
}

json header(const char* name, std::string value) { return {{"name", name}, {"value", std::move(value)}}; }

json message(int index) {
    // Padded to 13 hex digits after the prefix: index 1 gives 18c000005eed0001.
    const std::string id = fmt::format("18c{:013x}", 0x5eed0000 + index);
    // The quoted names contain commas that do not separate addresses, so splitting at every comma
    // would misread From and To. The ids form a chain: message 3 replies to notes-2 and references
    // notes-0 and notes-2.
    json headers = json::array({
        header("Delivered-To", "ada@example.com"),
        header("Received",
               "by 2002:a05:6a10:8e8c:b0:3f1:2c4e with SMTP id t12csp; Wed, 17 Dec 2026 10:00:00 -0800"),
        header("From", fmt::format("\"Babbage, Charles {}\" <charles{}@example.com>", index, index)),
        header("To", "Ada Lovelace <ada@example.com>, \"Team, Engine\" <team@example.com>, bob@example.com"),
        header("Cc", "Mary <mary@example.com>"),
        header("Subject", fmt::format("Re: Engine notes, part {}", index)),
        header("Date", "Wed, 17 Dec 2026 10:00:00 +0000"),
        header("Message-ID", fmt::format("<notes-{}@example.com>", index)),
        header("In-Reply-To", fmt::format("<notes-{}@example.com>", index - 1)),
        header("References", fmt::format("<notes-0@example.com> <notes-{}@example.com>", index - 1)),
        header("MIME-Version", "1.0"),
        header("Content-Type", "multipart/mixed; boundary=\"b1\""),
    });
    // Messages 0, 5, 10 and so on are Latin-1; with 5 messages, index 0 still covers that charset.
    const bool latin = index % 5 == 0;
    auto leaf = [&](const char* type, std::string text) {
        std::string charset = latin ? "iso-8859-1" : "utf-8";
        if (latin) {
            // The same prose in ISO-8859-1: é is one byte there.
            std::string bytes;
            for (std::size_t i = 0; i < text.size(); ++i) {
                if (text.compare(i, 2, "\u00e9") == 0) {
                    bytes += '\xE9';
                    // Skips the second byte of the UTF-8 é, which would otherwise be copied as a
                    // stray character.
                    ++i;
                } else {
                    bytes += text[i];
                }
            }
            text = std::move(bytes);
        }
        // `size` and `data` both come from the text after conversion. Base64url also keeps the
        // Latin-1 bytes out of the JSON strings, where dump() would throw on invalid UTF-8.
        // Despite the transfer encoding header, no quoted-printable is applied to the data.
        return json{{"partId", ""},
                    {"mimeType", type},
                    {"filename", ""},
                    {"headers",
                     {header("Content-Type", std::string(type) + "; charset=\"" + charset + "\""),
                      header("Content-Transfer-Encoding", "quoted-printable")}},
                    {"body", {{"size", text.size()}, {"data", gmail::encode_base64url(text)}}}};
    };
    // The two bodies make up nearly all of the reply: 30,000 bytes a message become about 40,000
    // in base64url, so 50 messages give about 2 MB.
    json alternative = {{"partId", "0"},
                        {"mimeType", "multipart/alternative"},
                        {"filename", ""},
                        {"headers", {header("Content-Type", "multipart/alternative; boundary=\"b2\"")}},
                        {"body", {{"size", 0}}},
                        {"parts",
                         {leaf("text/plain", prose(index, 14'000, false)),
                          leaf("text/html", prose(index + 1, 16'000, true))}}};
    // Carries an id and a declared size but no data, so the 482,113 bytes add nothing to the text
    // being parsed.
    json attachment = {
        {"partId", "1"},
        {"mimeType", "application/pdf"},
        {"filename", fmt::format("figures-{}.pdf", index)},
        {"headers",
         {header("Content-Type", "application/pdf; name=\"figures.pdf\""),
          header("Content-Disposition", "attachment; filename=\"figures.pdf\""),
          header("Content-ID", fmt::format("<fig{}@example.com>", index))}},
        {"body", {{"attachmentId", std::string(400, 'A') + std::to_string(index)}, {"size", 482'113}}}};
    // The snippet shares the plain body's seed and so repeats its opening words. Dates are a
    // minute apart: index 3 gives 1766000180000, which needs the LL because it does not fit in 32
    // bits.
    return {{"id", id},
            {"threadId", "18c0000005eed0000"},
            {"labelIds", {"INBOX", "UNREAD", "CATEGORY_PERSONAL", "IMPORTANT"}},
            {"snippet", prose(index, 180, false)},
            {"sizeEstimate", 530'000},
            {"historyId", "912345"},
            {"internalDate", std::to_string(1'766'000'000'000LL + index * 60'000)},
            {"payload",
             {{"partId", ""},
              {"mimeType", "multipart/mixed"},
              {"filename", ""},
              {"headers", std::move(headers)},
              {"body", {{"size", 0}}},
              {"parts", {std::move(alternative), std::move(attachment)}}}}};
}

// Built once, at the first call, and shared, so both sides read identical text. The benchmarks
// call it before their timed part, which keeps the building out of the figures.
const std::string& reply() {
    static const std::string text = [] {
        json messages = json::array();
        for (int i = 0; i < message_count(); ++i) messages.push_back(message(i));
        return json{{"id", "18c0000005eed0000"}, {"historyId", "912345"}, {"messages", std::move(messages)}}
            .dump();
    }();
    return text;
}

// At namespace scope because main() takes the medians after the benchmark functions have returned.
bench::Cost records_runs;
bench::Cost parse_runs;

void BM_ReadFullThreadIntoRecords(benchmark::State& state) {
    const std::string& text = reply();
    email::DriverThreadFull full;
    bench::time_each_run(state, records_runs, [&] { full = gmail::read_full_thread(text); });
    // Checks what the last run left in `full`. The count is compared first, so back() is not
    // reached on an empty list.
    if (full.messages.size() != static_cast<std::size_t>(message_count()) || !full.messages.back().body ||
        full.messages.back().attachments.size() != 1)
        state.SkipWithError("the thread did not come back whole");
    state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_ParseStrictAlone(benchmark::State& state) {
    const std::string& text = reply();
    std::size_t count = 0;
    // The qualification is needed: plain `json` here is the nlohmann type. The parsed value is a
    // temporary, so freeing it is timed too.
    bench::time_each_run(state, parse_runs,
                         [&] { count = pelko::json::parse_strict(text)["messages"].size(); });
    if (count != static_cast<std::size_t>(message_count())) state.SkipWithError("the parse lost messages");
}

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Registration has to come before RunSpecifiedBenchmarks, as neither function uses the
    // BENCHMARK macro.
    pelko::bench::register_turns("BM_ReadFullThreadIntoRecords", pelko::BM_ReadFullThreadIntoRecords,
                                 "BM_ParseStrictAlone", pelko::BM_ParseStrictAlone, 5, 10);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fmt::print("{} bytes: records {:.2f} ms, parse_strict alone {:.2f} ms (medians of each)\n",
               pelko::reply().size(), pelko::bench::medians(pelko::records_runs).wall * 1000,
               pelko::bench::medians(pelko::parse_runs).wall * 1000);
    // The records side goes first, as the numerator, and the returned value becomes the exit
    // status.
    return pelko::bench::print_ratios(pelko::bench::medians(pelko::records_runs),
                                      pelko::bench::medians(pelko::parse_runs));
}
