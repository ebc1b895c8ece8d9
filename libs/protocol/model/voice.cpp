/*
 * Builds the debug text of a voice state from a list kept by hand in the struct's declaration
 * order; a new field has to be added here as well as to the wire table.
 */
#include "protocol/model/voice.hpp"

#include "protocol/model/debug_form.hpp"

namespace protocol::model {

// All twelve pairs are passed whatever their values, unlike the wire form, which leaves out an
// absent `connection_id`.
std::string debug_string(const VoiceState& s) {
    return debug::record("VoiceState", {{"guild_id", debug::text(s.guild_id)},
                                        {"user_id", debug::text(s.user_id)},
                                        {"channel_id", debug::text(s.channel_id)},
                                        {"self_mute", debug::text(s.self_mute)},
                                        {"self_deaf", debug::text(s.self_deaf)},
                                        {"server_mute", debug::text(s.server_mute)},
                                        {"server_deaf", debug::text(s.server_deaf)},
                                        {"streaming", debug::text(s.streaming)},
                                        {"watching", debug::text(s.watching)},
                                        {"away", debug::text(s.away)},
                                        {"moved_by", debug::text(s.moved_by)},
                                        {"connection_id", debug::text(s.connection_id)}});
}

}  // namespace protocol::model
