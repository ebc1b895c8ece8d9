#include "commands/shell.hpp"

#include <cstdlib>

#include "input/input.hpp"
#include "logging.hpp"
#include "protocol/error.hpp"
#include "tray.hpp"

namespace kestro_desktop::commands::shell {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "kestro_desktop::commands::shell";

CommandError validation_error(std::string field, std::string message) {
    return client_core::ClientError(
        protocol::ApiError::validation(std::move(field), std::move(message)));
}

CommandError url_error(std::string message) {
    return validation_error("url", std::move(message));
}

constexpr const char* kNulText = "must not contain a NUL character";

// X11 has no permission gate for either; without an X11 display (pure Wayland) global input
// cannot be read.
bool screen_allowed() {
    return true;
}
bool input_allowed() {
    const char* display = std::getenv("DISPLAY");
    return display && *display;
}

// The privacy panes are macOS's; Linux has none to open.
void open_privacy_settings(std::string_view kind) {
    logging::logger("kestro_desktop::macos")->debug("no privacy settings to open for {}", kind);
}

asio::awaitable<Reply> set_close_to_tray(Invocation& in) {
    KESTRO_ARG(enabled, in.args().required<bool>("enabled"));
    if (auto tray = in.app().state.get<Tray>()) tray->close_to_tray.store(enabled);
    co_return Reply::null();
}

asio::awaitable<Reply> set_fullscreen(Invocation& in) {
    KESTRO_ARG(enabled, in.args().required<bool>("enabled"));
    in.app().desktop.set_fullscreen(enabled);
    co_return Reply::null();
}

asio::awaitable<Reply> open_link(Invocation& in) {
    KESTRO_ARG(url, in.args().required<std::string>("url"));
    auto link = web_link(url);
    if (!link) co_return Reply::error(url_error(link.error()));
    std::string error;
    if (!in.app().desktop.open_uri(*link, error))
        logging::logger(kTarget)->warn("opening a link failed: {}", error);
    co_return Reply::null();
}

asio::awaitable<Reply> request_attention(Invocation& in) {
    in.app().desktop.request_attention();
    co_return Reply::null();
}

asio::awaitable<Reply> notify(Invocation& in) {
    KESTRO_ARG(title, in.args().required<std::string>("title"));
    KESTRO_ARG(body, in.args().required<std::string>("body"));
    // The notification service takes C strings, which a NUL would cut short unseen.
    if (title.find('\0') != std::string::npos)
        co_return Reply::error(validation_error("title", kNulText));
    if (body.find('\0') != std::string::npos)
        co_return Reply::error(validation_error("body", kNulText));
    in.app().desktop.notify(cut_text(title, kMaxNotificationTitle),
                            cut_text(body, kMaxNotificationBody));
    co_return Reply::null();
}

asio::awaitable<Reply> request_permission(Invocation& in) {
    KESTRO_ARG(kind, in.args().required<std::string>("kind"));
    bool granted = false;
    if (kind == "screen") {
        granted = screen_allowed();
        if (!granted) open_privacy_settings(kind);
    } else if (kind == "input") {
        granted = input_allowed();
        if (granted) {
            if (auto input = in.app().state.get<Input>()) input->wake_tap();
        } else {
            open_privacy_settings(kind);
        }
    } else {
        open_privacy_settings(kind);
    }
    co_return Reply::value(granted);
}

asio::awaitable<Reply> get_permissions(Invocation&) {
    co_return Reply::value(Permissions{screen_allowed(), input_allowed()});
}

const Command kCommands[] = {
    {"set_close_to_tray", set_close_to_tray},
    {"set_fullscreen", set_fullscreen},
    {"open_link", open_link},
    {"request_attention", request_attention},
    {"notify", notify},
    {"request_permission", request_permission},
    {"get_permissions", get_permissions},
};

}  // namespace

std::span<const Command> commands() {
    return kCommands;
}

std::string cut_text(std::string_view text, std::size_t max_chars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A character starts at every byte that is not a UTF-8 continuation byte.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars == max_chars) return std::string(text.substr(0, i)) + "\u2026";
        ++chars;
    }
    return std::string(text);
}

std::string escape_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace kestro_desktop::commands::shell
