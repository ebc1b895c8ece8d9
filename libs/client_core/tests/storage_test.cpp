/*
 * Checks how a session and preferences are saved, read back and reported when storage refuses or a
 * file is damaged. The fixture joins an OsStorage over a fresh temporary folder to an in-memory
 * keychain, so a test can compare the returned result, the bytes on disk and the keychain entry.
 * The token goes to the keychain and the rest of the session to session.json, and loading needs
 * both halves. Tests of the decoders, the pretty printer and the default folder call those
 * functions directly, and tests that change environment variables put them back through EnvGuard.
 */
#include "client_core/storage.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "client_core/testing/log_capture.hpp"
#include "client_core/testing/memory_storage.hpp"

namespace {

namespace fs = std::filesystem;
using namespace client_core;
using client_core::testing::LogCapture;
using client_core::testing::MemoryKeychain;
using protocol::Snowflake;
using protocol::rest::Secret;

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// alike to the caller.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the whole file. The parent folder must already exist, because a stream makes no folders
// and a failed open is not reported here.
void write_text(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The display name has a non-ASCII letter, so the exact file text also shows that it is written as
// it is and not as an escape. Fields left unset here appear as null in the file.
protocol::model::User stored_user() {
    protocol::model::User user;
    user.id = Snowflake(42);
    user.username = "ayse";
    user.display_name = "Ayşe";
    return user;
}

// Owns one uniquely named folder and deletes it with everything in it at the end of its life.
class TempDir {
  public:
    TempDir() {
        // mkdtemp overwrites the six X characters in place, so it needs a writable string and not
        // a literal. path_ takes its own copy of the result before the string goes.
        std::string tmpl = (fs::temp_directory_path() / "kestro-storage-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // The error_code form reports a failed removal without throwing; an exception leaving a
        // destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Gives each test its own folder, keychain and storage, so nothing saved by one test is seen by
// the next.
class OsStorageTest : public ::testing::Test {
  protected:
    // The fixture only names this folder and does not create it. A test that plants files must
    // create it first, while a save makes it when needed.
    fs::path dir() const { return temp_.path() / "Kestro"; }
    fs::path session_path() const { return dir() / "session.json"; }
    fs::path preferences_path() const { return dir() / "preferences.json"; }

    // Must stay above storage_: members are initialised in declaration order, and dir() reads this
    // one while storage_ is built. Destruction runs backwards, so the folder outlives the storage
    // that uses it.
    TempDir temp_;
    // Shared with storage_, so a test can look at entries, count reads or make the keychain fail
    // behind the storage's back.
    std::shared_ptr<MemoryKeychain> keychain_ = std::make_shared<MemoryKeychain>();
    OsStorage storage_{"Kestro", dir(), keychain_};
};

TEST_F(OsStorageTest, SessionRoundTripKeepsTheTokenOutOfTheFile) {
    StoredSession session{"https://chat.example", Secret("tok-secret-123"), stored_user()};
    ASSERT_TRUE(storage_.save_session(session));

    EXPECT_EQ(keychain_->entry("Kestro", "session"), "tok-secret-123");
    std::string file = read_text(session_path());
    EXPECT_EQ(file.find("tok-secret-123"), std::string::npos);
    // The whole text is compared: two-space indent, camelCase keys, unset fields as null, the id
    // as a string, and no newline after the last brace.
    EXPECT_EQ(file, R"({
  "serverUrl": "https://chat.example",
  "user": {
    "id": "42",
    "username": "ayse",
    "displayName": "Ayşe",
    "avatar": null,
    "banner": null,
    "bio": null,
    "bot": false
  }
})");
    auto loaded = storage_.load_session();
    ASSERT_TRUE(loaded);
    // Equality includes the token, so loading must have joined the file with the keychain entry
    // again.
    EXPECT_EQ(*loaded, session);

    struct stat st {};
    ASSERT_EQ(::stat(session_path().c_str(), &st), 0);
    // The mask drops the file type bits that stat returns with the mode, leaving read and write
    // for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A finished save leaves only the final name behind, not the sibling it was written to.
    EXPECT_FALSE(fs::exists(dir() / "session.json.tmp"));
}

TEST_F(OsStorageTest, AFolderLeftOpenByAnOlderVersionIsClosedToOthers) {
    // The mode is set in a second step because the one given at creation depends on the process's
    // umask.
    fs::create_directories(dir());
    ::chmod(dir().c_str(), 0755);
    ASSERT_TRUE(storage_.save_preferences(client_core::Preferences{}));
    struct stat st {};
    ASSERT_EQ(::stat(dir().c_str(), &st), 0);
    // Saving narrows a folder that already exists, not only one it has just made.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(preferences_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(OsStorageTest, SessionWithoutUserIsWrittenAsNullAndReadBackAsNone) {
    ASSERT_TRUE(storage_.save_session({"http://127.0.0.1:8080", Secret("t"), std::nullopt}));
    // The user key is written as null and not left out.
    EXPECT_EQ(read_text(session_path()), "{\n  \"serverUrl\": \"http://127.0.0.1:8080\",\n  \"user\": null\n}");
    auto loaded = storage_.load_session();
    // There are two layers: the outer result says whether loading failed, the inner optional
    // whether there is a session. Both must hold before the user can be looked at.
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_FALSE((*loaded)->user.has_value());
}

TEST_F(OsStorageTest, NoFileMeansNoSessionWithoutAskingTheKeychain) {
    auto loaded = storage_.load_session();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->has_value());
    // The file is looked for first, and its absence ends the load. Asking the keychain first would
    // make this count at least 1.
    EXPECT_EQ(keychain_->reads(), 0);
}

TEST_F(OsStorageTest, FileWithoutKeychainEntryIsNoSessionAndTheFileStays) {
    fs::create_directories(dir());
    write_text(session_path(), R"({"serverUrl":"https://a.example"})");
    auto loaded = storage_.load_session();
    ASSERT_TRUE(loaded);
    // A missing entry is an empty result and not an error, and loading does not tidy up the file
    // that was left alone.
    EXPECT_FALSE(loaded->has_value());
    EXPECT_TRUE(fs::exists(session_path()));
}

TEST_F(OsStorageTest, KeychainFailuresAreStorageErrors) {
    // Saved while the keychain still works, so the refused save below has an earlier file to be
    // compared with.
    ASSERT_TRUE(storage_.save_session({"https://a.example", Secret("old"), std::nullopt}));
    std::string before = read_text(session_path());
    keychain_->fail("locked");

    auto load = storage_.load_session();
    ASSERT_FALSE(load);
    // The storage puts its own prefix before the keychain's message, here "locked".
    EXPECT_EQ(load.error(), ClientError::storage("credential store: locked"));

    // A refused write leaves the previous file as it was.
    auto save = storage_.save_session({"https://b.example", Secret("new"), std::nullopt});
    ASSERT_FALSE(save);
    EXPECT_EQ(save.error(), ClientError::storage("credential store: locked"));
    // The file still names the first server, so the keychain has to accept the token before the
    // file is replaced.
    EXPECT_EQ(read_text(session_path()), before);

    auto clear = storage_.clear_session();
    ASSERT_FALSE(clear);
    EXPECT_EQ(clear.error().code(), 10006u);
    EXPECT_EQ(to_string(clear.error()), "storage: credential store: locked");
}

// A file write that fails after the keychain took the new token must not leave the new token
// paired with the old server's address.
TEST_F(OsStorageTest, FailedFileWriteLeavesNoMixedSession) {
    ASSERT_TRUE(storage_.save_session({"https://old.example", Secret("old-token"), std::nullopt}));
    // A link at this name is replaced, as a later test checks, but a folder stops the save. By
    // then the keychain has already been given the new token.
    fs::create_directory(dir() / "session.json.tmp");  // the sibling cannot be made

    auto save = storage_.save_session({"https://new.example", Secret("new-token"), std::nullopt});
    ASSERT_FALSE(save);
    EXPECT_EQ(save.error().code(), 10006u);
    EXPECT_NE(to_string(save.error()).find("session.json.tmp: "), std::string::npos);

    // The old token was overwritten and cannot be paired with the old file, so the entry is
    // dropped. Any file that remains then loads as no session, and the user has to sign in again.
    auto loaded = storage_.load_session();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->has_value());
    EXPECT_EQ(keychain_->entry("Kestro", "session"), std::nullopt);
}

TEST_F(OsStorageTest, ClearRemovesFileAndEntryAndSucceedsWhenNothingIsStored) {
    // Clearing is repeatable: this call runs before the folder exists, and the last one after
    // everything has gone.
    EXPECT_TRUE(storage_.clear_session());
    ASSERT_TRUE(storage_.save_session({"https://a.example", Secret("t"), std::nullopt}));
    EXPECT_TRUE(storage_.clear_session());
    EXPECT_FALSE(fs::exists(session_path()));
    EXPECT_EQ(keychain_->entry("Kestro", "session"), std::nullopt);
    EXPECT_TRUE(storage_.clear_session());
}

TEST_F(OsStorageTest, ReadFailureOtherThanMissingIsAnError) {
    // Folders stand where the files should be, so reading fails with something other than "not
    // found". Only a missing file may count as nothing stored.
    fs::create_directories(session_path());
    fs::create_directories(preferences_path());
    auto session = storage_.load_session();
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(),
              ClientError::storage(session_path().string() + ": Is a directory"));
    auto prefs = storage_.load_preferences();
    ASSERT_FALSE(prefs);
    EXPECT_EQ(prefs.error(),
              ClientError::storage(preferences_path().string() + ": Is a directory"));
}

TEST_F(OsStorageTest, UndecodableFilesAreLoggedAndTreatedAsAbsent) {
    struct Case {
        const char* name;
        const char* session;
        const char* preferences;
    };
    // Each row gives both decoders a fault of the same kind. In the array row the session has
    // three items for two fields and the preferences six for five. The gate in the "missing
    // server" row lacks its threshold.
    const Case cases[] = {
        {"empty", "", ""},
        {"not json", "serverUrl", "{selfMute: true}"},
        {"trailing text", R"({"serverUrl":"https://a"} x)", R"({} {})"},
        {"repeated key", R"({"serverUrl":"https://a","serverUrl":"https://b"})",
         R"({"selfMute":true,"selfMute":false})"},
        {"null where not allowed", R"({"serverUrl":null})", R"({"selfDeaf":null})"},
        {"wrong type", R"({"serverUrl":7})", R"({"userVolumes":[]})"},
        {"too long an array", R"(["https://a",null,1])", R"([{},true,true,{},null,0])"},
        {"missing server", R"({"user":null})", R"({"audio":{"gate":{"mode":"manual"}}})"},
        {"scalar", "true", "3"},
    };
    fs::create_directories(dir());
    // With a token present, an empty result can only come from the file; without it every row
    // would pass whatever the file held.
    keychain_->write("Kestro", "session", "t");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(session_path(), c.session);
        write_text(preferences_path(), c.preferences);
        // A new capture for each row, so the line count below covers this row's two loads alone.
        LogCapture log("client_core::storage");

        auto session = storage_.load_session();
        ASSERT_TRUE(session);
        EXPECT_FALSE(session->has_value());
        auto prefs = storage_.load_preferences();
        ASSERT_TRUE(prefs);
        EXPECT_EQ(*prefs, Preferences{});

        auto lines = log.lines();
        // One line for each file, in the order of the loads above. A match of rfind at position 0
        // is a prefix test, which leaves the decoder's own message after the path open.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].rfind("warning ignoring unreadable " + session_path().string() + ": ", 0), 0u)
            << lines[0];
        EXPECT_EQ(lines[1].rfind("warning ignoring unreadable " + preferences_path().string() + ": ", 0),
                  0u)
            << lines[1];
        // Reading leaves the file for the next save to replace.
        EXPECT_EQ(read_text(session_path()), c.session);
    }
}

// Covers what the decoder accepts: unlisted keys are skipped, absent ones take defaults, and a
// record may also come as an array of its fields in order.
TEST(PreferencesDecode, KeysTakeTheirDefaultsWhenAbsent) {
    struct Case {
        const char* name;
        const char* json;
        Preferences expected;
    };
    Preferences muted;
    muted.self_mute = true;
    Preferences user42;
    // An empty entry still counts as an entry for user 42, with both volumes at their default of
    // 1.
    user42.user_volumes[Snowflake(42)] = UserVolumes{1.0f, 1.0f};
    Preferences last_wins;
    // A user id that appears twice is allowed and the later value, 0.25, wins over 2. A repeated
    // field name is an error instead, as the undecodable rows show.
    last_wins.user_volumes[Snowflake(7)] = UserVolumes{0.25f, 1.0f};
    Preferences arrayed;
    // In the array form the first item is the audio record and the second selfMute; the three
    // fields after them are not given and keep their defaults.
    arrayed.self_mute = true;
    arrayed.audio.gate.mode = GateSetting::PushToTalk{200};
    Preferences bound;
    bound.ptt_binding = PttBinding{"Mouse4", "Fare 4"};

    const Case cases[] = {
        {"only selfMute and an unlisted key", R"({"theme":"dark","selfMute":true})", muted},
        {"empty volumes entry", R"({"userVolumes":{"42":{}}})", user42},
        {"repeated user id keeps the last", R"({"userVolumes":{"7":{"voice":2},"7":{"voice":0.25}}})",
         last_wins},
        {"array form with a short tail", R"([{"gate":{"releaseMs":200,"mode":"pushToTalk"}},true])",
         arrayed},
        {"null binding", R"({"pttBinding":null})", Preferences{}},
        {"binding", R"({"pttBinding":{"label":"Fare 4","code":"Mouse4","x":1}})", bound},
        {"empty array", "[]", Preferences{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_preferences(c.json);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(*decoded, c.expected);
    }
}

TEST(PreferencesDecode, ErrorsNameTheExpectedRecord) {
    struct Case {
        const char* json;
        const char* error;
    };
    // Columns count from 1 and name the last character read: in the second row the value true
    // fills columns 21 to 24, so the error says 24.
    const Case cases[] = {
        {"3", "invalid type: integer `3`, expected struct Preferences at line 1 column 1"},
        {R"({"userVolumes":{"1":true}})",
         "invalid type: boolean `true`, expected struct UserVolumes at line 1 column 24"},
        {R"({"selfDeaf":null})", "invalid type: null, expected a boolean at line 1 column 16"},
    };
    for (const auto& c : cases) {
        auto decoded = decode_preferences(c.json);
        ASSERT_FALSE(decoded) << c.json;
        EXPECT_EQ(decoded.error(), c.error);
    }
    // The same text decodes to default preferences above, but a session file cannot do without its
    // server address.
    auto session = decode_session_file("[]");
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), "invalid length 0, expected struct SessionFile with 2 elements at line 1 column 2");
}

TEST_F(OsStorageTest, PreferencesAreWrittenPrettyInKeyOrderWithIdsAscending) {
    Preferences p;
    p.audio.input_device = "pulse:mic";
    p.audio.echo_cancellation = false;
    p.audio.noise_suppression = NoiseSuppressionLevel::Strong;
    p.audio.gate.mode = GateSetting::Manual{-42.5f};
    // 1.1 has no exact float form. It must be printed as the shortest text for a float, 1.1, and
    // not with the digits that widening to double would bring in.
    p.audio.input_gain = 1.1f;
    p.self_mute = true;
    // Added in the order 100, 9 but expected as "9" before "100". That is the order of the
    // numbers; sorting the keys as text would put "100" first.
    p.user_volumes[Snowflake(100)] = UserVolumes{0.5f, 1.0f};
    p.user_volumes[Snowflake(9)] = UserVolumes{1.0f, 0.3f};
    p.ptt_binding = PttBinding{"KeyV", "V"};
    ASSERT_TRUE(storage_.save_preferences(p));

    // Fields not set above show their defaults, such as autoGain true and effectsVolume 0.6, and
    // whole numbers keep their ".0".
    EXPECT_EQ(read_text(preferences_path()), R"({
  "audio": {
    "inputDevice": "pulse:mic",
    "outputDevice": null,
    "echoCancellation": false,
    "noiseSuppression": "strong",
    "autoGain": true,
    "highPass": true,
    "gate": {
      "mode": "manual",
      "thresholdDb": -42.5
    },
    "inputGain": 1.1,
    "outputVolume": 1.0,
    "effectsVolume": 0.6
  },
  "selfMute": true,
  "selfDeaf": false,
  "userVolumes": {
    "9": {
      "voice": 1.0,
      "stream": 0.3
    },
    "100": {
      "voice": 0.5,
      "stream": 1.0
    }
  },
  "pttBinding": {
    "code": "KeyV",
    "label": "V"
  }
})");
    auto loaded = storage_.load_preferences();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, p);
}

TEST_F(OsStorageTest, DefaultPreferencesWriteEmptyObjectsCompactly) {
    ASSERT_TRUE(storage_.save_preferences(Preferences{}));
    std::string text = read_text(preferences_path());
    // The pieces searched for include commas and line ends, so they pin the layout around each
    // value and not just the value.
    EXPECT_NE(text.find("\"userVolumes\": {},\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"pttBinding\": null\n}"), std::string::npos) << text;
    EXPECT_NE(text.find("\"gate\": {\n      \"mode\": \"auto\"\n    },"), std::string::npos) << text;
}

// A link planted at the temporary name is replaced, never written through.
TEST_F(OsStorageTest, TemporarySiblingIsNeverALinkFollowed) {
    fs::create_directories(dir());
    // Lies outside the storage's own folder, so only writing through the link could change it.
    fs::path victim = temp_.path() / "victim";
    write_text(victim, "keep me");
    fs::create_symlink(victim, dir() / "preferences.json.tmp");

    ASSERT_TRUE(storage_.save_preferences(Preferences{}));
    EXPECT_EQ(read_text(victim), "keep me");
    // symlink_status looks at the name itself. With a call that follows links, a link moved to the
    // final name would pass as a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(preferences_path())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "preferences.json.tmp")));
}

// Overlapping saves share one temporary name; each file on disk must be one whole copy.
TEST_F(OsStorageTest, ConcurrentPreferenceSavesNeverTearTheFile) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                Preferences p;
                // Each thread writes one entry under its own id, 1 to 6, so a whole copy holds
                // exactly one user.
                p.user_volumes[Snowflake(static_cast<std::uint64_t>(t + 1))] =
                    UserVolumes{static_cast<float>(i), 1.0f};
                if (!storage_.save_preferences(p)) ++failures;
                auto loaded = storage_.load_preferences();
                // The copy read may come from another thread, so only its size is checked. A torn
                // file would be ignored as unreadable and give default preferences with no users,
                // which counts as a failure here.
                if (!loaded || loaded->user_volumes.size() != 1) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Decoded directly, because load_preferences would hide a damaged file behind the defaults.
    auto final = decode_preferences(read_text(preferences_path()));
    ASSERT_TRUE(final);
    EXPECT_EQ(final->user_volumes.size(), 1u);
    // Every thread saves 0 to 24 in order, so whichever save came last overall was also its
    // thread's last, with 24.
    EXPECT_EQ(final->user_volumes.begin()->second.voice, 24.0f);
}

