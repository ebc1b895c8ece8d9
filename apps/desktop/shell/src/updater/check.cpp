// The check: the feed's manifest and the version order, then the download of an offered release,
// its signature check and, at start, the automatic installation.
#include <algorithm>
#include <atomic>
#include <vector>

#include <fmt/format.h>

#include "app.hpp"
#include "core.hpp"
#include "platform/paths.hpp"
#include "protocol/json/json.hpp"
#include "updater.hpp"
#include "updater/internal.hpp"
#include "updater/minisign.hpp"

namespace kestro_desktop::updater {

namespace asio = boost::asio;

namespace {

// Without a core there can be no call to interrupt, so that counts as idle too.
bool voice_idle(App& app) {
    auto core = app.state.get<Core>();
    return !core || core->voice_status().state == client_core::VoiceConnection::Idle;
}

// Gives the check guard back on every way out of a check.
struct GuardRelease {
    std::atomic<bool>& flag;
    ~GuardRelease() { flag.store(false); }
};

// MAJOR.MINOR.PATCH with an optional pre-release and build part, as semantic versions have it.
struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    // The dot-separated identifiers, "rc.1" as {"rc", "1"}; empty for a full release. The build
    // part is not kept, since it has no say in the order.
    std::vector<std::string> pre;
};

bool numeric(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Refuses leading zeros, so "0" passes and "01" does not. At most 19 digits are taken: the largest
// such number, just under 10^19, still fits in 64 bits, so the loop cannot overflow.
std::optional<std::uint64_t> number(std::string_view s) {
    if (!numeric(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    return v;
}

// Keeps empty parts, so that callers can refuse them: "1..2" gives "1", "" and "2", and an empty
// text gives one empty part. The parts are views into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

bool identifier(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '-';
    });
}

// Takes the text apart from the back: "1.2.3-rc.1+5" loses "5", then yields the pre-release {"rc",
// "1"}, then 1, 2 and 3.
std::optional<Version> parse_version(std::string_view text) {
    // The build part is cut off first because it may hold a hyphen itself; "1.0.0+a-b" would
    // otherwise seem to have a pre-release.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        for (auto part : split(text.substr(plus + 1), '.'))
            if (!identifier(part)) return std::nullopt;
        text = text.substr(0, plus);
    }
    Version v;
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto part : split(text.substr(dash + 1), '.')) {
            // An identifier of digits alone must also pass `number`, so "01" is refused while "0a"
            // is accepted. `compare_pre` relies on the missing leading zeros.
            if (!identifier(part) || (numeric(part) && !number(part))) return std::nullopt;
            v.pre.emplace_back(part);
        }
        text = text.substr(0, dash);
    }
    const auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

// Identifiers are compared pair by pair and the first difference decides.
int compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // A version without a pre-release ranks above one with.
    if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        const bool na = numeric(a[i]), nb = numeric(b[i]);
        if (na && nb) {
            // Without leading zeros the longer number is the larger: "9" ranks below "10" by
            // length. Numbers of equal length fall through to the text comparison, which orders
            // digits rightly.
            if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
        } else if (na != nb) {
            // A numeric identifier ranks below one with letters, so "1" comes before "rc".
            return na ? -1 : 1;
        }
        if (const int c = a[i].compare(b[i]); c != 0) return c < 0 ? -1 : 1;
    }
    // With all shared identifiers equal, the longer list ranks higher: "rc" comes before "rc.1".
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// A field of another type counts as missing. The pointer leads into `object` and is good only as
// long as that tree lives.
const protocol::json::Value* text_field(const protocol::json::Value& object, std::string_view key) {
    const auto* v = object.find(key);
    return v && v->kind() == protocol::json::Value::Kind::String ? v : nullptr;
}

// The configured name comes first and its other common spelling second; the caller takes the first
// key that matches.
std::vector<std::string> platform_keys(const Settings& s) {
    std::vector<std::string> keys{s.target + "-" + s.arch};
    if (s.arch == "x86_64") keys.push_back(s.target + "-amd64");
    if (s.arch == "amd64") keys.push_back(s.target + "-x86_64");
    if (s.arch == "aarch64") keys.push_back(s.target + "-arm64");
    if (s.arch == "arm64") keys.push_back(s.target + "-aarch64");
    return keys;
}

// Works byte by byte, so a UTF-8 "é" becomes "%C3%A9". The unsigned type keeps bytes above 127
// valid for `isalnum`.
std::string form_encode(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '*')
            out += static_cast<char>(c);
        else if (c == ' ')
            out += '+';
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

}  // namespace

std::string endpoint(const Settings& s, const std::optional<std::string>& id) {
    std::string url = fmt::format("{}/v1/updates/{}/{}/{}/{}", s.server_url, s.channel, s.target,
                                  s.arch, s.current_version);
    if (id) url += "?installId=" + form_encode(*id);
    return url;
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    const auto va = parse_version(a), vb = parse_version(b);
    if (!va || !vb) return std::nullopt;
    // Tuples compare from left to right as numbers, so 1.10.0 ranks above 1.9.9. The pre-release
    // counts only when all three are equal.
    const auto ta = std::tie(va->major, va->minor, va->patch);
    const auto tb = std::tie(vb->major, vb->minor, vb->patch);
    if (ta != tb) return ta < tb ? -1 : 1;
    return compare_pre(va->pre, vb->pre);
}

