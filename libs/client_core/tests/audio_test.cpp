/*
 * Checks the audio records from raw JSON to values ready for the engine, and the running of a
 * device listing away from the runtime's executor. The JSON tests read each input as a stream and,
 * in the tables of accepted shapes, through a parsed tree as well. A separate step then brings the
 * values into range, since reading lets out-of-range and infinite numbers through. The last test
 * starts a real runtime, waits on futures for each listing and stops the runtime at the end.
 */
#include "client_core/audio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "client_core/audio_devices.hpp"
#include "client_core/runtime.hpp"
#include "protocol/json/json.hpp"

namespace {

namespace json = protocol::json;
using namespace client_core;

// Starts from defaults, so a comparison with the result also proves that untouched fields kept
// their default values.
AudioSettings with(auto&& change) {
    AudioSettings s;
    change(s);
    return s;
}

// An exact string match: adding, renaming or reordering a key breaks it, and so does a change in
// how floats are printed.
TEST(AudioSettingsJson, DefaultsAreWrittenWithAllTenKeys) {
    EXPECT_EQ(json::to_json(AudioSettings{}),
              R"({"inputDevice":null,"outputDevice":null,"echoCancellation":true,)"
              R"("noiseSuppression":"standard","autoGain":true,"highPass":true,"gate":{"mode":"auto"},)"
              R"("inputGain":1.0,"outputVolume":1.0,"effectsVolume":0.6})");
}

TEST(AudioSettingsJson, ReadsOnBothPaths) {
    struct Case {
        const char* json;
        std::optional<AudioSettings> expected;  // none: refused
    };
    // Each row is one input with either the settings it must give or none for a refusal. Named and
    // positional forms are mixed, and a tagged gate may itself be an array inside a positional
    // record.
    const Case cases[] = {
        {"{}", AudioSettings{}},
        {"[]", AudioSettings{}},
        {R"({"gate":{"thresholdDb":-40,"mode":"manual"}})",
         with([](AudioSettings& s) { s.gate.mode = GateSetting::Manual{-40}; })},
        {R"({"gate":{"mode":"manual"}})", std::nullopt},
        {R"({"gate":{"releaseMs":0,"mode":"pushToTalk","x":[1]}})",
         with([](AudioSettings& s) { s.gate.mode = GateSetting::PushToTalk{0}; })},
        {R"({"gate":{"mode":"pushToTalk","releaseMs":-1}})", std::nullopt},
        {R"({"gate":{"mode":"pushToTalk","releaseMs":2.5}})", std::nullopt},
        {R"({"gate":{"mode":"auto","mode":"auto"}})", std::nullopt},
        {R"({"gate":{"mode":"manual","thresholdDb":1,"thresholdDb":2}})", std::nullopt},
        {R"({"gate":{"thresholdDb":-40}})", std::nullopt},
        {R"({"gate":{"mode":"loud"}})", std::nullopt},
        {R"({"gate":["manual",-30]})",
         with([](AudioSettings& s) { s.gate.mode = GateSetting::Manual{-30}; })},
        {R"({"gate":["auto"]})", AudioSettings{}},
        {R"({"gate":["pushToTalk"]})", std::nullopt},
        {R"({"gate":"auto"})", std::nullopt},
        {R"({"inputGain":9})", with([](AudioSettings& s) { s.input_gain = 9; })},
        {R"({"noiseSuppression":{"strong":null}})",
         with([](AudioSettings& s) { s.noise_suppression = NoiseSuppressionLevel::Strong; })},
        {R"({"noiseSuppression":"Strong"})", std::nullopt},
        {R"({"autoGain":1})", std::nullopt},
        {R"({"inputDevice":"pulse:a","inputDevice":"pulse:b"})", std::nullopt},
        {R"({"inputDevice":"pulse:a","extra":{"deep":[1,2]}})",
         with([](AudioSettings& s) { s.input_device = "pulse:a"; })},
        {R"([null,"pulse:out",false])", with([](AudioSettings& s) {
             // Positions map to fields in the written key order, so "pulse:out" is the output
             // device and false is echo cancellation; the seven entries not given stay at their
             // defaults.
             s.output_device = "pulse:out";
             s.echo_cancellation = false;
         })},
        {R"([null,null,true,"standard",true,true,{"mode":"auto"},1,1,0.6,0])", std::nullopt},
        {R"([null,null,false,"off",false,false,["pushToTalk",300],2,0.5,0.25])",
         with([](AudioSettings& s) {
             // The full ten-entry form sets every position. The gate is nested as
             // ["pushToTalk",300], tag first and release time second.
             s.echo_cancellation = s.auto_gain = s.high_pass = false;
             s.noise_suppression = NoiseSuppressionLevel::Off;
             s.gate.mode = GateSetting::PushToTalk{300};
             s.input_gain = 2;
             s.output_volume = 0.5f;
             s.effects_volume = 0.25f;
         })},
        {R"({"outputDevice":null,"effectsVolume":-0.5,"gate":{"mode":"auto","thresholdDb":"x"}})",
         with([](AudioSettings& s) { s.effects_volume = -0.5f; })},
        {R"({"gate":{"mode":"pushToTalk","releaseMs":4294967295}})",
         with([](AudioSettings& s) { s.gate.mode = GateSetting::PushToTalk{4294967295u}; })},
        {R"({"gate":{"mode":"pushToTalk","releaseMs":4294967296}})", std::nullopt},
        {R"({"inputDevice":7})", std::nullopt},
        {R"({"noiseSuppression":{"strong":null,"light":null}})", std::nullopt},
    };
    // Rows run in one loop, and the trace prints the JSON text so that a failure can be tied to
    // its row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto streamed = json::from_text<AudioSettings>(c.json);
        // Dereferenced without a check, so a row with broken JSON syntax does not belong in this
        // table.
        auto tree = json::from_tree<AudioSettings>(*json::parse_tree(c.json));
        if (c.expected) {
            ASSERT_TRUE(streamed) << streamed.error().text();
            EXPECT_EQ(*streamed, *c.expected);
        } else {
            // Refusal is asserted for the stream alone, since a tree built from repeated keys may
            // read without error.
            EXPECT_FALSE(streamed);
        }
        // The tree keeps the last of repeated keys, so only the stream sees those repeats.
        if (c.expected) {
            ASSERT_TRUE(tree) << tree.error().text();
            EXPECT_EQ(*tree, *c.expected);
        }
    }
}

