// The self-updater: the signature check against releases signed by minisign itself, the feed's
// manifest, the status sequence of a check, the bad replies that must leave the installed program
// alone, and the HTTP fetcher against a real server.
#include <gtest/gtest.h>

#include "updater_rig.hpp"

namespace kestro_desktop {
namespace {

using namespace updater_rig;

// Splits on line ends, swaps the line at the zero-based `index` and puts a line end after each
// line, so a text without a final one gains it. An index past the last line throws from `at`. In a
// minisign signature file index 2 is the trusted comment, after the untrusted comment and the
// file's signature.
std::string replace_line(std::string text, int index, const std::string& line) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    lines.at(index) = line;
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
}

// Each case writes its file to disk and hands the verifier the key text, the signature text and
// the path, with 0.2.0 as the wanted version. A refused case must also fail for the expected
// reason, checked by a fragment of the error, so a signature refused at the wrong step fails the
// test too.
TEST(UpdaterSignature, AcceptsOnlyTheBuildKeysSignatureNamingTheVersion) {
    auto& signer = Signer::get();
    const std::string file = "the new Kestro program\x01\x02";
    const std::string good = signer.sign(file, "kestro version:0.2.0");
    const std::string key = signer.public_key();
    std::string altered_file = file;
    // One flipped bit turns the space at index 3 into '!' and keeps the length, so only the
    // content can give the change away.
    altered_file[3] ^= 1;
    std::string altered_sig_line = good;
    {
        // A changed character of the file signature's Base64, still valid Base64.
        const auto at = good.find('\n') + 20;
        // The 20th Base64 character falls in byte 14 of the decoded line. Two bytes of algorithm
        // and eight of key id come first, so the change lands in the signature itself. Nearer the
        // start it would alter the key id, and the case would end in "another key". The swap
        // between 'A' and 'B' makes sure that the character really changes.
        altered_sig_line[at] = altered_sig_line[at] == 'A' ? 'B' : 'A';
    }
    std::string bad_base64 = good;
    // '!' is outside the Base64 alphabet, so decoding fails before there is a signature to
    // compare.
    bad_base64[good.find('\n') + 5] = '!';
    // Larger than one read, so the digest is built over several pieces.
    std::string big(200'000, '\0');
    // The bytes run 0, 138, 25 and so on, and repeat every 251 bytes. 251 is prime, so pieces
    // whose size is a power of two differ from their neighbours, and a piece read twice or out of
    // order changes the digest. The last byte is 153, so putting 'x' (120) there below is a real
    // change.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 % 251);

    struct Case {
        std::string name, key, signature, file;
        // Otherwise a fragment that the verifier's error must contain.
        std::string error;  // empty: accepted
    };
    // The trusted comment may hold other words beside "version:0.2.0", but the version must match
    // as a whole: 0.2.01 and 0.2.0-rc.1 both begin with 0.2.0 and are refused. The altered comment
    // gains just a trailing space and still names the right version, so it is the signature over
    // the comment that has to catch it.
    const Case cases[] = {
        {"good", key, good, file, ""},
        {"signature and key as Base64 of their files", base64_encode(key), base64_encode(good),
         file, ""},
        {"the key line alone", key.substr(key.find('\n') + 1), good, file, ""},
        {"legacy, not prehashed", key, signer.sign(file, "version:0.2.0", 0, true), file, ""},
        {"another key", key, signer.sign(file, "version:0.2.0", 1), file, "another key"},
        {"a changed byte of the file", key, good, altered_file, "file's signature"},
        {"a changed file signature", key, altered_sig_line, file, "file's signature"},
        {"an altered trusted comment", key,
         replace_line(good, 2, "trusted comment: kestro version:0.2.0 "), file,
         "trusted comment's signature"},
        {"another version in the comment", key, signer.sign(file, "version:0.2.01"), file,
         "names another version"},
        {"a version that only starts the same", key, signer.sign(file, "version:0.2.0-rc.1"), file,
         "names another version"},
        {"malformed Base64", key, bad_base64, file, "not valid Base64"},
        {"not a signature file", key, "nonsense", file, "not a minisign signature"},
        {"a file of many pieces", key, signer.sign(big, "version:0.2.0"), big, ""},
        {"legacy, a file of many pieces", key, signer.sign(big, "version:0.2.0", 0, true), big, ""},
        {"many pieces, the last byte changed", key, signer.sign(big, "version:0.2.0"),
         big.substr(0, big.size() - 1) + "x", "file's signature"},
    };
    TempDir dir;
    const auto path = dir.path / "release";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same path serves each case. `write_file` truncates, so a short file after a long one
        // keeps none of its bytes.
        write_file(path, c.file);
        const auto result = updater::verify_minisign_file(c.key, c.signature, path, "0.2.0");
        if (c.error.empty()) {
            EXPECT_TRUE(result) << result.error();
        } else {
            ASSERT_FALSE(result);
            EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
        }
    }
    // The key and the signature are the good ones, so the missing file is the one thing left to
    // fail.
    const auto missing = updater::verify_minisign_file(key, good, dir.path / "gone", "0.2.0");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("cannot be read"), std::string::npos) << missing.error();
}

