// The concurrency primitives of the core and of what it hands its host (event waits, stop
// flags): the platform's, under the core's names.
#pragma once

#include "platform/sync.hpp"

namespace client_core {

using platform::Clock;
using platform::deadline_after;
using platform::saturating_add;

using platform::WakeSignal;
using platform::WatchFlag;

using platform::make_queue;
using platform::QueueBound;
using platform::QueueLoad;
using platform::Receiver;
using platform::Sender;

using platform::Completer;
using platform::Completion;
using platform::CompletionError;
using platform::make_completion;

}  // namespace client_core
