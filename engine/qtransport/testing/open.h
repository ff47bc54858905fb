// A started endpoint on a system-chosen loopback port, for the tests.
#pragma once

#include <memory>
#include <stdexcept>

#include "engine/qtransport/endpoint.h"
#include "engine/qtransport/endpoint_internal.h"

namespace kestrune::qtransport::testing {

inline std::shared_ptr<Endpoint> Open(detail::Settings s = {}) {
  auto e = detail::ListenWith(0, std::move(s));
  if (!e) throw std::runtime_error(e.error().Text());
  return *e;
}

}  // namespace kestrune::qtransport::testing