TEST(UpdaterFeed, ReadsTheManifestAtTheTopOrPerPlatformAndOffersOnlyNewer) {
    updater::Settings s;
    s.arch = "x86_64";
    s.current_version = "0.1.21";
    // The result has two levels: an error for a reply that cannot be used, an empty optional when
    // there is nothing to offer, and the release otherwise. That is why the checks below test both
    // `top` and `*top` before they read a field.
    auto offer = [&](int status, std::string body) {
        return updater::read_feed_reply({static_cast<std::uint16_t>(status), std::move(body)}, s);
    };
    auto top =
        offer(200, R"({"version":"0.1.22","notes":"n","pub_date":"d","url":"u","signature":"s"})");
    ASSERT_TRUE(top && *top);
    EXPECT_EQ((*top)->url, "u");
    EXPECT_EQ((*top)->notes, "n");
    // The leading "v" is dropped from the offered version. The platform entry is found under
    // "linux-" and the arch from the settings, here linux-x86_64, and the darwin entry before it
    // is passed over.
    auto per =
        offer(200, R"({"version":"v0.2.0","platforms":{"darwin-aarch64":{"url":"x","signature":"y"},
        "linux-x86_64":{"url":"u","signature":"s"}}})");
    ASSERT_TRUE(per && *per);
    EXPECT_EQ((*per)->version, "0.2.0");
    EXPECT_EQ((*per)->url, "u");

    struct Case {
        int status;
        std::string body;
        // Read only when `error` is empty.
        bool offered;
        std::string error;
    };
    // The installed version is 0.1.21, and parts compare as numbers: 0.1.3 is older although "3"
    // sorts after "21" as text, and 0.10.0 is newer. A pre-release comes before its own release,
    // so 0.1.21-rc.1 is not offered while 0.1.22-rc.1 is. A version needs three parts without
    // leading zeros, which rules out 1.2 and 01.2.3.
    const Case cases[] = {
        {204, "", false, ""},
        {200, R"({"version":"0.1.21","url":"u","signature":"s"})", false, ""},
        {200, R"({"version":"0.1.22-rc.1","url":"u","signature":"s"})", true, ""},
        {200, R"({"version":"0.1.21-rc.1","url":"u","signature":"s"})", false, ""},
        {200, R"({"version":"0.1.3","url":"u","signature":"s"})", false, ""},
        {200, R"({"version":"0.10.0","url":"u","signature":"s"})", true, ""},
        // Nothing newer needs no file to download.
        {200, R"({"version":"0.1.21"})", false, ""},
        {200, R"({"version":"0.1.3","notes":"older"})", false, ""},
        {200, R"({"version":"0.1.20","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})",
         false, ""},
        {500, "oops", false, "answered 500"},
        {200, "not json", false, "not a JSON object"},
        {200, R"({"url":"u","signature":"s"})", false, "no version"},
        {200, R"({"version":"1.2","url":"u","signature":"s"})", false, "invalid version"},
        {200, R"({"version":"01.2.3","url":"u","signature":"s"})", false, "invalid version"},
        {200, R"({"version":"0.2.0","url":"u"})", false, "no signature"},
        {200, R"({"version":"0.2.0","signature":"s"})", false, "no url"},
        {200, R"({"version":"0.2.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})",
         false, "no release for linux-x86_64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = offer(c.status, c.body);
        if (!c.error.empty()) {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
        } else {
            ASSERT_TRUE(r) << r.error();
            // An empty optional here is a success without an offer, not a failure.
            EXPECT_EQ(r->has_value(), c.offered);
        }
    }
}

