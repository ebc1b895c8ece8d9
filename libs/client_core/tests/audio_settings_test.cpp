/*
 * Pins the JSON form of the audio settings and the push-to-talk binding: the exact text written,
 * the shapes accepted and the error messages. Reading is tried along two routes, straight from the
 * text and through a parsed tree, and accepted input must give the same settings on both. Expected
 * values are built by changing a default object, so every field a case leaves out is checked
 * against its default. The tests share no state and can run in any order.
 */
#include "client_core/audio_settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "protocol/json/json.hpp"

namespace {

namespace json = protocol::json;
using namespace client_core;

// Applies the change to fresh defaults, so a row names just the fields it expects to differ.
AudioSettings with(auto&& change) {
    AudioSettings s;
    change(s);
    return s;
}

// Compares the whole string, which fixes key order, explicit nulls for unset devices, whole floats
// written as 1.0 and the float 0.6 written in its short form.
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
    // The rows show that the gate's mode may follow its other keys, that unknown keys are skipped
    // and that a record may also come as an array. A gain of 9 is kept as it is, because reading
    // does not limit values to a range.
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
        {R"({"gate":["manual",-30]})", with([](AudioSettings& s) { s.gate.mode = GateSetting::Manual{-30}; })},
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
             // Array positions follow the written key order and a short array leaves the rest at
             // their defaults: here the second and third entries are set. The next row has eleven
             // entries for ten fields and is refused.
             s.output_device = "pulse:out";
             s.echo_cancellation = false;
         })},
        {R"([null,null,true,"standard",true,true,{"mode":"auto"},1,1,0.6,0])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto streamed = json::from_text<AudioSettings>(c.json);
        // The parse result is dereferenced unchecked, so every row has to be well-formed JSON even
        // when the settings reader should refuse it.
        auto tree = json::from_tree<AudioSettings>(*json::parse_tree(c.json));
        if (c.expected) {
            ASSERT_TRUE(streamed) << streamed.error().text();
            EXPECT_EQ(*streamed, *c.expected);
        } else {
            // For refused rows just the streamed result is judged; the tree result is computed but
            // not compared.
            EXPECT_FALSE(streamed);
        }
        // The tree keeps the last of repeated keys, so only the stream sees those repeats.
        if (c.expected) {
            ASSERT_TRUE(tree) << tree.error().text();
            EXPECT_EQ(*tree, *c.expected);
        }
    }
}

// 1e39 is valid JSON but lies above the largest float, about 3.4e38. It is read as infinity
// instead of being refused, so range handling has to happen after reading.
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
    // A repeated mode is reported as such, ahead of the threshold that the second mode would need.
    // In the array form the length counts what follows the tag, so ["manual"] has length 0.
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
    // A plain record has no tag to leave out, so one entry counts as length 1, and unlike the
    // settings it does not fill up the missing one.
    auto binding = json::from_text<PttBinding>(R"(["KeyV"])");
    ASSERT_FALSE(binding);
    EXPECT_EQ(binding.error().message(), "invalid length 1, expected struct PttBinding with 2 elements");
}

// Writing puts the mode first and then the one value that belongs to it. -42.5 is exact in binary,
// so the expected text does not depend on float rounding.
TEST(AudioSettingsJson, GateForms) {
    EXPECT_EQ(json::to_json(GateSetting{GateSetting::Manual{-42.5f}}),
              R"({"mode":"manual","thresholdDb":-42.5})");
    EXPECT_EQ(json::to_json(GateSetting{GateSetting::PushToTalk{200}}),
              R"({"mode":"pushToTalk","releaseMs":200})");
    EXPECT_EQ(json::to_json(PttBinding{"Mouse4", "Fare 4"}), R"({"code":"Mouse4","label":"Fare 4"})");
}

}  // namespace
