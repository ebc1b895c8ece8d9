/*
 * Cuts a name to 15 bytes first, because pthread_setname_np refuses a longer one outright.
 */
#include "thread_name.hpp"

#include <pthread.h>

#include <algorithm>
#include <string>

namespace kestro_desktop {

void name_this_thread(std::string_view name) {
    const std::string shown(name.substr(0, std::min<std::size_t>(name.size(), 15)));
    pthread_setname_np(pthread_self(), shown.c_str());
}

}  // namespace kestro_desktop