// The install id is a query parameter that is left out entirely when there is none, rather than
// sent empty.
TEST(UpdaterFeed, EndpointNamesTheChannelPlatformAndVersionWithTheInstallId) {
    updater::Settings s;
    s.server_url = "http://127.0.0.1:8787";
    s.arch = "x86_64";
    s.current_version = "0.1.21";
    EXPECT_EQ(updater::endpoint(s, std::nullopt),
              "http://127.0.0.1:8787/v1/updates/stable/linux/x86_64/0.1.21");
    EXPECT_EQ(updater::endpoint(s, "00ff"),
              "http://127.0.0.1:8787/v1/updates/stable/linux/x86_64/0.1.21?installId=00ff");
}

// The clock stays at 0 and the core is out of voice, so the check runs through to the
// installation: download, verification, countdown, file replacement, shutdown and restart. The
// rig's sleep ends at once and its restart only counts, so "installing" is the last status seen.
TEST(UpdaterCheck, AnnouncedSizeReportsEachFivePercentStepThenCountsDownAndInstalls) {
    UpdaterRig rig;
    const std::string file(100, 'k');
    rig.release = file;
    // The rig's constructor signed its own default release, so a feed for other bytes needs a new
    // signature, or verification would refuse the file.
    rig.fetcher->feed =
        updater::Fetcher::Reply{200, rig.manifest("0.2.0", rig.sign(file, "0.2.0"))};
    rig.fetcher->file = file;
    // The sizes must add up to the file's 100 bytes, because the fake fetcher writes only as many
    // bytes as it has reported. The running totals 2, 3, 35 and 100 fall in the five percent steps
    // 0, 0, 7 and 20, which gives three statuses for four pieces.
    rig.fetcher->chunks = {2, 1, 32, 65};  // 2 %, 3 % (same step), 35 %, 100 %
    rig.fetcher->total = 100;
    auto updates = rig.make();
    rig.run_check();
    EXPECT_EQ(rig.statuses(), (std::vector<std::string>{
                                  status_json("checking"),
                                  status_json("downloading", "0.2.0", 0.02f),
                                  status_json("downloading", "0.2.0", 0.35f),
                                  status_json("downloading", "0.2.0", 1.0f),
                                  status_json("ready", "0.2.0", {}, 10),
                                  status_json("installing", "0.2.0"),
                              }));
    // Pins the text the page receives: the progress keeps its short form 0.35 and an absent
    // countdown is written as null, not left out.
    EXPECT_EQ(rig.statuses()[2],
              R"({"state":"downloading","version":"0.2.0","progress":0.35,"restartIn":null})");
    // A single ten-second sleep is the whole countdown; the page gets the starting number and no
    // status for each second.
    EXPECT_EQ(rig.sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(10)}));
    EXPECT_EQ(read_file(rig.program), file);
    EXPECT_EQ(rig.core->shutdowns.load(), 1);
    EXPECT_EQ(rig.restarts.load(), 1);
    EXPECT_FALSE(updates->has_pending());
    EXPECT_EQ(rig.fetcher->timeouts,
              (std::vector<std::chrono::milliseconds>{std::chrono::seconds(30)}));
}

