/*
 * Builds the debug text of messages and attachments from explicit pairs of name and value, so a
 * field added to either struct shows up only once it is listed here too. The names are the
 * structs' own, not the camelCase keys of the wire.
 */
#include "protocol/model/message.hpp"

#include "protocol/model/debug_form.hpp"

namespace protocol::model {

std::string debug_string(const Attachment& a) {
    return debug::record("Attachment", {{"id", debug::text(a.id)},
                                        {"filename", debug::text(a.filename)},
                                        {"content_type", debug::text(a.content_type)},
                                        {"size_bytes", debug::text(a.size_bytes)},
                                        {"width", debug::text(a.width)},
                                        {"height", debug::text(a.height)},
                                        {"url", debug::text(a.url)}});
}

// `full_length` is not among the pairs, so two messages that differ only in it compare unequal yet
// give the same text.
std::string debug_string(const Message& m) {
    return debug::record("Message", {{"id", debug::text(m.id)},
                                     {"channel_id", debug::text(m.channel_id)},
                                     {"author_id", debug::text(m.author_id)},
                                     {"content", debug::text(m.content)},
                                     {"nonce", debug::text(m.nonce)},
                                     {"edited_at", debug::text(m.edited_at)},
                                     {"attachments", debug::text(m.attachments)},
                                     {"mentions", debug::text(m.mentions)}});
}

}  // namespace protocol::model
