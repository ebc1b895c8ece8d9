// Persistence of the client core: the signed-in session (server address and user in a file, the
// token only in the credential store) and the user's native preferences.
//
// Threading: every operation is a blocking call that reads or writes the file and the credential
// store afresh; the core runs them on its blocking pool, never on an io thread. `OsStorage` may be
// used from several threads at once: writes of one file are serialised by its own mutex, so two
// overlapping saves never share the temporary sibling.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client_core/audio.hpp"
#include "client_core/error.hpp"
#include "client_core/types.hpp"
#include "protocol/model/user.hpp"
#include "protocol/rest/secret.hpp"

namespace client_core {

struct StoredSession {
    std::string server_url;
    protocol::rest::Secret token;  // never logged, never written to a file
    std::optional<protocol::model::User> user;
    friend bool operator==(const StoredSession&, const StoredSession&) = default;
};

struct Preferences {
    AudioSettings audio;
    bool self_mute = false;
    bool self_deaf = false;
    UserVolumeMap user_volumes;
    std::optional<PttBinding> ptt_binding;
    friend bool operator==(const Preferences&, const Preferences&) = default;
};

// Every failure is `ClientError::Storage` with its text.
class Storage {
  public:
    virtual ~Storage() = default;

    // None when there is no complete stored session.
    virtual std::expected<std::optional<StoredSession>, ClientError> load_session() = 0;
    virtual std::expected<void, ClientError> save_session(const StoredSession& session) = 0;
    // Nothing stored already is success.
    virtual std::expected<void, ClientError> clear_session() = 0;
    // The defaults when nothing (readable) is stored.
    virtual std::expected<Preferences, ClientError> load_preferences() = 0;
    virtual std::expected<void, ClientError> save_preferences(const Preferences& preferences) = 0;
};

// One secret per (service, account). Errors are the store's own texts.
class Keychain {
  public:
    virtual ~Keychain() = default;
    // None when there is no such entry.
    virtual std::expected<std::optional<std::string>, std::string> read(std::string_view service,
                                                                        std::string_view account) = 0;
    virtual std::expected<void, std::string> write(std::string_view service,
                                                   std::string_view account,
                                                   std::string_view secret) = 0;
    // No such entry is success.
    virtual std::expected<void, std::string> remove(std::string_view service,
                                                    std::string_view account) = 0;
};

// The Secret Service (through libsecret) in the user's D-Bus session. Without one every call
// fails; there is no fallback to a file.
std::shared_ptr<Keychain> secret_service_keychain();

// The two files "session.json" and "preferences.json" in one directory, and the token under
// (service, "session") in the keychain.
class OsStorage final : public Storage {
  public:
    OsStorage(std::string service, std::filesystem::path directory,
              std::shared_ptr<Keychain> keychain = secret_service_keychain());

    // $XDG_CONFIG_HOME/<app> (an absolute XDG_CONFIG_HOME only), else $HOME/.config/<app>;
    // "no config directory on this system" with neither. Creates nothing.
    static std::expected<std::filesystem::path, ClientError> default_dir(std::string_view app_name);

    const std::string& service() const { return service_; }
    const std::filesystem::path& directory() const { return directory_; }

    std::expected<std::optional<StoredSession>, ClientError> load_session() override;
    std::expected<void, ClientError> save_session(const StoredSession& session) override;
    std::expected<void, ClientError> clear_session() override;
    std::expected<Preferences, ClientError> load_preferences() override;
    std::expected<void, ClientError> save_preferences(const Preferences& preferences) override;

  private:
    std::string service_;
    std::filesystem::path directory_;
    std::shared_ptr<Keychain> keychain_;
    std::mutex session_mutex_;      // session.json and the keychain entry change together
    std::mutex preferences_mutex_;  // one writer of preferences.json at a time
};

// The JSON text of the two files: pretty-printed with a two-space indent.
std::string encode_session_file(const std::string& server_url,
                                const std::optional<protocol::model::User>& user);
std::string encode_preferences(const Preferences& preferences);

// Decoding by the files' rules; the error is the JSON layer's text.
struct SessionFile {
    std::string server_url;
    std::optional<protocol::model::User> user;
};
std::expected<SessionFile, std::string> decode_session_file(std::string_view bytes);
std::expected<Preferences, std::string> decode_preferences(std::string_view bytes);

// Compact JSON re-indented: one member or element per line, ": " after keys, "{}" and "[]"
// for empty containers.
std::string pretty_json(std::string_view compact);

}  // namespace client_core
