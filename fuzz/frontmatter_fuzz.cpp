#include "formats/wiki.hpp"
#include "formats/wikilinks.hpp"
#include "fuzz_input.hpp"

// A whole document as a project folder holds it: its front matter read every way the index
// and the rewrites read it, and its links found and retargeted.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pelko;
    const auto text = fuzz::text(data, size);
    const auto split = wiki::split_doc(text);
    (void)wiki::split_body(text);
    (void)wiki::frontmatter_value(text);
    (void)wiki::parse_frontmatter(text);
    try {
        (void)wiki::parse_frontmatter_strict(text);
    } catch (const Error&) {
    }
    if (split.frontmatter) {
        try {
            (void)wiki::read_frontmatter(*split.frontmatter);
        } catch (const Error&) {
        }
    }
    const auto props = wiki::extract_props(text);
    (void)watcher::extract_props_links(props.props);
    (void)watcher::extract_wikilinks(text);
    (void)watcher::extract_frontmatter_links(text);
    for (const auto target : watcher::match_wikilinks(text)) {
        (void)watcher::rewrite_wikilink(text, target, "renamed/page");
        break;
    }
    return 0;
}
