/*
 * Stores the signed-in session and the preferences on disk, with the token kept apart in the
 * Secret Service. Both files take the same path: a struct becomes compact JSON, `pretty_json`
 * indents it, and `replace_file` swaps it in by a rename; loading goes through `read_file` and a
 * decoder, and a file that does not decode counts as absent. A session is complete only with its
 * file and its keychain entry, so `OsStorage` changes the two under one mutex and, when the file
 * cannot be written after the token, drops both. Preferences have a mutex of their own, taken only
 * for writing.
 */
#include "client_core/storage.hpp"

#include "platform/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "client_core/logger.hpp"
#include "protocol/json/json.hpp"

namespace client_core {
namespace {

namespace fs = std::filesystem;
namespace json = protocol::json;
using protocol::model::User;

constexpr std::string_view kSessionFile = "session.json";
constexpr std::string_view kPreferencesFile = "preferences.json";
// Together with the service name this finds the keychain entry; with another value here, tokens
// already stored would no longer be found.
constexpr std::string_view kAccount = "session";

// The stored shape of `Preferences`. A new preference has to be added to both structs, to the
// `Record` below and to `from_file` and `to_file`, which copy field by field; one missed in the
// copying is lost without an error.
struct PreferencesFile {
    AudioSettings audio;
    bool self_mute = false;
    bool self_deaf = false;
    UserVolumeMap user_volumes;
    std::optional<PttBinding> ptt_binding;
};

}  // namespace
}  // namespace client_core

// A specialisation has to stand in a namespace that encloses the template, so `client_core` is
// closed here and opened again after the two records. The strings are the member names in the
// file; renaming one cuts off the values users have already stored.
template <>
struct protocol::json::Record<client_core::PreferencesFile> {
    using S = client_core::PreferencesFile;
    static constexpr std::string_view name = "Preferences";
    static constexpr auto fields = std::tuple{
        field("audio", &S::audio, In::Defaulted),
        field("selfMute", &S::self_mute, In::Defaulted),
        field("selfDeaf", &S::self_deaf, In::Defaulted),
        field("userVolumes", &S::user_volumes, In::Defaulted),
        field("pttBinding", &S::ptt_binding, In::Defaulted),
    };
};

// The server address is the one member not marked `Defaulted`, while the user may be unknown when
// a session is saved.
template <>
struct protocol::json::Record<client_core::SessionFile> {
    using S = client_core::SessionFile;
    static constexpr std::string_view name = "SessionFile";
    static constexpr auto fields = std::tuple{
        field("serverUrl", &S::server_url),
        field("user", &S::user, In::Defaulted),
    };
};

namespace client_core {
namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The error number is passed in rather than read from `errno` here, so that a caller can save it
// before a `close` that may overwrite it.
ClientError io_error(const fs::path& path, int err) {
    return ClientError::storage(fmt::format("{}: {}", path.string(), errno_text(err)));
}

ClientError keychain_error(const std::string& text) {
    return ClientError::storage(fmt::format("credential store: {}", text));
}

// The whole file; none when it does not exist.
std::expected<std::optional<std::string>, ClientError> read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file counts as nothing stored. Any other failure, such as a denied
        // permission, is an error, so that it is not mistaken for a signed-out user.
        if (errno == ENOENT) return std::optional<std::string>();
        return std::unexpected(io_error(path, errno));
    }
    std::string bytes;
    char buf[16384];
    // Reads until `read` returns 0, so the size need not be known beforehand. With full reads, a
    // file of 40000 bytes comes in as 16384, 16384 and 7232 bytes, and a fourth call ends the
    // loop.
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return std::unexpected(io_error(path, err));
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(bytes));
}