std::expected<std::optional<Release>, std::string> read_feed_reply(const Fetcher::Reply& reply,
                                                                   const Settings& settings) {
    using Kind = protocol::json::Value::Kind;
    if (reply.status == 204) return std::optional<Release>();
    if (reply.status != 200)
        return std::unexpected(fmt::format("the feed answered {}", reply.status));
    auto tree = protocol::json::parse_tree(reply.body);
    if (!tree || tree->kind() != Kind::Object)
        return std::unexpected("the manifest is not a JSON object");
    const auto* version = text_field(*tree, "version");
    if (!version) return std::unexpected("the manifest has no version");
    Release r;
    // From here on the version is kept without its "v", as the status and the signature check
    // receive it; the error below quotes the text as it was sent.
    r.version = version->as_string();
    // A leading "v" is how release tags are often written.
    if (r.version.starts_with('v')) r.version.erase(0, 1);
    const auto order = compare_versions(r.version, settings.current_version);
    if (!order) return std::unexpected(fmt::format("invalid version {:?}", version->as_string()));
    // Nothing to download: a feed telling the running or an older version needs no file for it.
    if (*order <= 0) return std::optional<Release>();
    // Notes and date are optional: missing or not text, they stay empty and the release is still
    // offered.
    if (const auto* notes = text_field(*tree, "notes")) r.notes = notes->as_string();
    if (const auto* date = text_field(*tree, "pub_date")) r.pub_date = date->as_string();

    const protocol::json::Value* source = nullptr;
    // Either field at the top level settles on the flat form. A manifest with a top-level "url"
    // but no "signature" is therefore an error, even if "platforms" has a full entry.
    if (text_field(*tree, "url") || text_field(*tree, "signature")) {
        source = &*tree;
    } else if (const auto* platforms = tree->find("platforms");
               platforms && platforms->kind() == Kind::Object) {
        for (const auto& key : platform_keys(settings)) {
            if (const auto* p = platforms->find(key); p && p->kind() == Kind::Object) {
                source = p;
                break;
            }
        }
        if (!source)
            return std::unexpected(fmt::format("the manifest has no release for {}-{}",
                                               settings.target, settings.arch));
    }
    if (!source) return std::unexpected("the manifest has no url");
    const auto* url = text_field(*source, "url");
    if (!url) return std::unexpected("the manifest has no url");
    const auto* signature = text_field(*source, "signature");
    if (!signature) return std::unexpected("the manifest has no signature");
    r.url = url->as_string();
    r.signature = signature->as_string();
    return std::optional<Release>(std::move(r));
}

