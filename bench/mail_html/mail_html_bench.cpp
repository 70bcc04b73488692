// Time of sanitising two mail bodies of 1 MiB each: a newsletter (nested layout tables, inline
// styles, tracked links and remote images, Outlook's conditional comments and <o:p> tags, a quoted
// reply) and a run of "<img " that never closes, which a naive tracking-pixel pattern would search
// from every start to the end. Beside each, the anchor: the HTML parser's own bare parse (and free)
// of the same text, in the same run, the two taking turns. Sanitising should cost at most one and a
// half times the bare parse, in wall time and in processor time; the exit status says when it does
// not (at full size).
//
// With PELKO_BENCH_TINY set the bodies are 64 KiB, so CI proves the benchmark works in a moment. The
// last lines are `cpu_ratio=…` and `ratio=…`: of the body whose sanitise is the further behind its
// bare parse, the median sanitise over the median parse of this same process.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <gumbo.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "../common/fastest.hpp"
#include "../common/ratio.hpp"
#include "../common/turns.hpp"
#include "email/html.hpp"

namespace pelko {
namespace {

std::size_t body_bytes() { return std::getenv("PELKO_BENCH_TINY") != nullptr ? 64 * 1024 : 1024 * 1024; }

std::string newsletter_block(int n) {
    return fmt::format(
        R"~(<table role="presentation" width="600" cellpadding="0" cellspacing="0" border="0" align="center" )~"
        R"~(style="background-color:#ffffff;border-collapse:collapse;mso-table-lspace:0pt"><tr>)~"
        R"~(<td class="m_{0}_col" valign="top" style="padding:24px 32px;font-family:Helvetica,Arial,sans-serif;)~"
        R"~(font-size:16px;line-height:24px;color:#333333"><!--[if mso]><table><tr><td><![endif]-->)~"
        R"~(<h2 style="margin:0 0 12px;font-size:22px">Story {0}: what changed this week</h2>)~"
        R"~(<p style="margin:0 0 16px">Our team shipped <b>three</b> improvements &amp; fixed )~"
        R"~(<a href="https://click.example.com/ls/click?upn=u001.{0}&amp;c=abc" target="_blank" )~"
        R"~(style="color:#1a73e8;text-decoration:underline" data-saferedirecturl="https://www.google.com/url?q=x">)~"
        R"~(a long-standing issue</a> with exports.<o:p></o:p></p>)~"
        R"~(<img src="https://cdn.example.com/img/story-{0}.png" width="536" height="240" alt="Story {0}" )~"
        R"~(style="display:block;border:0;outline:none;background:url(https://t.example.com/bg.gif)">)~"
        R"~(<div style="font-size:13px;color:#888"><span>Posted by <font face="Arial" color="#555">Ada</font></span>)~"
        R"~( &middot; <a href="mailto:news@example.com?subject=Story%20{0}">Reply</a></div>)~"
        R"~(<!--[if mso]></td></tr></table><![endif]--></td></tr></table>)~"
        "\n",
        n);
}

std::string newsletter() {
    std::string out =
        "<html><head><meta charset=\"utf-8\"><style>.m_col{padding:0} @media (max-width:600px){.x{}}</style>"
        "</head><body style=\"margin:0\"><center>";
    const std::string quote =
        "<div class=\"gmail_quote\"><div dir=\"ltr\" class=\"gmail_attr\">On Mon, Ada wrote:</div>"
        "<blockquote class=\"gmail_quote\" style=\"margin:0 0 0 .8ex;border-left:1px #ccc solid\">"
        "earlier</blockquote></div><img src=\"https://t.example.com/open.gif\" width=\"1\" height=\"1\">"
        "</center></body></html>";
    for (int n = 0; out.size() + quote.size() < body_bytes(); ++n) out += newsletter_block(n);
    out.resize(std::min(out.size(), body_bytes() - quote.size()));
    return out + quote;
}

std::string open_images() {
    std::string out;
    while (out.size() + 5 <= body_bytes()) out += "<img ";
    return out;
}

const std::string& body(int which) {
    static const std::string letter = newsletter();
    static const std::string images = open_images();
    return which == 0 ? letter : images;
}

// The aim: sanitising is a walk of the parsed tree and the writing of what it keeps, a fraction of
// the parse itself.
constexpr double AIM = 1.5;

bench::Cost sanitise_runs[2];
bench::Cost parse_runs[2];

template <int WHICH>
void BM_Sanitise(benchmark::State& state) {
    const std::string& html = body(WHICH);
    bench::time_each_run(state, sanitise_runs[WHICH], [&] {
        email_html::SanitizedHtml out = email_html::sanitize_email_html(html);
        benchmark::DoNotOptimize(out.html.data());
    });
    state.counters["bytes"] = static_cast<double>(html.size());
}

template <int WHICH>
void BM_BareParse(benchmark::State& state) {
    const std::string& html = body(WHICH);
    bench::time_each_run(state, parse_runs[WHICH], [&] {
        GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
        benchmark::DoNotOptimize(output);
        gumbo_destroy_output(&kGumboDefaultOptions, output);
    });
}

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    pelko::bench::register_turns("BM_SanitiseNewsletter", pelko::BM_Sanitise<0>, "BM_BareParseNewsletter",
                                 pelko::BM_BareParse<0>, 5, 5);
    pelko::bench::register_turns("BM_SanitiseOpenImages", pelko::BM_Sanitise<1>, "BM_BareParseOpenImages",
                                 pelko::BM_BareParse<1>, 5, 5);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const pelko::bench::Cost sanitise[2] = {pelko::bench::medians(pelko::sanitise_runs[0]),
                                            pelko::bench::medians(pelko::sanitise_runs[1])};
    const pelko::bench::Cost parse[2] = {pelko::bench::medians(pelko::parse_runs[0]),
                                         pelko::bench::medians(pelko::parse_runs[1])};
    const char* const names[2] = {" (newsletter)", " (open images)"};
    const auto behind = [&](int which) {
        return std::max(sanitise[which].wall / parse[which].wall, sanitise[which].cpu / parse[which].cpu);
    };
    // Both bodies are judged, at full size: a tiny body's few milliseconds hold the sanitiser's fixed
    // costs, which a megabyte spreads thin. The one further behind its parse is printed last.
    const double aim = pelko::bench::aim_above_tiny(pelko::AIM);
    const int worse = behind(0) >= behind(1) ? 0 : 1;
    const int other = 1 - worse;
    const int first = pelko::bench::print_ratios(sanitise[other], parse[other], aim, names[other]);
    const int last = pelko::bench::print_ratios(sanitise[worse], parse[worse], aim, names[worse]);
    return first != 0 ? first : last;
}