// Overflow to infinity is accepted at this stage; the sanitizing test below shows the same number
// ending as the default gain.
TEST(AudioSettingsJson, HugeGainReadsAsInfinite) {
    auto s = json::from_text<AudioSettings>(R"({"inputGain":1e39})");
    ASSERT_TRUE(s);
    EXPECT_TRUE(std::isinf(s->input_gain));
}

TEST(AudioSettingsJson, ErrorTextsNameTheRecords) {
    struct Case {
        const char* json;
        const char* message;  // without the position
    };
    // Messages use the C++ record names and the JSON field names. With {"x":1} the unknown key is
    // passed over and the complaint is about the missing mode, without which no variant can be
    // chosen.
    const Case cases[] = {
        {R"({"gate":{"mode":"manual"}})", "missing field `thresholdDb`"},
        {R"({"gate":{"x":1}})", "missing field `mode`"},
        {R"({"gate":{"mode":"auto","mode":"manual"}})", "duplicate field `mode`"},
        {R"({"gate":["manual"]})", "invalid length 0, expected struct variant GateSetting::Manual with 1 element"},
        {R"({"gate":7})", "invalid type: integer `7`, expected internally tagged enum GateSetting"},
        {"true", "invalid type: boolean `true`, expected struct AudioSettings"},
    };
    for (const auto& c : cases) {
        auto s = json::from_text<AudioSettings>(c.json);
        ASSERT_FALSE(s) << c.json;
        EXPECT_EQ(s.error().message(), c.message) << c.json;
    }
    // Both entries of a binding are required, unlike the settings record, where "[]" is enough.
    auto binding = json::from_text<PttBinding>(R"(["KeyV"])");
    ASSERT_FALSE(binding);
    EXPECT_EQ(binding.error().message(), "invalid length 1, expected struct PttBinding with 2 elements");
    // The tag is not counted, hence length 0 although the array holds one entry.
    auto ptt = json::from_text<AudioSettings>(R"({"gate":["pushToTalk"]})");
    ASSERT_FALSE(ptt);
    EXPECT_EQ(ptt.error().message(),
              "invalid length 0, expected struct variant GateSetting::PushToTalk with 1 element");
    // Variant names are matched by exact case, and the message lists the accepted names in order,
    // so a new level changes this text.
    auto level = json::from_text<AudioSettings>(R"({"noiseSuppression":"Strong"})");
    ASSERT_FALSE(level);
    EXPECT_EQ(level.error().message(),
              "unknown variant `Strong`, expected one of `off`, `light`, `standard`, `strong`");
    auto bool_type = json::from_text<PttBinding>("true");
    ASSERT_FALSE(bool_type);
    EXPECT_EQ(bool_type.error().message(),
              "invalid type: boolean `true`, expected struct PttBinding");
}

