// Takes ICE secrets out of a text before it reaches a log line or an error: the value after an
// ICE password, user-name fragment, user name or credential key, and the inside of libwebrtc's
// candidate dumps ("Cand[…]", which carry the ICE password).
#pragma once

#include <string>
#include <string_view>

namespace media_engine::rtc {

std::string redact(std::string_view text);

}  // namespace media_engine::rtc
