// `open_link`'s parsing: the WHATWG URL parser the core also uses, the scheme test that keeps
// every other kind of address from starting a program, and the link's serialisation. User names
// and passwords in a link are not passed on to the browser (the parser keeps none).
#include "commands/shell.hpp"
#include "platform/url.hpp"

namespace kestro_desktop::commands::shell {

std::expected<std::string, std::string> web_link(std::string_view text) {
    // The URL rules strip leading and trailing C0 controls and spaces themselves; white space
    // of the page's text goes too.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    auto url = platform::url::parse(text);
    if (!url) return std::unexpected(std::string("not a link"));
    if (url->scheme != "http" && url->scheme != "https")
        return std::unexpected(std::string("only web links open"));
    std::string out = platform::url::origin_and_path(*url);
    if (url->query) out += "?" + *url->query;
    if (url->fragment) out += "#" + *url->fragment;
    return out;
}

}  // namespace kestro_desktop::commands::shell
