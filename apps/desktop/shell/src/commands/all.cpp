/*
 * Joins the command groups of the separate namespaces into one table, so a caller sees a single
 * list.
 */
#include <vector>

#include "commands/admin.hpp"
#include "commands/audio.hpp"
#include "commands/downloads.hpp"
#include "commands/guilds.hpp"
#include "commands/members.hpp"
#include "commands/messages.hpp"
#include "commands/people.hpp"
#include "commands/router.hpp"
#include "commands/session.hpp"
#include "commands/share.hpp"
#include "commands/shell.hpp"
#include "commands/transfers.hpp"
#include "commands/voice.hpp"
#include "commands/watch.hpp"

namespace kestro_desktop::commands {

std::span<const Command> all_commands() {
    // Built on the first call; the language makes that initialisation happen once even with
    // several threads. The vector is not changed afterwards, so returned spans stay valid. Groups
    // keep the order given here, and duplicate names are not filtered out.
    static const std::vector<Command> table = [] {
        std::vector<Command> t;
        for (auto groups :
             {shell::commands(), shell::update_commands(), session::commands(),
              messages::commands(), transfers::commands(), downloads::commands(),
              guilds::commands(), members::commands(), admin::commands(), people::commands(),
              voice::commands(), audio::commands(), share::commands(), watch::commands()})
            t.insert(t.end(), groups.begin(), groups.end());
        return t;
    }();
    return table;
}

}  // namespace kestro_desktop::commands
