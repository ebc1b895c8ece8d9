// The application handle: what the shell's logic asks of the desktop (windows, notifications,
// events to the page, the process exit). The GTK implementation carries each request to the
// main thread; tests use a fake. Every operation may be called from any thread and never waits
// for the main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "protocol/json/record.hpp"

namespace kestro_desktop {

struct InnerSize {
    std::uint32_t width = 0, height = 0;  // physical pixels
};

class Desktop {
  public:
    virtual ~Desktop() = default;

    // Unminimize, show and focus the main window, each request's failure ignored.
    virtual void focus_main_window() = 0;
    virtual void hide_main_window() = 0;
    virtual void set_fullscreen(bool enabled) = 0;
    // Unminimize, show, mark as urgent and focus the main window.
    virtual void request_attention() = 0;
    // An operating-system notification; title and body show as plain text.
    virtual void notify(const std::string& title, const std::string& body) = 0;
    // Hands a web link to the default browser without waiting; false when nothing could start.
    virtual bool open_uri(const std::string& uri, std::string& error) = 0;
    // The user's download folder, when the desktop names one.
    virtual std::optional<std::string> download_folder() = 0;
    // Opens a file with its default application, or shows it selected in the file manager,
    // without waiting; false with the reason when nothing could start. The path is handed over
    // as one argument, never through a shell.
    virtual bool open_file(const std::string& path, std::string& error) = 0;
    virtual bool reveal_file(const std::string& path, std::string& error) = 0;
    // An event to every web view: its name and its JSON payload. False when no page takes it.
    [[nodiscard]] virtual bool emit(std::string_view event, std::string payload_json) = 0;
    // Events were lost on their way to the pages: each drops what waits for it and is told to
    // read its state afresh.
    virtual void resync_pages() = 0;
    // The main window's inner size, when it exists and can be read.
    virtual std::optional<InnerSize> main_inner_size() = 0;
    // Ends the event loop; the process then exits with the status.
    virtual void exit(int status) = 0;
};

}  // namespace kestro_desktop

// The payload of the page's "window://resized" event.
template <>
struct protocol::json::Record<kestro_desktop::InnerSize> {
    using S = kestro_desktop::InnerSize;
    static constexpr std::string_view name = "InnerSize";
    static constexpr auto fields = std::tuple{
        field("width", &S::width),
        field("height", &S::height),
    };
};