// Runs the range step by itself on values built in C++, which allows inputs such as not-a-number
// that JSON cannot spell.
TEST(AudioSettingsSanitized, BringsPageValuesIntoTheEnginesRanges) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        AudioSettings in;
        AudioSettings want;
    };
    // Arguments are input gain, output volume and effects volume, in that order in every row.
    auto gains = [](float in, float out, float fx) {
        return with([&](AudioSettings& s) {
            s.input_gain = in;
            s.output_volume = out;
            s.effects_volume = fx;
        });
    };
    auto manual = [](float db) {
        return with([&](AudioSettings& s) { s.gate.mode = GateSetting::Manual{db}; });
    };
    auto devices = [](std::optional<std::string> in, std::optional<std::string> out) {
        return with([&](AudioSettings& s) {
            s.input_device = in;
            s.output_device = out;
        });
    };
    // Finite gains are clamped to 0..4, 0..2 and 0..1: 9, 3 and 1.5 become 4, 2 and 1. Non-finite
    // ones take the defaults 1, 1 and 0.6 instead of the nearest limit, so even minus infinity
    // gives 1. Thresholds follow the same pattern, clamped to -100..0 with -50 for non-finite
    // values. The release time passes through unchanged up to the largest 32-bit value.
    const Case cases[] = {
        {"defaults", AudioSettings{}, AudioSettings{}},
        {"above", gains(9, 3, 1.5f), gains(4, 2, 1)},
        {"below", gains(-1, -0.1f, -0.5f), gains(0, 0, 0)},
        {"edges", gains(4, 2, 1), gains(4, 2, 1)},
        {"infinite", gains(inf, -inf, inf), gains(1, 1, 0.6f)},
        {"not a number", gains(nan, nan, nan), gains(1, 1, 0.6f)},
        {"threshold above 0", manual(5), manual(0)},
        {"threshold below -100", manual(-120), manual(-100)},
        {"threshold not finite", manual(nan), manual(-50)},
        {"threshold infinite", manual(-inf), manual(-50)},
        {"empty device ids", devices("", ""), devices(std::nullopt, std::nullopt)},
        {"blank device id kept", devices(" ", "pulse:x"), devices(" ", "pulse:x")},
        {"release has no bound",
         with([](AudioSettings& s) { s.gate.mode = GateSetting::PushToTalk{4294967295u}; }),
         with([](AudioSettings& s) { s.gate.mode = GateSetting::PushToTalk{4294967295u}; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The expected values are all finite, which matters because a not-a-number left in the
        // result would compare unequal even to itself.
        EXPECT_EQ(AudioSettings::sanitized(c.in), c.want);
    }
    // Read from the page, then sanitized: 1e39 overflows the float and takes the default.
    auto read = json::from_text<AudioSettings>(R"({"inputGain":1e39,"inputDevice":""})");
    ASSERT_TRUE(read);
    // Compares the written text, so the check covers every serialized field at once.
    EXPECT_EQ(json::to_json(AudioSettings::sanitized(*read)), json::to_json(AudioSettings{}));
}

TEST(SoundEffectJson, NamesInOrderAndTheOneKeyForm) {
    struct Case {
        const char* json;
        std::optional<SoundEffect> want;
    };
    // Names are camel case and case-sensitive. A variant without content may also be an object
    // with its name as the one key and null as the value.
    const Case cases[] = {
        {R"("join")", SoundEffect::Join},
        {R"("nudge")", SoundEffect::Nudge},
        {R"("userLeave")", SoundEffect::UserLeave},
        {R"({"message":null})", SoundEffect::Message},
        {R"("Nudge")", std::nullopt},
        {R"("")", std::nullopt},
        {"7", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto text = json::from_text<SoundEffect>(c.json);
        auto tree = json::from_tree<SoundEffect>(*json::parse_tree(c.json));
        // Both routes must agree on refusals too; no row here repeats a key, so the tree hides
        // nothing.
        ASSERT_EQ(text.has_value(), c.want.has_value());
        ASSERT_EQ(tree.has_value(), c.want.has_value());
        if (c.want) {
            EXPECT_EQ(*text, *c.want);
            EXPECT_EQ(*tree, *c.want);
        }
    }
    // Pins the numeric position: inserting an effect ahead of Nudge would shift it from 7 and fail
    // here.
    EXPECT_EQ(static_cast<int>(SoundEffect::Nudge), 7);
    EXPECT_EQ(json::to_json(SoundEffect::UserJoin), R"("userJoin")");
}

// Covers the remaining records, mostly in both directions: what is written must also read back to
// an equal value.
TEST(AudioRecordsJson, DevicesBindingAndLevels) {
    AudioDevices devices{{{"pulse:mic", "Mikrofon", true}},
                         {{"pulse:a", "A", false}, {"pulse:b", "B", true}}};
    const std::string text =
        R"({"inputs":[{"id":"pulse:mic","name":"Mikrofon","isDefault":true}],)"
        R"("outputs":[{"id":"pulse:a","name":"A","isDefault":false},{"id":"pulse:b","name":"B","isDefault":true}]})";
    EXPECT_EQ(json::to_json(devices), text);
    // Comparing the read result directly with a value also requires success, because a result
    // holding an error is unequal to any value.
    EXPECT_EQ(json::from_text<AudioDevices>(text), devices);
    // Levels are floats, so a whole -100 is written as -100.0.
    EXPECT_EQ(json::to_json(AudioLevels{-12.5f, -100, true}),
              R"({"inputDb":-12.5,"voiceDb":-100.0,"speaking":true})");

    // Key order is free and unknown keys are skipped, but the repeated and missing keys further
    // down are refused.
    EXPECT_EQ(json::from_text<PttBinding>(R"({"label":"V","extra":1,"code":"KeyV"})"),
              (PttBinding{"KeyV", "V"}));
    EXPECT_EQ(json::from_text<PttBinding>(R"(["Mouse4","Fare 4"])"),
              (PttBinding{"Mouse4", "Fare 4"}));
    auto twice = json::from_text<PttBinding>(R"({"code":"KeyV","code":"KeyB","label":"V"})");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(), "duplicate field `code`");
    auto missing = json::from_text<PttBinding>(R"({"code":"KeyV"})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "missing field `label`");
    // An unset binding is written as null rather than left out.
    EXPECT_EQ(json::to_json(std::optional<PttBinding>{}), "null");
}

// Each variant writes its own value key beside the mode; the release time is an integer and has no
// decimal point.
TEST(AudioSettingsJson, GateForms) {
    EXPECT_EQ(json::to_json(GateSetting{GateSetting::Manual{-42.5f}}),
              R"({"mode":"manual","thresholdDb":-42.5})");
    EXPECT_EQ(json::to_json(GateSetting{GateSetting::PushToTalk{200}}),
              R"({"mode":"pushToTalk","releaseMs":200})");
    EXPECT_EQ(json::to_json(PttBinding{"Mouse4", "Fare 4"}),
              R"({"code":"Mouse4","label":"Fare 4"})");
}

// Follows one listing through success, a returned error and a thrown exception. The caller sees a
// value or an audio error in each case, so an exception does not escape through the future.
TEST(AudioDeviceListing, RunsOnTheBlockingPoolAndTurnsAFailedTaskIntoTheAudioError) {
    auto runtime = client_core::Runtime::start(1, 1);
    // Records the id of a thread that runs the executor's coroutines, to compare with the thread
    // that does the listing.
    const auto caller = boost::asio::co_spawn(
                            runtime->executor(),
                            []() -> boost::asio::awaitable<std::thread::id> {
                                co_return std::this_thread::get_id();
                            },
                            boost::asio::use_future)
                            .get();
    std::thread::id lister;
    client_core::AudioDevices devices{{{"in", "Mic", true}}, {{"out", "Speakers", false}}};

    // Blocks the test thread until the listing is finished. This keeps the locals captured by
    // reference alive long enough and makes it sound to read lister afterwards without a lock.
    auto run = [&](client_core::audio::Listing listing) {
        return boost::asio::co_spawn(runtime->executor(),
                                     client_core::audio::on_blocking_pool(*runtime, std::move(listing)),
                                     boost::asio::use_future)
            .get();
    };
    const auto listed = run([&] {
        lister = std::this_thread::get_id();
        return std::expected<client_core::AudioDevices, client_core::ClientError>(devices);
    });
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, devices);
    // Device listing may block, so it has to run on another thread than the one coroutines run on.
    EXPECT_NE(lister, caller);

    // An error the listing returns itself must arrive unchanged, without extra wrapping or a new
    // text.
    const auto refused = run([] {
        return std::expected<client_core::AudioDevices, client_core::ClientError>(
            std::unexpected(client_core::ClientError::audio("no sound server")));
    });
    EXPECT_EQ(refused.error(), client_core::ClientError::audio("no sound server"));

    // The text of the thrown exception becomes the message of the audio error, and the numeric
    // code is pinned separately because it is part of the error's outward form.
    const auto failed =
        run([]() -> std::expected<client_core::AudioDevices, client_core::ClientError> {
            throw std::runtime_error("listing task panicked");
        });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), 10008u);
    EXPECT_EQ(failed.error(), client_core::ClientError::audio("listing task panicked"));
    // Comes last, when all three listings have already delivered their results.
    runtime->stop();
}

}  // namespace