TEST(UpdaterCheck, UnannouncedSizeGivesOneDownloadingStatus) {
    UpdaterRig rig;
    // Three pieces of 5, 5 and 20 bytes make up the 30-byte release. Without a total there is no
    // share to compute, so the later pieces add no status.
    rig.fetcher->chunks = {5, 5, rig.release.size() - 10};
    rig.fetcher->total = std::nullopt;
    rig.now_ms = 200'000;  // past the window: no automatic installation
    auto updates = rig.make();
    // The check comes 200 s after the updater was made, beyond the 120 s in which a countdown may
    // start. The release is then kept as pending and the program stays as it is.
    rig.now_ms = 400'000;
    rig.run_check();
    EXPECT_EQ(rig.statuses(), (std::vector<std::string>{
                                  status_json("checking"),
                                  status_json("downloading", "0.2.0"),
                                  status_json("ready", "0.2.0"),
                              }));
    EXPECT_TRUE(updates->has_pending());
    EXPECT_EQ(read_file(rig.program), "the old program");
    EXPECT_EQ(rig.restarts.load(), 0);
    // Once a release waits, checks do nothing.
    rig.run_check();
    EXPECT_EQ(rig.statuses().size(), 3u);
    EXPECT_EQ(rig.fetcher->downloads.load(), 1);
}

