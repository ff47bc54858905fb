#pragma once
// What the join task makes of the server's rendezvous for one link.

#include <memory>

namespace kestrune::invite {
class Rendezvous;
struct Invite;
}  // namespace kestrune::invite

namespace kestrune::ui {

// meet itself, unless it is several meeting points and the link names DHT
// contacts: then a copy whose DHT meeting points ask those contacts.
std::shared_ptr<invite::Rendezvous> meetFor(const std::shared_ptr<invite::Rendezvous>& meet,
                                            const invite::Invite& inv);

}  // namespace kestrune::ui
