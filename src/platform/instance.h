// One running instance per login session and display, and the show signal by which a later
// start asks the running instance to show its window.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace kv::platform {

struct InstanceClaim {
    enum class Kind {
        First,        // this process holds the lock for the rest of its life
        Running,      // another instance holds it
        Unprotected,  // no lock could be made: this process runs on its own
    };
    Kind kind = Kind::Unprotected;
    std::string reason;  // Unprotected: why, as one short text
};

// Takes the lock without waiting. The lock is never released by the program; it goes when
// the process ends, so a crash never blocks a later start.
InstanceClaim claimSingleInstance();

// First instance: listens for show requests beside the lock, for the process's life, on a
// thread of its own. onShow gets the requesting start's startup id ("" when it had none) for
// every request from a process of the same user. Needs a First claim; a failure leaves this
// instance without a listener (later starts then activate its window directly).
Status startShowListener(std::function<void(std::string startupId)> onShow);

// Later start: sends a show request to the running instance; true when it was acknowledged.
bool pulseShowEvent(std::string_view startupId);

// The show request on the wire, one line: "show" or "show <startup id>". Startup ids are
// printable ASCII without blanks (at most 256 bytes); another id is left out.
std::string showRequestLine(std::string_view startupId);
// The startup id of a request line (without its line feed), or nothing for a line that is no
// show request.
std::optional<std::string> parseShowRequest(std::string_view line);

// The file name part for a display: ":1.0" and ":1" name the same one, characters outside
// [A-Za-z0-9._:-] become '_' (so no name leaves the folder).
std::string displayKey(std::string_view display);

}  // namespace kv::platform