// The limit is exclusive: 119.9 s still counts down and 120 s does not. Connecting and
// reconnecting hold the countdown back just as a connected call does.
TEST(UpdaterCheck, CountdownOnlyInTheFirstTwoMinutesOutOfVoiceAndUndeferred) {
    using client_core::VoiceConnection;
    struct Case {
        std::string name;
        // The updater is made with the clock at 0, so this clock reading is also its uptime.
        std::int64_t uptime_ms;
        VoiceConnection voice;
        bool deferred;
        bool countdown;
    };
    const Case cases[] = {
        {"119.9 s", 119'900, VoiceConnection::Idle, false, true},
        {"120 s", 120'000, VoiceConnection::Idle, false, false},
        {"connecting", 0, VoiceConnection::Connecting, false, false},
        {"connected", 0, VoiceConnection::Connected, false, false},
        {"reconnecting", 0, VoiceConnection::Reconnecting, false, false},
        {"deferred", 0, VoiceConnection::Idle, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterRig rig;
        rig.make();
        rig.core->voice = c.voice;
        // Deferring before the check has found anything must still hold for the release it finds
        // later.
        if (c.deferred) updater::defer(rig.h.app);
        rig.now_ms = c.uptime_ms;
        rig.run_check();
        const auto seen = rig.statuses();
        // The rig's default download comes in one piece, so the statuses are "checking", one
        // "downloading" at 1.0 and then "ready" at index 2. The length is asserted first because
        // that index is read next.
        ASSERT_GE(seen.size(), 3u);
        EXPECT_EQ(seen[2], c.countdown ? status_json("ready", "0.2.0", {}, 10)
                                       : status_json("ready", "0.2.0"));
        EXPECT_EQ(rig.restarts.load(), c.countdown ? 1 : 0);
    }
}

TEST(UpdaterCheck, JoiningVoiceOrDeferringDuringTheCountdownCancelsIt) {
    for (bool by_defer : {false, true}) {
        SCOPED_TRACE(by_defer ? "defer" : "voice");
        UpdaterRig rig;
        // The sleep has to be replaced before `Updates` is built from the environment.
        // `rig.make()` would build a fresh one with the recording sleep, so the updater is made
        // and registered by hand here.
        auto env = rig.env();
        // The countdown's sleep is where the user acts.
        env.sleep = [&](updater::Environment::Clock::duration) -> asio::awaitable<void> {
            if (by_defer)
                updater::defer(rig.h.app);
            else
                rig.core->voice = client_core::VoiceConnection::Connected;
            co_return;
        };
        auto updates = std::make_shared<Updates>(env);
        rig.h.state.manage(updates);
        rig.run_check();
        const auto seen = rig.statuses();
        // Exactly four: the cancelled countdown is reported once, as "ready" without a number,
        // whichever way it was cancelled. The verified release stays pending for a later
        // installation.
        ASSERT_EQ(seen.size(), 4u);
        EXPECT_EQ(seen[2], status_json("ready", "0.2.0", {}, 10));
        EXPECT_EQ(seen[3], status_json("ready", "0.2.0"));
        EXPECT_EQ(rig.restarts.load(), 0);
        EXPECT_TRUE(updates->has_pending());
        EXPECT_EQ(read_file(rig.program), "the old program");
    }
}

// The second, equal status is dropped before it reaches the desktop. Deferring with no countdown
// running leaves the current status in place.
TEST(UpdaterStatus, SameStatusTwiceEmitsOnceAndDeferWithoutCountdownSendsNothing) {
    UpdaterRig rig;
    auto updates = rig.make();
    updater::set_status(rig.h.app, *updates, UpdateStatus{"checking", {}, {}, {}});
    updater::set_status(rig.h.app, *updates, UpdateStatus{"checking", {}, {}, {}});
    updater::defer(rig.h.app);
    EXPECT_EQ(rig.statuses(), (std::vector<std::string>{status_json("checking")}));
    EXPECT_EQ(updates->status().state, "checking");
}

// Every bad reply ends in "error" naming the step that failed, with its log line, and the
// installed program is untouched.
TEST(UpdaterCheck, BadRepliesEndInErrorAndLeaveTheProgramAlone) {
    // Must be the same text as the default `UpdaterRig::release`, which the fake fetcher serves.
    // The scripts sign these bytes, and with other ones the wrong-version case would fail on the
    // file's signature instead.
    const std::string release = "the new program, version 0.2.0";
    struct Case {
        std::string name;
        std::function<void(FakeFetcher&)> script;
        // The start of the newest log line; what follows it, such as a system's error text, is
        // left open.
        std::string log;
        UpdateStatus status;
        // Changes the rig's folder or settings after the script has run and before the updater is
        // made.
        std::function<void(UpdaterRig&)> setup = {};
    };
    const Case cases[] = {
        {"a missing field",
         [](FakeFetcher& f) {
             f.feed = updater::Fetcher::Reply{200, R"({"version":"0.2.0","url":"u"})"};
         },
         "update check failed: the manifest has no signature", failure("check", "unreadable")},
        {"an invalid version",
         [&](FakeFetcher& f) {
             f.feed = updater::Fetcher::Reply{200, UpdaterRig::manifest("0.2", "s")};
         },
         "update check failed: invalid version", failure("check", "unreadable")},
        {"an answer that is not JSON",
         [](FakeFetcher& f) {
             f.feed = updater::Fetcher::Reply{200, "<html>a portal</html>"};
         },
         "update check failed: the manifest is not a JSON object", failure("check", "unreadable")},
        {"a feed answering 500",
         [](FakeFetcher& f) {
             f.feed = updater::Fetcher::Reply{500, "down"};
         },
         "update check failed: the feed answered 500", failure("check")},
        {"a feed that does not answer in time",
         [](FakeFetcher& f) { f.feed = std::unexpected("the request timed out"); },
         "update check failed: the request timed out", failure("check")},
        {"a signature of another key",
         [&](FakeFetcher& f) {
             f.feed = updater::Fetcher::Reply{
                 200, UpdaterRig::manifest("0.2.0", UpdaterRig::sign(release, "0.2.0", 1))};
         },
         "update 0.2.0: download or verification failed: the signature was made with another key",
         failure("download", "signature")},
        {"a changed byte in the file",
         [&](FakeFetcher& f) {
             // The length stays the same and the feed keeps the signature of the unchanged
             // release. In the truncated case further down the fetcher reports success after 26 of
             // 30 bytes, so there too it is the signature that refuses the file.
             std::string changed = release;
             changed[0] ^= 1;
             f.file = changed;
         },
         "update 0.2.0: download or verification failed: the file's signature is not valid",
         failure("download", "signature")},
        {"a trusted comment naming another version",
         [&](FakeFetcher& f) {
             // The signature is valid and made with the right key. Only its comment, naming 0.1.99
             // while the manifest says 0.2.0, stops an older release from being passed off as a
             // new one.
             f.feed = updater::Fetcher::Reply{
                 200, UpdaterRig::manifest("0.2.0", UpdaterRig::sign(release, "0.1.99"))};
         },
         "update 0.2.0: download or verification failed: the trusted comment names another "
         "version",
         failure("download", "signature")},
        {"a truncated download", [&](FakeFetcher& f) { f.chunks = {release.size() - 4}; },
         "update 0.2.0: download or verification failed: the file's signature is not valid",
         failure("download", "signature")},
        {"a failed download",
         [&](FakeFetcher& f) {
             f.file = std::unexpected("the download ended after 3 of 30 bytes");
         },
         "update 0.2.0: download or verification failed: the download ended after 3 of 30 bytes",
         failure("download")},
        // Found out before the download: a program that cannot be replaced gets none, and the
        // page is told it is the installation that cannot be done, not the server.
        {"a program in a folder this user cannot change", [](FakeFetcher&) {},
         "update check failed: update 0.2.0 cannot be installed: ",
         failure("install", locked_program_folder_cause()), lock_program_folder},
        {"a program whose path is not known", [](FakeFetcher&) {},
         "update check failed: update 0.2.0 cannot be installed: the program's path is not known",
         failure("install", "programMissing"), [](UpdaterRig& r) { r.executable = fs::path(); }},
        {"a program that is gone", [](FakeFetcher&) {},
         "update check failed: update 0.2.0 cannot be installed: the program: ",
         failure("install", "programMissing"), [](UpdaterRig& r) { fs::remove(r.program); }},
        {"a folder in the program's place", [](FakeFetcher&) {},
         "update check failed: update 0.2.0 cannot be installed: the program is not a regular "
         "file",
         failure("install", "programLocked"),
         [](UpdaterRig& r) {
             // The path still exists but is a folder, so a mere test for existence would let it
             // through.
             fs::remove(r.program);
             fs::create_directory(r.program);
         }},
    };
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    // The message alone, without time or level, so that a line can be compared from its first
    // character.
    sink->set_pattern("%v");
    // The logger outlives this test, so the sink is taken out again at the end.
    logging::logger("kestro_desktop::updater")->sinks().push_back(sink);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterRig rig;
        c.script(*rig.fetcher);
        // Has to come before `make()`, which reads the executable's path into the settings; a path
        // emptied later would go unnoticed.
        if (c.setup) c.setup(rig);
        auto updates = rig.make();
        rig.run_check();
        EXPECT_EQ(updates->status(), c.status);
        EXPECT_EQ(rig.fetcher->urls.size(), 1u);
        // A failed check downloads nothing and says so at once.
        if (c.log.starts_with("update check failed")) {
            EXPECT_EQ(rig.fetcher->downloads.load(), 0);
            EXPECT_EQ(rig.statuses(),
                      (std::vector<std::string>{status_json("checking"),
                                                protocol::json::to_json(c.status)}));
        }
        EXPECT_FALSE(updates->has_pending());
        // Two of the setups remove the program or put a folder in its place, and then there are no
        // old contents to compare.
        if (fs::is_regular_file(rig.program)) {
            EXPECT_EQ(read_file(rig.program), "the old program");
        }
        EXPECT_FALSE(fs::exists(rig.dir.path / "data" / "updates" / "release"));
        EXPECT_EQ(rig.restarts.load(), 0);
        // The sink is not emptied between cases, so the failure must be the last thing its check
        // logs.
        const auto lines = sink->last_formatted(1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with(c.log)) << lines[0];
    }
    auto& sinks = logging::logger("kestro_desktop::updater")->sinks();
    sinks.erase(std::find(sinks.begin(), sinks.end(), sink));
}

// A build without an update key can verify no release: it says it cannot check, and neither
// asks the feed nor downloads.
TEST(UpdaterCheck, ABuildWithoutAnUpdateKeyAsksForNothing) {
    UpdaterRig rig;
    // The key is cleared in a copy of the environment, before the updater is built from it.
    auto env = rig.env();
    env.settings.public_key.clear();
    auto updates = std::make_shared<Updates>(env);
    rig.h.state.manage(updates);
    rig.run_check();
    EXPECT_EQ(updates->status(), failure("check", "noKey"));
    // Not even "checking" is sent, since the missing key is noticed before the check begins.
    EXPECT_EQ(rig.statuses(), std::vector<std::string>{failure_json("check", "noKey")});
    EXPECT_TRUE(rig.fetcher->urls.empty());
    EXPECT_EQ(rig.fetcher->downloads.load(), 0);
    EXPECT_FALSE(fs::exists(rig.dir.path / "data" / "updates"));
    EXPECT_EQ(read_file(rig.program), "the old program");
}

// The HTTP fetcher against a real loopback server: the release goes to a private file as it
// arrives, so one larger than any in-memory reply comes whole; a body cut short is an error.
TEST(UpdaterFetcher, WritesTheReleaseToAPrivateFileAndRefusesCutOrHangingReplies) {
    Harness h;
    kestro::test::FakeServer server;
    server.on("GET", "/cut", [](const kestro::test::RecordedRequest&) {
        auto r = kestro::test::Reply::text(200, std::string(1000, 'x'));
        r.fault = kestro::test::Fault::Close;
        // The reply still announces 1000 bytes and the connection closes after 400 of them, so the
        // fetcher can tell a cut body from a complete one.
        r.fault_after_body_bytes = 400;
        return r;
    });
    server.on("GET", "/whole", [](const kestro::test::RecordedRequest&) {
        return kestro::test::Reply::text(200, std::string(1000, 'x'));
    });
    // Three MiB more than the limit for replies held in memory, so the download fails if it goes
    // through that path.
    std::string large(platform::http::kMaxReplyBytes + (3 << 20), '\0');
    // Marks the start of each 4096-byte block with its number, modulo 256, so that a lost or
    // shifted block shows in the comparison.
    for (std::size_t i = 0; i < large.size(); i += 4096) large[i] = static_cast<char>(i >> 12);
    server.on("GET", "/large", [&large](const kestro::test::RecordedRequest&) {
        return kestro::test::Reply::text(200, large);
    });
    server.on("GET", "/hang",
              [](const kestro::test::RecordedRequest&) { return kestro::test::Reply::freeze(); });
    // A release in a storage the feed's address redirects to, one hop after another.
    for (int hop = 1; hop <= 6; ++hop) {
        auto moved = kestro::test::Reply::text(hop % 2 ? 302 : 307, "see elsewhere");
        moved.headers.push_back(
            {"Location", hop == 1 ? "/whole" : "/moved" + std::to_string(hop - 1)});
        server.on("GET", "/moved" + std::to_string(hop), moved);
    }
    // Host, port and path are those of a working download; only the scheme differs, so the refusal
    // can come from nothing else.
    auto secure = kestro::test::Reply::text(301, "see elsewhere");
    secure.headers.push_back(
        {"Location", "https://127.0.0.1:" + std::to_string(server.port()) + "/whole"});
    server.on("GET", "/secure", secure);
    auto fetcher = updater::http_fetcher(h.app.executor, "Kestro-test");
    ASSERT_TRUE(fetcher);
    TempDir dir;
    const auto file = dir.path / "release";
    // Blocks until the download has ended, so the references to `seen` and `file` stay valid while
    // pieces are reported from the executor. The pieces are appended, and callers clear `seen`
    // between downloads.
    auto download = [&](std::string path,
                        std::vector<std::pair<std::size_t, std::uint64_t>>& seen) {
        return asio::co_spawn(h.app.executor,
                              fetcher->download(
                                  server.url() + path,
                                  [&](std::size_t n, std::optional<std::uint64_t> t) {
                                      // Zero stands for a size that was not announced.
                                      seen.emplace_back(n, t.value_or(0));
                                  },
                                  file),
                              asio::use_future)
            .get();
    };
    std::vector<std::pair<std::size_t, std::uint64_t>> seen;
    auto whole = download("/whole", seen);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(read_file(file), std::string(1000, 'x'));
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));
    EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::uint64_t>>{{1000, 1000}}));
    seen.clear();
    auto big = download("/large", seen);
    ASSERT_TRUE(big) << big.error();
    // A plain truth check, because a failed EXPECT_EQ would print both strings of several
    // megabytes.
    EXPECT_TRUE(read_file(file) == large) << fs::file_size(file) << " bytes on disk";
    seen.clear();
    EXPECT_FALSE(download("/cut", seen));
    // The pieces that came are reported as they came, and never add up to the announced size.
    std::uint64_t received = 0;
    for (const auto& [n, total] : seen) {
        received += n;
        EXPECT_EQ(total, 1000u);
    }
    EXPECT_LE(received, 400u);

    struct Case {
        std::string path;
        std::string error;
    };
    const Case redirected[] = {
        {"/moved1", ""},
        {"/moved5", ""},
        {"/moved6", "redirected too many times"},
        {"/secure", "redirected to an address of another scheme"},
    };
    for (const auto& c : redirected) {
        SCOPED_TRACE(c.path);
        seen.clear();
        auto got = download(c.path, seen);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(read_file(file), std::string(1000, 'x'));
            // The bodies of the redirect replies are not reported as pieces; the progress belongs
            // to the final reply alone.
            EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::uint64_t>>{{1000, 1000}}));
        } else {
            ASSERT_FALSE(got);
            EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
            // A refused redirect must not move the progress either.
            EXPECT_TRUE(seen.empty());
        }
    }
    // The feed itself follows none: its redirect is its answer.
    auto feed = asio::co_spawn(h.app.executor,
                               fetcher->get(server.url() + "/moved1", std::chrono::seconds(5)),
                               asio::use_future)
                    .get();
    ASSERT_TRUE(feed) << feed.error();
    EXPECT_EQ(feed->status, 302);
    // The server accepts the request and never answers, so the 300 ms limit is what ends this
    // call.
    auto hang = asio::co_spawn(h.app.executor,
                               fetcher->get(server.url() + "/hang", std::chrono::milliseconds(300)),
                               asio::use_future)
                    .get();
    EXPECT_FALSE(hang);
}

