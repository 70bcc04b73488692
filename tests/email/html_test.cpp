/*
 * Checks that mail HTML is reduced to an allowed set of markup, and that plain text becomes
 * escaped HTML. A table pairs small inputs with their exact output, while a corpus of hostile
 * inputs is judged by rules instead: its output is parsed again by Gumbo and each node is held
 * against an allow-list kept here, apart from the sanitiser's own. Both cleaning loops also feed
 * the output back in and expect it unchanged, so a result must be a fixed point. The remaining
 * tests use very long or deep markup to bound nesting, stack use and time.
 */
#include "email/html.hpp"

#include <gtest/gtest.h>
#include <gumbo.h>
#include <pthread.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace pelko {
namespace {

using email_html::sanitize_email_html;
using email_html::text_to_html;

// One row of the table: `name` labels a failure, `html` is the exact expected output, and a row
// that leaves out `remote` expects the remote image flag to stay false.
struct Case {
    const char* name;
    std::string input;
    std::string html;
    bool remote = false;
};

TEST(MailHtml, SanitisesEachCaseToItsExpectedMarkup) {
    // The opening put in front of the first quote. Its closing tag comes at the very end of the
    // output, so whatever follows the quote is folded too: in the first quote row "tail" ends up
    // inside the details element.
    const std::string details = R"(<details class="quoted-toggle"><summary>Show quoted text</summary>)";
    // Several rows stand next to their near misses. A pixel is dropped when both sides are 1 or 0,
    // so a width of 1 alone, 2 by 1, and 100 by 120, whose numbers merely begin with 1, all stay.
    // Likewise script and style vanish with their content, while form loses just its tags.
    const std::vector<Case> cases = {
        {"empty", "", "", false},
        {"quote folded to the end", R"(hi<div class="gmail_quote">old</div>tail)",
         "hi" + details + "<div>old</div>tail</details>"},
        {"quote as a longer class, single quotes", R"(a<div id=q class='gmail_quote_container x'>q</div>)",
         "a" + details + "<div>q</div></details>"},
        {"only the first quote", R"(a<div class="gmail_quote">1</div><div class="gmail_quote">2</div>)",
         "a" + details + "<div>1</div><div>2</div></details>"},
        {"unquoted class is no quote", "a<div class=gmail_quote>q</div>", "a<div>q</div>"},
        {"pixel 1x1", R"(a<img src="http://t.example/p.gif" width="1" height="1">b)", "ab"},
        {"pixel height 0px first, upper case", "a<IMG HEIGHT='0px' src=x WIDTH=1 />b", "ab"},
        {"only a width of 1 stays", R"(<img src="cid:a" width="1">)", R"(<img src="cid:a" width="1">)"},
        {"2x1 stays", R"(<img src="cid:a" width="2" height="1">)",
         R"(<img src="cid:a" width="2" height="1">)"},
        {"100x120 stays", R"(<img src="cid:a" width="100" height="120">)",
         R"(<img src="cid:a" width="100" height="120">)"},
        {"pixel behind entities", "a<img width=&#49; height=&#49; src=x>b", "ab"},
        {"https image sets the flag", R"(<img src="https://x.example/a.png">)",
         R"(<img src="https://x.example/a.png">)", true},
        {"a source the browser reads as https counts too", "<img src=\" \thttps://x.example/a.png\">",
         R"(<img src="https://x.example/a.png">)", true},
        {"a web source with backslashes is the remote image the browser fetches",
         R"(<img src="http:\\x.example/a.png"><img src="HTTPS:/\x.example/b.png">)",
         R"(<img src="http://x.example/a.png"><img src="https://x.example/b.png">)", true},
        {"a source starting with two slashes reaches another host",
         R"(<img src="//x.example/a.png"><img src="\\x.example/b.png">)",
         R"(<img src="https://x.example/a.png"><img src="https://x.example/b.png">)", true},
        {"a source on the page's own host is no remote image", R"(<img src="/a.png"><img src="a/b.png">)",
         R"(<img src="/a.png"><img src="a/b.png">)"},
        {"cid and data images do not", R"(<img src="cid:logo"><img src="data:image/png;base64,AAAA">)",
         R"(<img src="cid:logo"><img src="data:image/png;base64,AAAA">)"},
        {"image of another scheme loses its src", R"~(<img src="javascript:alert(1)" alt="a">)~",
         R"(<img alt="a">)"},
        {"data that is not an image loses its src", R"(<img src="data:text/html,x">)", "<img>"},
        {"script and style go with their content", "a<script>alert(1)</script><style>p{}</style>b", "ab"},
        {"form and tfoot unwrapped",
         "<form>f<b>bold</b></form><table><tfoot><tr><td>x</td></tr></tfoot></table>",
         "f<b>bold</b><table><tbody><tr><td>x</td></tr></tbody></table>"},
        {"every link gets rel, old rel and events dropped",
         R"~(<a href="https://x.example/" rel="opener" onclick="y()" target="_blank">l</a>)~",
         R"(<a href="https://x.example/" rel="noopener noreferrer">l</a>)"},
        {"links take only web, mail and telephone",
         R"(<a href="mailto:a@x.example">m</a><a href="tel:1">t</a><a href="cid:c">c</a><a href="data:image/png,x">d</a>)",
         R"(<a href="mailto:a@x.example" rel="noopener noreferrer">m</a><a href="tel:1" rel="noopener noreferrer">t</a>)"
         R"(<a rel="noopener noreferrer">c</a><a rel="noopener noreferrer">d</a>)"},
        {"scheme test after stripping",
         "<a href=\" jav\tascript:x\">a</a><a href=\"java&#x0A;script:x\">b</a>",
         R"(<a rel="noopener noreferrer">a</a><a rel="noopener noreferrer">b</a>)"},
        {"relative links unchanged", R"(<a href="/x?a=1&amp;b=2#f">r</a>)",
         R"(<a href="/x?a=1&amp;b=2#f" rel="noopener noreferrer">r</a>)"},
        {"a web address without a host is no address", R"(<a href="https://">x</a>)",
         R"(<a rel="noopener noreferrer">x</a>)"},
        {"comments removed", "a<!-- secret -->b", "ab"},
        {"styles survive on allowed elements", R"(<p style="color: red">x</p><td style="x">)",
         R"(<p style="color: red">x</p>)"},
        {"a style declaration that loads is dropped",
         R"(<span style="color: red; background: url(http://t.example/a); font-weight: bold">x</span>)",
         R"(<span style="color: red; font-weight: bold">x</span>)"},
        {"escaped and commented loaders are caught",
         R"~(<span style="background: u\72l(x)">a</span><span style="width: expr/**/ession(1)">b</span>)~",
         "<span>a</span><span>b</span>"},
        {"class only on details", R"(<div class="x"><details class="y" open>d</details></div>)",
         R"(<div><details class="y" open="">d</details></div>)"},
        {"text is escaped once", "<p>a &amp; b &lt; c&nbsp;d</p>", "<p>a &amp; b &lt; c&nbsp;d</p>"},
        {"unknown and raw text elements leave escaped text", "<xmp><b>x</b></xmp><o:p>y</o:p>",
         "&lt;b&gt;x&lt;/b&gt;y"},
        {"a leading line break of pre survives another parse", "<pre>\n\nx</pre>", "<pre>\n\nx</pre>"},
        {"a scope the parser kept is settled", "<p><button><div>x</div></button></p>",
         "<p></p><div>x</div><p></p>"},
    };
    for (const Case& c : cases) {
        email_html::SanitizedHtml out = sanitize_email_html(c.input);
        EXPECT_EQ(out.html, c.html) << c.name;
        EXPECT_EQ(out.has_remote_images, c.remote) << c.name;
        // Cleaning twice must equal cleaning once. A folded quote shows why this matters: its div
        // comes out without the class, so the second run finds no quote and adds no second details
        // element.
        EXPECT_EQ(sanitize_email_html(out.html).html, out.html) << c.name << ": cleaning again changed it";
    }
}

TEST(MailHtml, NestingPastFiveHundredAndTwelveElementsIsUnwrappedAndWhatFollowsStays) {
    // The parser's time grows with the square of the nesting, so a body this deep would take it
    // most of a minute; elements past the bound lose their tags and keep their content.
    std::string deep;
    // 200000 levels against a bound of 512, so 199488 pairs of tags have to go while "bottom"
    // stays.
    for (int i = 0; i < 200000; ++i) deep += "<div>";
    deep += "bottom";
    for (int i = 0; i < 200000; ++i) deep += "</div>";
    deep += "<p>after</p>";
    std::string expected;
    // The outermost 512 survive. The closing tags of unwrapped elements must be dropped with them,
    // or they would close kept ones early; the paragraph after the nest proves the depth is back
    // at zero.
    for (int i = 0; i < 512; ++i) expected += "<div>";
    expected += "bottom";
    for (int i = 0; i < 512; ++i) expected += "</div>";
    expected += "<p>after</p>";
    EXPECT_EQ(sanitize_email_html(deep).html, expected);

    // Elements the parser closes by itself, tags inside comments, values and text-only elements,
    // and void elements open nothing, so markup as long but shallow keeps all of its elements.
    std::string shallow;
    // Each round holds several things that look like an opened div or an unclosed element. If even
    // one of them were counted as a level, the count would pass 512 well before round 2000 and
    // later b elements would lose their tags.
    for (int i = 0; i < 2000; ++i)
        shallow +=
            "<p>para <b title='<div>'>b</b><br><img src=cid:x><li>item<!-- <div> "
            "--><textarea><div></textarea><!-- a -- <div> --!><!-- <div> --->";
    const std::string cleaned = sanitize_email_html(shallow).html;
    std::size_t bold = 0;
    // The space in the needle keeps br from matching; each b is written with a space because its
    // title attribute is kept.
    for (std::size_t at = cleaned.find("<b "); at != std::string::npos; at = cleaned.find("<b ", at + 1))
        ++bold;
    // One b per round, so any smaller number means that shallow markup was taken for deep nesting.
    EXPECT_EQ(bold, 2000u);
}

TEST(MailHtml, TextBecomesEscapedHtmlWithLineBreaks) {
    // The input is plain text, so "&amp;" is escaped again rather than read as an entity. A
    // carriage return with a line feed gives one break, a lone carriage return stays as it is, and
    // quotes, tabs and runs of spaces are untouched.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "<div></div>"},
        {"a & b < c > d", "<div>a &amp; b &lt; c &gt; d</div>"},
        {"&amp;", "<div>&amp;amp;</div>"},
        {"one\r\ntwo\nthree\rfour", "<div>one<br>two<br>three\rfour</div>"},
        {"\"quoted\"\t  spaced", "<div>\"quoted\"\t  spaced</div>"},
    };
    for (const auto& [text, html] : cases) EXPECT_EQ(text_to_html(text), html) << text;
}

// An independent reading of the output: the parser's own tree, checked against the allow-list.
class OutputCheck {
public:
    // Grows with each call of check and is never cleared, so a fresh object is needed for each
    // output judged.
    std::vector<std::string> faults;

    // Walks the parsed tree with its own stack instead of recursion, so depth costs heap and not
    // call stack. The last child is popped first, so faults are not listed in document order.
    void check(const std::string& html) {
        GumboOptions options = kGumboDefaultOptions;
        // Parses the text as the content of a div, the way a mail body is embedded, not as a whole
        // document.
        options.fragment_context = GUMBO_TAG_DIV;
        GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
        std::vector<const GumboNode*> stack = {output->root};
        while (!stack.empty()) {
            const GumboNode* node = stack.back();
            stack.pop_back();
            // Comments and templates are faults by their mere presence; the content of a template
            // is not walked.
            if (node->type == GUMBO_NODE_COMMENT) faults.push_back("comment");
            if (node->type == GUMBO_NODE_TEMPLATE) faults.push_back("template");
            if (node->type != GUMBO_NODE_ELEMENT) continue;
            const GumboElement& element = node->v.element;
            // Children are pushed before the element itself is judged, so those below a forbidden
            // element are still examined.
            for (unsigned i = 0; i < element.children.length; ++i)
                stack.push_back(static_cast<const GumboNode*>(element.children.data[i]));
            // The root is made by the parser and is not part of the markup under test.
            if (node == output->root) continue;
            // Gumbo has no normalised name for a tag it doesn't know; "?" is not on the list, so
            // such an element is reported as a fault.
            std::string name = element.tag == GUMBO_TAG_UNKNOWN ? "?" : gumbo_normalized_tagname(element.tag);
            // The namespace is tested as well as the name, since an a element inside svg would
            // otherwise pass as an HTML link.
            if (element.tag_namespace != GUMBO_NAMESPACE_HTML || !ELEMENTS.count(name)) {
                faults.push_back("element " + name);
                continue;
            }
            for (unsigned i = 0; i < element.attributes.length; ++i) {
                const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
                check_attribute(name, attribute->name, attribute->value);
            }
        }
        // The tree can go here because the faults are strings of their own and don't point into
        // it.
        gumbo_destroy_output(&options, output);
    }

private:
    // Judges the name first, then the value for names that can carry an address or a style. A name
    // that isn't allowed is reported once and its value is not looked at.
    void check_attribute(const std::string& element, const std::string& name, std::string value) {
        static const std::set<std::string> common = {"lang",   "title", "style",  "align",
                                                     "valign", "width", "height", "border"};
        // Allowed in addition to the common names, and just on the element given. An element
        // without an entry has the common ones alone, so href on area is a fault.
        static const std::map<std::string, std::set<std::string>> own = {
            {"a", {"href", "hreflang", "name", "rel"}},
            {"bdo", {"dir"}},
            {"blockquote", {"cite"}},
            {"col", {"char", "charoff", "span"}},
            {"colgroup", {"char", "charoff", "span"}},
            {"del", {"cite", "datetime"}},
            {"ins", {"cite", "datetime"}},
            {"details", {"open", "class"}},
            {"font", {"color", "face", "size"}},
            {"hr", {"size"}},
            {"img", {"alt", "src"}},
            {"ol", {"start"}},
            {"q", {"cite"}},
            {"table", {"char", "charoff", "summary"}},
            {"tbody", {"char", "charoff"}},
            {"thead", {"char", "charoff"}},
            {"tr", {"char", "charoff"}},
            {"td", {"char", "charoff", "colspan", "headers", "rowspan"}},
            {"th", {"char", "charoff", "colspan", "headers", "rowspan", "scope"}},
        };
        auto found = own.find(element);
        if (!common.count(name) && (found == own.end() || !found->second.count(name))) {
            faults.push_back(element + " " + name);
            return;
        }
        std::string plain;
        // Drops spaces and control characters and lowers the case, so that " JAV", a tab and
        // "ascript:x" are compared as "javascript:x".
        for (char c : value) {
            if (static_cast<unsigned char>(c) > 0x20) plain += static_cast<char>(std::tolower(c));
        }
        if (name == "href" || name == "src") {
            std::size_t colon = plain.find(':');
            // A colon names a scheme only if no slash, question mark or hash comes before it:
            // "/x?t=1:2" is relative, "tel:1" is not. With none of the three present the search
            // gives npos, which is never below a found colon.
            bool relative = colon == std::string::npos || plain.find_first_of("/?#") < colon;
            std::string scheme = relative ? "" : plain.substr(0, colon);
            // Web schemes pass on both attributes, mailto and tel on href alone, cid and image
            // data on src alone. Image data is matched on the whole value because the scheme by
            // itself is just "data".
            bool ok = relative || scheme == "http" || scheme == "https" ||
                      (name == "href" && (scheme == "mailto" || scheme == "tel")) ||
                      (name == "src" && (scheme == "cid" || plain.starts_with("data:image/")));
            if (!ok) faults.push_back(element + " " + name + "=" + value);
        }
        if (name == "style") {
            for (const char* loader :
                 {"url(", "image-set(", "@import", "expression(", "behavior", "-moz-binding"})
                if (plain.find(loader) != std::string::npos) faults.push_back("style " + value);
        }
        if (element == "a" && name == "rel" && value != "noopener noreferrer")
            faults.push_back("rel " + value);
    }

    inline static const std::set<std::string> ELEMENTS = {
        "a",          "abbr",   "acronym", "area",   "article", "aside",  "b",      "bdi",      "bdo",
        "blockquote", "br",     "caption", "center", "cite",    "code",   "col",    "colgroup", "data",
        "dd",         "del",    "details", "dfn",    "div",     "dl",     "dt",     "em",       "figcaption",
        "figure",     "font",   "footer",  "h1",     "h2",      "h3",     "h4",     "h5",       "h6",
        "header",     "hgroup", "hr",      "i",      "img",     "ins",    "kbd",    "li",       "map",
        "mark",       "nav",    "ol",      "p",      "pre",     "q",      "rp",     "rt",       "rtc",
        "ruby",       "s",      "samp",    "small",  "span",    "strike", "strong", "sub",      "summary",
        "sup",        "table",  "tbody",   "td",     "th",      "thead",  "time",   "tr",       "tt",
        "u",          "ul",     "var",     "wbr"};
};

// Splits the corpus at lines reading "#---". The separator is six characters with its two line
// breaks, hence the step of 6. For "a", separator, "b" and a final line break, the cases are "a"
// and "b": the last piece loses its line break, and the step past the end stops the loop.
std::vector<std::string> corpus_cases() {
    std::string text =
        test::read_file(std::filesystem::path(PELKO_SOURCE_DIR) / "tests/fixtures/mail_html/xss.html");
    std::vector<std::string> cases;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\n#---\n", start);
        if (end == std::string::npos) end = text.size();
        std::string one = text.substr(start, end - start);
        if (!one.empty() && one.back() == '\n') one.pop_back();
        cases.push_back(one);
        start = end + 6;
    }
    return cases;
}

TEST(MailHtml, HostileCorpusLeavesOnlyAllowedMarkupAndIsStable) {
    std::vector<std::string> cases = corpus_cases();
    // Stops the test if the file was read or split wrongly; with few or no cases the loop below
    // would pass without proving much.
    ASSERT_GT(cases.size(), 50u);
    for (const std::string& input : cases) {
        email_html::SanitizedHtml out = sanitize_email_html(input);
        OutputCheck check;
        check.check(out.html);
        // The streamed part is evaluated only on failure, so front() is not reached while the list
        // is empty.
        EXPECT_TRUE(check.faults.empty())
            << input << "\n=> " << out.html << "\nfault: " << check.faults.front();
        // A second look at the raw text, independent of how Gumbo reads it. It is stricter than
        // the tree check: "javascript:" fails here even as visible text.
        std::string lower = out.html;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        EXPECT_EQ(lower.find("<script"), std::string::npos) << input;
        EXPECT_EQ(lower.find("javascript:"), std::string::npos) << input << "\n=> " << out.html;
        email_html::SanitizedHtml again = sanitize_email_html(out.html);
        EXPECT_EQ(again.html, out.html) << input;
        // The flag must survive as well, so an image counted as remote in the input is still
        // counted when the cleaned markup is read.
        EXPECT_EQ(again.has_remote_images, out.has_remote_images) << input;
    }
}

// Runs `body` on a thread with a small stack, where recursion as deep as the markup nests would
// overflow it.
void on_small_stack(void (*body)()) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // 256 KiB spread over the 8000 nested elements used below is about 32 bytes a level, too
    // little for a call frame each.
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    // The assertion returns from this function if no thread was started, so the join below is not
    // reached with an unset handle.
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* run) -> void* {
                      // Turns the argument back into the function it was passed as; thread
                      // functions take a plain pointer, which is why `body` can't be a lambda with
                      // captures.
                      reinterpret_cast<void (*)()>(run)();
                      return nullptr;
                  },
                  reinterpret_cast<void*>(body)),
              0);
    // Waiting here keeps the expectations made on the thread inside the running test.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

TEST(MailHtml, HostileShapesFinishWithoutDeepRecursionOrBacktracking) {
    on_small_stack([] {
        std::string nested;
        for (int i = 0; i < 8000; ++i) nested += "<div>";
        EXPECT_TRUE(sanitize_email_html(nested).html.starts_with("<div><div>"));
        // Tags that never close, and one whose pixel test could backtrack over every width.
        std::string open_images;
        // No ">" ever comes, so all of this is one unfinished tag, which the end of input
        // discards: the expected output is empty.
        for (int i = 0; i < 200000; ++i) open_images += "<img ";
        EXPECT_EQ(sanitize_email_html(open_images).html, "");
        std::string widths = "<img ";
        for (int i = 0; i < 100000; ++i) widths += "width=1 ";
        // The first of several equal attributes wins, so one width is left. With no height the
        // image is not a pixel and stays.
        EXPECT_EQ(sanitize_email_html(widths + ">").html, "<img width=\"1\">");
        std::string quotes;
        // Each quote opens a value that the next round's quote closes, so the text is again one
        // tag without an end. What counts is that the call returns; the flag is a simple check on
        // its result.
        for (int i = 0; i < 100000; ++i) quotes += "<div class='x ";
        EXPECT_FALSE(sanitize_email_html(quotes).has_remote_images);
    });
}

}  // namespace
}  // namespace pelko