// g++ 12 at -O2 inlines Asio's frame allocation (aligned_alloc) into this coroutine but not the
// frame's operator delete, which frees with free(), and calls the pair mismatched; as in the core
// (libs/client_core/CMakeLists.txt) the warning is wrong, and is off around this one function.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> check(App& app) {
    // This shared pointer keeps the object alive across the waits; `env` and the guard below refer
    // into it.
    auto updates = app.state.get<Updates>();
    if (!updates) co_return;
    // The exchange lets one check in at a time; a second returns without touching the status. The
    // flag stays set through the download, the countdown and an automatic installation.
    if (updates->checking_.exchange(true)) co_return;
    // Made only after the flag was won: a check turned away above must not clear the flag of the
    // one still running.
    GuardRelease guard{updates->checking_};
    // A waiting release ends the check here, since a new download would go to the same fixed path
    // and overwrite the verified file.
    if (updates->has_pending()) co_return;
    const auto& env = updates->env();
    // A build without the key can verify no release: it asks for none, rather than download
    // each one offered only to refuse it.
    if (env.settings.public_key.empty()) {
        log()->info("update check skipped: this build has no update key");
        set_status(app, *updates, failed("check", "noKey"));
        co_return;
    }

    set_status(app, *updates, UpdateStatus{"checking", {}, {}, {}});
    const auto url = endpoint(env.settings, install_id(app));
    // The starting error stands when no fetcher is set, and then takes the same path as a failed
    // request.
    std::expected<Fetcher::Reply, std::string> reply = std::unexpected("no HTTP client");
    if (env.fetcher) reply = co_await env.fetcher->get(url, kFeedTimeout);
    auto offered =
        reply ? read_feed_reply(*reply, env.settings)
              : std::expected<std::optional<Release>, std::string>(std::unexpected(reply.error()));
    if (!offered) {
        log()->info("update check failed: {}", offered.error());
        // The server answered, with a manifest the program cannot read.
        const bool answered = reply && reply->status == 200;
        set_status(
            app, *updates,
            failed("check", answered ? std::optional<std::string>("unreadable") : std::nullopt));
        co_return;
    }
    if (!*offered) {
        set_status(app, *updates, UpdateStatus{"upToDate", {}, {}, {}});
        co_return;
    }
    Release release = std::move(**offered);
    // A program this user cannot replace (installed by the system's package manager) is left to
    // that: downloading a release that can never go in would only repeat every few hours.
    // It is the installation that cannot be done, and the page says why: the server answered.
    if (auto can = replaceable(env.settings.executable); !can) {
        log()->info("update check failed: update {} cannot be installed: {}", release.version,
                    can.error().message);
        set_status(app, *updates, failed_install(can.error()));
        co_return;
    }
    log()->info("update {} found, downloading", release.version);

    std::uint64_t received = 0;
    // Starts at -1 so that the first piece is reported even though its step is 0.
    std::int64_t last_step = -1;
    // Called during the awaited download. It refers to locals of this coroutine, which live on in
    // its frame while it is suspended.
    auto on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
        received += length;
        std::optional<float> fraction;
        std::int64_t step = 0;
        if (total) {
            fraction = static_cast<float>(received) /
                       static_cast<float>(std::max<std::uint64_t>(*total, 1));
            // Steps of 5 percent: 12 of 100 MB is 0.12 * 20, so step 2, and the next status comes
            // at 15 MB. Without a total the step stays 0, which gives a single status without
            // progress.
            step = static_cast<std::int64_t>(*fraction * 20);
        }
        if (step == last_step) return;
        last_step = step;
        set_status(app, *updates, UpdateStatus{"downloading", release.version, fraction, {}});
    };
    // The release goes to the private data folder under a fixed name: the feed names no path.
    std::expected<std::filesystem::path, std::string> file = std::unexpected("no data folder");
    if (const auto dir = env.data_dir()) {
        const auto folder = *dir / "updates";
        if (const auto error = platform::make_private_folder(folder))
            file = std::unexpected(fmt::format("the download folder: {}", error.message()));
        else
            file = folder / "release";
    }
    // Without a file this carries the folder's error, so that the download is skipped and the
    // shared failure branch below reports it.
    std::expected<void, std::string> verified = std::unexpected(file ? "" : file.error());
    if (file) verified = co_await env.fetcher->download(release.url, on_chunk, *file);
    // Noted now because the signature check overwrites `verified`; the failure branch needs to
    // know which of the two steps failed.
    const bool downloaded = verified.has_value();
    if (verified) {
        // Hashing a file of some 100 MB holds a thread a while.
        auto verify = [&env, &release, &file] {
            return verify_minisign_file(env.settings.public_key, release.signature, *file,
                                        release.version);
        };
        verified = co_await on_blocking(env, std::move(verify));
    }
    if (!verified) {
        log()->warn("update {}: download or verification failed: {}", release.version,
                    verified.error());
        // Removes a partial download as well as a release that failed its check. An error in doing
        // so is ignored, as the failure itself is what gets reported.
        if (file) {
            std::error_code ignored;
            std::filesystem::remove(*file, ignored);
        }
        set_status(app, *updates,
                   failed("download",
                          downloaded ? std::optional<std::string>("signature") : std::nullopt));
        co_return;
    }
    {
        // Stored before the "ready" status goes out, so that a page answering it with an install
        // request finds the release. `release` is copied, since its version is still needed below.
        std::lock_guard lock(updates->pending_mutex_);
        updates->pending_ = Updates::Pending{release, std::move(*file)};
    }
    // Measured after the download, which therefore counts: starting at 5 s, one of 100 s ends at
    // 105 s and may install itself, while one of 130 s misses the window of 120 s.
    const auto uptime =
        std::chrono::duration_cast<std::chrono::seconds>(env.now() - updates->start_);
    const bool planned = uptime < kAutoInstallWindow && voice_idle(app) &&
                         !updates->deferred_.load(std::memory_order_relaxed);
    set_status(
        app, *updates,
        UpdateStatus{"ready", release.version, std::nullopt,
                     planned ? std::optional<std::uint32_t>(kRestartCountdown) : std::nullopt});
    // The release stays pending, for an installation on request or at quit.
    if (!planned) co_return;

    co_await env.sleep(std::chrono::seconds(kRestartCountdown));
    // Both are asked again because the user may have deferred or joined a call during the ten
    // seconds. If the release was installed by request meanwhile, nothing is pending and `install`
    // does nothing.
    if (!updates->deferred_.load(std::memory_order_relaxed) && voice_idle(app)) {
        log()->info("installing the update at startup");
        co_await install(app, true);
        co_return;
    }
    // The countdown was called off. The status is read afresh, as `defer` may have cleared the
    // countdown already; otherwise it is cleared here, so that the page stops announcing a restart
    // that will not come.
    auto current = updates->status();
    if (current.restart_in) {
        current.restart_in.reset();
        set_status(app, *updates, std::move(current));
    }
}
#pragma GCC diagnostic pop

}  // namespace kestro_desktop::updater