TEST(UpdaterCheck, ASecondCheckWhileOneRunsDoesNothing) {
    UpdaterRig rig;
    auto updates = rig.make();
    auto env = rig.env();
    std::atomic<bool> in_countdown{false}, go_on{false};
    // Holds the first check inside its countdown until the test lets go. It waits on a short timer
    // rather than spinning, which gives the executor's thread back for the second check.
    env.sleep = [&](updater::Environment::Clock::duration) -> asio::awaitable<void> {
        in_countdown.store(true);
        while (!go_on.load()) {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
            co_await t.async_wait(asio::use_awaitable);
        }
    };
    // `rig.make()` has already put an updater into the harness's state, so the one with the held
    // sleep gets a state and an app of its own. The app shares the harness's desktop, and
    // `rig.statuses()` therefore still sees what it sends.
    ManagedState state;
    App app{rig.h.desktop, rig.h.app.executor, state, rig.h.exiting};
    state.manage<Core>(rig.core);
    updates = std::make_shared<Updates>(env);
    state.manage(updates);
    auto first = asio::co_spawn(app.executor, updater::check(app), asio::use_future);
    ASSERT_TRUE(eventually([&] { return in_countdown.load(); }));
    // Cancels the countdown, so that the first check does not go on to install once it is
    // released. The statuses are counted after this, as deferring may send one itself.
    updater::defer(app);
    const auto before = rig.statuses().size();
    // Comes back while the first check is still held, so a second check returns at once instead of
    // queueing behind the first.
    asio::co_spawn(app.executor, updater::check(app), asio::use_future).get();
    EXPECT_EQ(rig.statuses().size(), before);
    // Must come before `first.get()`, which would otherwise wait forever on the held sleep.
    go_on.store(true);
    first.get();
    // One feed request for both checks: the second did not reach the feed.
    EXPECT_EQ(rig.fetcher->urls.size(), 1u);
}

}  // namespace
}  // namespace kestro_desktop
