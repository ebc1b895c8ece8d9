/*
 * Checks that each error case renders as a fixed prefix with its payload filled in, and that
 * text(), fmt and stream output agree on it.
 */
#include "media_engine/error.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using media_engine::Error;

TEST(MediaError, DisplaysItsTextWithThePayloadInPlace) {
    struct Case {
        Error error;
        const char* text;
    };
    // The braces in "signal: 401 {x}" must come out untouched, which would fail if a payload were
    // ever used as a format string. An empty payload still leaves the prefix with its colon and
    // trailing space.
    const Case cases[] = {
        {Error::no_device("input"), "no input audio device available"},
        {Error::no_device("output"), "no output audio device available"},
        {Error::device_not_found("pulse:gone"), "audio device not found: pulse:gone"},
        {Error::device("Connection refused"), "audio device error: Connection refused"},
        {Error::unsupported_format("U24"), "unsupported audio format: U24"},
        {Error::resampler("bad rate"), "resampler error: bad rate"},
        {Error::engine_not_running(), "audio engine is not running"},
        {Error::connection("signal: 401 {x}"), "voice connection failed: signal: 401 {x}"},
        {Error::voice("the engine runs on virtual I/O"),
         "voice error: the engine runs on virtual I/O"},
        {Error::voice(""), "voice error: "},
        {Error::video(""), "video error: "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
        const Error& shared = c.error;
        std::ostringstream os;
        os << shared;
        EXPECT_EQ(os.str(), c.text);
    }
}

}  // namespace
