// Names the calling thread for debuggers and `ps`. Linux keeps at most 15 bytes of a thread's
// name, so longer names ("kestro-input-tap") show cut to that length.
#pragma once

#include <string_view>

namespace kestro_desktop {

void name_this_thread(std::string_view name);

}  // namespace kestro_desktop