// `write` may take fewer bytes than it was offered, so the loop goes on with the rest. A call
// interrupted by a signal wrote nothing and is repeated. On false, `errno` still holds the reason,
// which the caller reads before closing.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Writes the bytes to "<name>.tmp" beside the target and renames it into place, so a reader
// sees the old file or the new one, never a part. The sibling is made afresh, exclusively and
// without following a link, readable by the user only. Callers serialise writes of one file.
std::expected<void, ClientError> replace_file(const fs::path& directory, std::string_view name,
                                              std::string_view bytes) {
    std::error_code ec = platform::make_private_folder(directory);
    if (ec) {
        return std::unexpected(
            ClientError::storage(fmt::format("{}: {}", directory.string(), ec.message())));
    }
    fs::path target = directory / name;
    // The sibling lies in the target's own folder because a rename replaces a file in one step
    // only within one file system.
    fs::path temp = directory / fmt::format("{}.tmp", name);
    // A sibling left by a failed earlier write (or planted there) is removed, never written through.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(io_error(temp, errno));
    }
    // The mode is given at creation, so there is no moment at which others could open the file;
    // the umask can only take bits away from 0600.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(io_error(temp, errno));
    // The data is forced to disk before the rename. Otherwise a crash could leave the final name
    // on a file whose contents were never written. `fsync` is not reached when the write failed,
    // so `errno` belongs to the call that failed.
    if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(io_error(temp, err));
    }
    // Closing can still report a delayed write error, so it is checked while the old file is in
    // place.
    if (::close(fd) != 0) return std::unexpected(io_error(temp, errno));
    if (::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(io_error(target, errno));
    // Make the rename itself durable; a failure here leaves a complete file in either name.
    int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

// Read and decode one file; none when it is missing or does not decode (logged).
template <class T, class Decode>
std::expected<std::optional<T>, ClientError> load_file(const fs::path& path, Decode&& decode) {
    auto bytes = read_file(path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // Two layers are unwrapped: the `expected` was checked above, and the optional inside it is
    // empty when there was no file.
    if (!*bytes) return std::optional<T>();
    auto decoded = decode(**bytes);
    // Damaged contents are logged and treated as absent, so the application still starts, and the
    // next save replaces the file.
    if (!decoded) {
        logger("client_core::storage")
            ->warn("ignoring unreadable {}: {}", path.string(), decoded.error());
        return std::optional<T>();
    }
    return std::optional<T>(std::move(*decoded));
}

Preferences from_file(PreferencesFile file) {
    Preferences p;
    p.audio = std::move(file.audio);
    p.self_mute = file.self_mute;
    p.self_deaf = file.self_deaf;
    p.user_volumes = std::move(file.user_volumes);
    p.ptt_binding = std::move(file.ptt_binding);
    return p;
}

PreferencesFile to_file(const Preferences& p) {
    PreferencesFile file;
    file.audio = p.audio;
    file.self_mute = p.self_mute;
    file.self_deaf = p.self_deaf;
    file.user_volumes = p.user_volumes;
    file.ptt_binding = p.ptt_binding;
    return file;
}

// ---------------------------------------------------------------------------------------------
// The Secret Service through libsecret.

const SecretSchema* session_schema() {
    // Static, because callers receive a pointer to it. The attribute names must match the names
    // passed in the calls below. With `SECRET_SCHEMA_NONE` the schema name takes part in the
    // lookup too, so changing any of these strings hides the existing entries.
    static const SecretSchema schema = {
        "org.kestro.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

// Owns a GError and yields its text.
struct GErrorHolder {
    // Starts as null, as GLib requires of an error location before a call; afterwards non-null
    // means failure.
    GError* error = nullptr;
    ~GErrorHolder() {
        if (error) g_error_free(error);
    }
    std::string text() const { return error && error->message ? error->message : "unknown error"; }
};

// Each method copies its views into strings first, since libsecret takes null-terminated text and
// a view need not end that way. The attribute pairs are variadic arguments and need the closing
// `nullptr`.
class SecretServiceKeychain final : public Keychain {
  public:
    std::expected<std::optional<std::string>, std::string> read(std::string_view service,
                                                                std::string_view account) override {
        std::string s(service), a(account);
        GErrorHolder err;
        gchar* secret = secret_password_lookup_sync(session_schema(), nullptr, &err.error,
                                                    "service", s.c_str(), "account", a.c_str(),
                                                    nullptr);
        // The lookup returns null both on failure and when there is no entry; only the error tells
        // them apart, so it is tested first.
        if (err.error) {
            if (secret) secret_password_free(secret);
            return std::unexpected(err.text());
        }
        if (!secret) return std::optional<std::string>();
        std::optional<std::string> out(secret);
        secret_password_free(secret);  // wipes the copy libsecret handed out
        return out;
    }

    std::expected<void, std::string> write(std::string_view service, std::string_view account,
                                           std::string_view secret) override {
        std::string s(service), a(account), value(secret);
        // The label is what a keyring manager displays; lookups go by the attributes.
        std::string label = fmt::format("{} {}", s, a);
        GErrorHolder err;
        // An entry with the same attributes is replaced, so repeated saves leave one token per
        // service and account.
        gboolean ok = secret_password_store_sync(session_schema(), SECRET_COLLECTION_DEFAULT,
                                                 label.c_str(), value.c_str(), nullptr, &err.error,
                                                 "service", s.c_str(), "account", a.c_str(),
                                                 nullptr);
        if (!ok || err.error) return std::unexpected(err.text());
        return {};
    }

    std::expected<void, std::string> remove(std::string_view service,
                                            std::string_view account) override {
        std::string s(service), a(account);
        GErrorHolder err;
        // The returned flag is also false when nothing matched, so it is ignored and the error
        // alone decides. That makes removing an absent entry a success.
        secret_password_clear_sync(session_schema(), nullptr, &err.error, "service", s.c_str(),
                                   "account", a.c_str(), nullptr);
        if (err.error) return std::unexpected(err.text());
        return {};
    }
};

}  // namespace

// Only creates the object; an unreachable Secret Service shows up as an error of the first call.
std::shared_ptr<Keychain> secret_service_keychain() {
    return std::make_shared<SecretServiceKeychain>();
}

// ---------------------------------------------------------------------------------------------

std::string pretty_json(std::string_view compact) {
    // One pass over the characters without parsing. The input must be valid compact JSON with
    // balanced brackets, because `depth` is cast to an unsigned size. For {"a":[1,2]} the key
    // stands at two spaces, 1 and 2 on lines of their own at four, the closing square bracket at
    // two and the brace at none.
    std::string out;
    out.reserve(compact.size() * 2);
    int depth = 0;
    bool in_string = false;
    auto newline = [&] {
        out += '\n';
        out.append(static_cast<std::size_t>(depth) * 2, ' ');
    };
    for (std::size_t i = 0; i < compact.size(); ++i) {
        char c = compact[i];
        // Text inside a string is copied unchanged, so braces, commas and colons in a name do not
        // alter the layout.
        if (in_string) {
            out += c;
            // A backslash is copied along with the character after it, so an escaped quote does
            // not end the string, while a quote after an escaped backslash does.
            if (c == '\\' && i + 1 < compact.size()) {
                out += compact[++i];
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                out += c;
                break;
            case '{':
            case '[':
                out += c;
                // An empty container is written whole and its closing bracket consumed here, so
                // the depth stays as it was.
                if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
                    out += compact[++i];
                } else {
                    ++depth;
                    newline();
                }
                break;
            case '}':
            case ']':
                // The depth falls before the line break, which lines the closing bracket up with
                // the line that opened the container.
                --depth;
                newline();
                out += c;
                break;
            case ',':
                out += c;
                newline();
                break;
            case ':': out += ": "; break;
            default: out += c; break;
        }
    }
    return out;
}

std::string encode_session_file(const std::string& server_url, const std::optional<User>& user) {
    return pretty_json(json::to_json(SessionFile{server_url, user}));
}

std::string encode_preferences(const Preferences& preferences) {
    return pretty_json(json::to_json(to_file(preferences)));
}

std::expected<SessionFile, std::string> decode_session_file(std::string_view bytes) {
    auto file = json::from_bytes<SessionFile>(bytes);
    if (!file) return std::unexpected(file.error().text());
    return std::move(*file);
}

std::expected<Preferences, std::string> decode_preferences(std::string_view bytes) {
    auto file = json::from_bytes<PreferencesFile>(bytes);
    if (!file) return std::unexpected(file.error().text());
    return from_file(std::move(*file));
}

// ---------------------------------------------------------------------------------------------

OsStorage::OsStorage(std::string service, std::filesystem::path directory,
                     std::shared_ptr<Keychain> keychain)
    : service_(std::move(service)), directory_(std::move(directory)), keychain_(std::move(keychain)) {}

// An empty HOME counts as unset. For the app name "demo", XDG_CONFIG_HOME=/x/cfg gives
// /x/cfg/demo; with XDG_CONFIG_HOME=cfg and HOME=/home/u the result is /home/u/.config/demo.
std::expected<fs::path, ClientError> OsStorage::default_dir(std::string_view app_name) {
    // XDG: a relative XDG_CONFIG_HOME is invalid and ignored.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') return fs::path(xdg) / app_name;
    const char* home = std::getenv("HOME");
    if (home && home[0] != '\0') return fs::path(home) / ".config" / app_name;
    return std::unexpected(ClientError::storage("no config directory on this system"));
}

// The file is read first, and without one the credential store is not asked at all. The lock keeps
// a save on another thread from pairing its token with the previous server address.
std::expected<std::optional<StoredSession>, ClientError> OsStorage::load_session() {
    std::lock_guard lock(session_mutex_);
    auto file = load_file<SessionFile>(directory_ / kSessionFile, decode_session_file);
    if (!file) return std::unexpected(std::move(file.error()));
    if (!*file) return std::optional<StoredSession>();
    auto token = keychain_->read(service_, kAccount);
    // A failing store is an error, not an absent session, so the caller can tell it from a user
    // who is signed out.
    if (!token) return std::unexpected(keychain_error(token.error()));
    if (!*token) return std::optional<StoredSession>();
    return StoredSession{std::move((*file)->server_url), protocol::rest::Secret(std::move(**token)),
                         std::move((*file)->user)};
}

std::expected<void, ClientError> OsStorage::save_session(const StoredSession& session) {
    std::lock_guard lock(session_mutex_);
    // The token goes first: if the store refuses it, the file has not been touched and the
    // previous session remains.
    if (auto set = keychain_->write(service_, kAccount, session.token.expose()); !set) {
        return std::unexpected(keychain_error(set.error()));
    }
    auto written =
        replace_file(directory_, kSessionFile, encode_session_file(session.server_url, session.user));
    if (!written) {
        // The keychain holds the new token now; the old file would pair it with the old server.
        // Drop both so that nothing or the whole new session is stored, never a mix.
        ::unlink((directory_ / kSessionFile).c_str());
        (void)keychain_->remove(service_, kAccount);
        return std::unexpected(std::move(written.error()));
    }
    return {};
}

// Both halves are attempted even if the first fails, so a file that cannot be deleted does not
// keep the token stored. When both fail, the credential store's error is the one returned.
std::expected<void, ClientError> OsStorage::clear_session() {
    std::lock_guard lock(session_mutex_);
    std::expected<void, ClientError> result;
    fs::path path = directory_ / kSessionFile;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) result = std::unexpected(io_error(path, errno));
    if (auto removed = keychain_->remove(service_, kAccount); !removed) {
        return std::unexpected(keychain_error(removed.error()));
    }
    return result;
}

// Needs no lock: `replace_file` renames complete files into place, and there is no second store to
// keep in step with this one.
std::expected<Preferences, ClientError> OsStorage::load_preferences() {
    auto file = load_file<Preferences>(directory_ / kPreferencesFile, decode_preferences);
    if (!file) return std::unexpected(std::move(file.error()));
    return file->value_or(Preferences{});
}

std::expected<void, ClientError> OsStorage::save_preferences(const Preferences& preferences) {
    // Encoded before the lock is taken, so other writers wait only for the file work.
    std::string bytes = encode_preferences(preferences);
    std::lock_guard lock(preferences_mutex_);
    return replace_file(directory_, kPreferencesFile, bytes);
}

}  // namespace client_core
