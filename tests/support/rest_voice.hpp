// The voice routes of the chat server over a World: joining a voice channel (which hands out the
// media server's address and a room token signed for it), the own voice-state patch, a
// moderator's move and disconnect, and the media server's webhook: a participant gone ends its
// voice state, one of the media server's own that joins gets one, and a screen share published or
// unpublished sets `streaming`. Every change of a voice state goes to the guild's members as a
// voiceStateUpdate.
//
// Rooms are named "v_{guild}_{channel}" and participants by their user id in decimal, so the
// webhook's room and identity lead back to a voice state.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/model/user.hpp"
#include "support/fake_server.hpp"
#include "support/world.hpp"

namespace kestro::test {

// A JSON Web Token (HS256) over `claims`, a JSON object, signed with the media server's secret:
// the form of LiveKit's access tokens and of its webhooks' Authorization header.
std::string signed_token(const MediaServer& media, std::string_view claims);

// A LiveKit access token (an HS256 JSON Web Token) for one participant of one room, with the
// publish rights given as LiveKit's source names ("microphone", "screen_share",
// "screen_share_audio").
std::string room_token(const MediaServer& media, std::string_view room, std::string_view identity,
                       std::string_view name, const std::vector<std::string>& publish_sources,
                       std::chrono::seconds lifetime);

// Whether `authorization` (the webhook's Authorization header, a token signed with the media
// server's secret) vouches for exactly `body`: the token's issuer is the key, it has not expired
// and its "sha256" claim is the Base64 SHA-256 of the body.
bool webhook_is_signed(const MediaServer& media, std::string_view authorization,
                       std::string_view body);

// The reply to one of the voice routes, or none when the request is not one of them.
// `segments` is the path split at "/" ("v1", "channels", …); `me` is the token's user.
std::optional<Reply> answer_voice(World& world, const RecordedRequest& request,
                                  const std::optional<protocol::model::User>& me,
                                  const std::vector<std::string_view>& segments);

}  // namespace kestro::test