// Remembers the named variables when built and restores them when destroyed, also when a failed
// assertion leaves the test early.
class EnvGuard {
  public:
    explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
        for (const auto& n : names_) {
            const char* v = std::getenv(n.c_str());
            // The value is copied, since the pointer from getenv may go stale once the variable is
            // changed. An unset variable is kept apart from one set to an empty string.
            saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
        }
    }
    ~EnvGuard() {
        for (std::size_t i = 0; i < names_.size(); ++i) set(names_[i], saved_[i]);
    }
    // No value removes the variable and an empty string sets it to empty; the folder rules below
    // are tested with both.
    static void set(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

  private:
    std::vector<std::string> names_;
    std::vector<std::optional<std::string>> saved_;
};

// XDG_CONFIG_HOME is used only when it holds an absolute path. An unset, empty or relative value
// falls back to .config under HOME, and an empty HOME counts as none. HOME is not needed when the
// first variable will do.
TEST(OsStorageDefaultDir, FollowsTheXdgRules) {
    EnvGuard guard({"XDG_CONFIG_HOME", "HOME"});
    struct Case {
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::optional<std::string> expected;  // none: the error
    };
    const Case cases[] = {
        {"/x/config", "/home/a", "/x/config/Kestro"},
        {std::nullopt, "/home/a", "/home/a/.config/Kestro"},
        {"", "/home/a", "/home/a/.config/Kestro"},
        {"relative/dir", "/home/a", "/home/a/.config/Kestro"},
        {"/x/config", std::nullopt, "/x/config/Kestro"},
        {std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, "", std::nullopt},
    };
    for (const auto& c : cases) {
        EnvGuard::set("XDG_CONFIG_HOME", c.xdg);
        EnvGuard::set("HOME", c.home);
        auto dir = OsStorage::default_dir("Kestro");
        if (c.expected) {
            ASSERT_TRUE(dir) << *c.expected;
            EXPECT_EQ(dir->string(), *c.expected);
        } else {
            ASSERT_FALSE(dir);
            EXPECT_EQ(dir.error(), ClientError::storage("no config directory on this system"));
        }
    }
}

