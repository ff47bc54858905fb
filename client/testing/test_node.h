#pragma once
// For the tests of the node's clients: the node they talk to, either the
// fake (tests/fakes/node) or a real engine node on a library in a temporary
// folder, both on a loopback port.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tests/fakes/node/fake_node.h"

namespace kestrune::client::testing {

enum class Backend { kFake, kReal };

// "fake" or "real", for test names.
std::string BackendName(Backend b);

class TestNode {
 public:
  virtual ~TestNode() = default;
  // "http://127.0.0.1:<port>".
  virtual std::string URL() const = 0;
  // Stops serving; the URL then reaches nobody.
  virtual void Stop() = 0;
  // Every live document of the collection, in no promised order.
  virtual std::vector<nlohmann::json> Documents(std::string_view collection) const = 0;
  // The fake behind it, or null for a real node.
  virtual fake::FakeNode* Fake() { return nullptr; }
};

// A started node of that kind; the fake takes opts. Null, with why in
// *error, when it did not start.
std::unique_ptr<TestNode> StartNode(Backend b, std::string* error, fake::NodeOptions opts = {});

}  // namespace kestrune::client::testing
