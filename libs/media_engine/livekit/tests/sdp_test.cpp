/*
 * Pins the text that with_opus_send_params makes of an SDP answer. One overload puts the same
 * limits on the Opus formats of the whole description; the other looks them up by each section's
 * mid and falls back to a default. Results are compared as strings, so parameter order counts:
 * kept parameters stay in place and rewritten ones go to the end.
 */
#include "media_engine/livekit/sdp.hpp"

#include <gtest/gtest.h>

namespace media_engine::livekit {
namespace {

TEST(OpusSendParamsTest, SetsTheLimitsOnOpusFormatsOnly) {
    const std::string answer =
        "v=0\r\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 111 63\r\n"
        "a=rtpmap:111 opus/48000/2\r\n"
        "a=fmtp:111 minptime=10;useinbandfec=1;usedtx=0;maxaveragebitrate=510000\r\n"
        "a=rtpmap:63 red/48000/2\r\n"
        "a=fmtp:63 111/111\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
        "a=rtpmap:96 VP8/90000\r\n"
        "a=fmtp:96 x-google-start-bitrate=800\r\n";
    const auto out = with_opus_send_params(answer, 32'000, true);
    // The old usedtx=0 and maxaveragebitrate=510000 are taken out, not overridden by a second
    // copy: minptime and useinbandfec stay, then the new pair follows.
    EXPECT_NE(
        out.find("a=fmtp:111 minptime=10;useinbandfec=1;maxaveragebitrate=32000;usedtx=1\r\n"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("a=fmtp:63 111/111\r\n"), std::string::npos);
    EXPECT_NE(out.find("a=fmtp:96 x-google-start-bitrate=800\r\n"), std::string::npos);
    // Only the input's old cap contains this number, so finding it would mean two caps on one
    // line.
    EXPECT_EQ(out.find("510000"), std::string::npos);
    // Rewriting again changes nothing more.
    EXPECT_EQ(with_opus_send_params(out, 32'000, true), out);
}

TEST(OpusSendParamsTest, LeavesADescriptionWithoutOpusAlone) {
    const std::string answer = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\n";
    EXPECT_EQ(with_opus_send_params(answer, 64'000, false), answer);
}

// The microphone (mid 0) and the stream audio (mid 1) share one Opus payload type; each
// section gets its own limits, and only the stream audio is stereo. A section the client did
// not name gets the others' parameters.
TEST(OpusSendParamsTest, EachSectionGetsItsOwnTrackParameters) {
    // The last section has its mid after the rtpmap line, so the lookup can't rely on the mid
    // coming first.
    const std::string answer =
        "v=0\r\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
        "a=mid:0\r\n"
        "a=rtpmap:111 opus/48000/2\r\n"
        "a=fmtp:111 minptime=10;useinbandfec=1;stereo=0\r\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
        "a=mid:1\r\n"
        "a=rtpmap:111 opus/48000/2\r\n"
        "a=fmtp:111 minptime=10;useinbandfec=1;stereo=0;sprop-stereo=0\r\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
        "a=rtpmap:111 opus/48000/2\r\n"
        "a=mid:2\r\n"
        "a=fmtp:111 minptime=10\r\n";
    // With the third member false, mid 0 keeps its own stereo=0; with true, mid 1 loses both zero
    // flags and gets stereo=1 and sprop-stereo=1 at the end.
    const std::map<std::string, OpusSendParams, std::less<>> by_mid = {
        {"0", {32'000, true, false}},
        {"1", {128'000, false, true}},
    };
    const OpusSendParams others{48'000, true, false};
    const auto out = with_opus_send_params(answer, by_mid, others);
    EXPECT_EQ(out,
              "v=0\r\n"
              "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
              "a=mid:0\r\n"
              "a=rtpmap:111 opus/48000/2\r\n"
              "a=fmtp:111 minptime=10;useinbandfec=1;stereo=0;maxaveragebitrate=32000;usedtx=1\r\n"
              "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
              "a=mid:1\r\n"
              "a=rtpmap:111 opus/48000/2\r\n"
              "a=fmtp:111 minptime=10;useinbandfec=1;maxaveragebitrate=128000;usedtx=0;stereo=1;"
              "sprop-stereo=1\r\n"
              "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
              "a=rtpmap:111 opus/48000/2\r\n"
              "a=mid:2\r\n"
              "a=fmtp:111 minptime=10;maxaveragebitrate=48000;usedtx=1\r\n");
    // A second pass must replace what the first appended, not append it again.
    EXPECT_EQ(with_opus_send_params(out, by_mid, others), out);
}

}  // namespace
}  // namespace media_engine::livekit