TEST(PrettyJson, IndentsWithoutTouchingStrings) {
    struct Case {
        const char* compact;
        const char* pretty;
    };
    // Brackets, commas and colons inside a string must not cause a break. An escaped quote does
    // not end the string, and a doubled backslash before the closing quote does not escape it.
    // Empty containers stay on one line.
    const Case cases[] = {
        {"{}", "{}"},
        {"[]", "[]"},
        {R"({"a":[],"b":{}})", "{\n  \"a\": [],\n  \"b\": {}\n}"},
        {R"({"s":"{[,:]} \"q\" \\"})", "{\n  \"s\": \"{[,:]} \\\"q\\\" \\\\\"\n}"},
        {R"([1,[2]])", "[\n  1,\n  [\n    2\n  ]\n]"},
    };
    for (const auto& c : cases) EXPECT_EQ(pretty_json(c.compact), c.pretty) << c.compact;
}

}  // namespace

namespace {

// No Secret Service on the bus: the session cannot be stored, and nothing falls back to a file.
TEST(SecretServiceKeychain, WithoutAServiceSavingFailsAndWritesNoFile) {
    // Must be built before the variable is changed, or it would save the changed address and
    // restore that.
    EnvGuard guard({"DBUS_SESSION_BUS_ADDRESS"});
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestro-test-bus", 1);
    TempDir temp;
    OsStorage storage("Kestro", temp.path() / "Kestro", secret_service_keychain());

    auto saved = storage.save_session({"https://a.example", Secret("tok"), std::nullopt});
    ASSERT_FALSE(saved);
    // Only the prefix is fixed; the text after it comes from the keychain's failure to connect.
    EXPECT_EQ(to_string(saved.error()).rfind("storage: credential store: ", 0), 0u)
        << to_string(saved.error());
    EXPECT_FALSE(fs::exists(temp.path() / "Kestro" / "session.json"));
}

}  // namespace
