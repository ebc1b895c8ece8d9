/*
 * Sets the wanted bitrate, DTX and stereo parameters on the Opus "a=fmtp:" lines of a session
 * description. The text is cut into lines once and walked twice: the first pass gathers the Opus
 * payload types and the mid of each section, the second writes the lines out again and edits the
 * ones that match. The first pass has to finish before the second, because a format line may stand
 * above the lines that explain it.
 */
#include "media_engine/livekit/sdp.hpp"

#include <set>
#include <vector>

#include <fmt/format.h>

namespace media_engine::livekit {

namespace {

// The views point into `sdp`, so its text must outlive them. A final line break adds no empty
// line: "a\r\nb\r\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view sdp) {
    std::vector<std::string_view> out;
    while (!sdp.empty()) {
        auto end = sdp.find('\n');
        auto line = sdp.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos) break;
        sdp.remove_prefix(end + 1);
    }
    return out;
}

// Only `text` is lowered, so `prefix` must be given in lower case.
bool iequals_prefix(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

}  // namespace

std::string with_opus_send_params(std::string_view sdp, std::uint32_t max_bitrate, bool dtx) {
    // With an empty map each section falls back to the last argument.
    return with_opus_send_params(sdp, {}, OpusSendParams{max_bitrate, dtx, false});
}

std::string with_opus_send_params(std::string_view sdp,
                                  const std::map<std::string, OpusSendParams, std::less<>>& by_mid,
                                  const OpusSendParams& others) {
    const auto lines = lines_of(sdp);
    std::set<std::string, std::less<>> opus;  // payload types
    // The mid of each media section, by the index of its "m=" line's section (0: the session).
    std::vector<std::string_view> mids(1);
    for (auto line : lines) {
        if (line.starts_with("m=")) mids.emplace_back();
        if (line.starts_with("a=mid:")) mids.back() = line.substr(6);
        if (!line.starts_with("a=rtpmap:")) continue;
        const auto space = line.find(' ');
        if (space == std::string_view::npos) continue;
        // "a=rtpmap:111 opus/48000/2" has its space at 12, so the payload type is the 3 characters
        // from 9 on, "111".
        if (iequals_prefix(line.substr(space + 1), "opus/"))
            opus.emplace(line.substr(9, space - 9));
    }
    std::string out;
    std::size_t section = 0;
    for (auto line : lines) {
        if (line.empty()) continue;
        if (line.starts_with("m=")) ++section;
        std::string kept(line);
        if (line.starts_with("a=fmtp:")) {
            const auto space = line.find(' ');
            if (space != std::string_view::npos && opus.contains(line.substr(7, space - 7))) {
                const auto mine = by_mid.find(mids[section]);
                const OpusSendParams& want = mine != by_mid.end() ? mine->second : others;
                std::string params;
                auto rest = line.substr(space + 1);
                while (!rest.empty()) {
                    auto semi = rest.find(';');
                    auto p = rest.substr(0, semi);
                    while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
                    // Old values go, so that the ones appended below are not contradicted. An
                    // existing stereo setting stays unless stereo is wanted.
                    const bool replaced =
                        iequals_prefix(p, "maxaveragebitrate=") || iequals_prefix(p, "usedtx=") ||
                        (want.stereo &&
                         (iequals_prefix(p, "stereo=") || iequals_prefix(p, "sprop-stereo=")));
                    if (!p.empty() && !replaced) {
                        if (!params.empty()) params += ';';
                        params += p;
                    }
                    if (semi == std::string_view::npos) break;
                    rest.remove_prefix(semi + 1);
                }
                if (!params.empty()) params += ';';
                // With 64000 and DTX on, "minptime=10;usedtx=0" becomes
                // "minptime=10;maxaveragebitrate=64000;usedtx=1".
                params += fmt::format("maxaveragebitrate={};usedtx={}", want.max_bitrate,
                                      want.dtx ? 1 : 0);
                if (want.stereo) params += ";stereo=1;sprop-stereo=1";
                kept = fmt::format("{} {}", line.substr(0, space), params);
            }
        }
        out += kept;
        out += "\r\n";
    }
    return out;
}

}  // namespace media_engine::livekit
