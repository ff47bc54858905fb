#include "client/testing/test_node.h"

#include "base/context.h"
#include "client/client.h"
#include "engine/node/node.h"
#include "tests/support/temp_dir.h"

namespace kestrune::client::testing {

namespace {

class FakeBackend final : public TestNode {
 public:
  explicit FakeBackend(fake::NodeOptions opts) : node_(std::move(opts)) {}
  base::Result<void> Start() { return node_.Start(); }
  std::string URL() const override { return node_.URL(); }
  void Stop() override { node_.Stop(); }
  std::vector<nlohmann::json> Documents(std::string_view collection) const override {
    return node_.Documents(collection);
  }
  fake::FakeNode* Fake() override { return &node_; }

 private:
  fake::FakeNode node_;
};

class RealBackend final : public TestNode {
 public:
  base::Result<void> Start() {
    node::Config cfg;
    cfg.Dir = tmp_.Join("node");
    cfg.Library = "corvale";
    cfg.Name = "test";
    cfg.Listen = -1;
    cfg.SyncEvery = std::chrono::seconds(-1);
    auto n = node::Node::Start(std::move(cfg));
    if (!n) return std::unexpected(n.error());
    node_ = std::move(*n);
    url_ = node_->Addr();
    return base::Ok();
  }
  ~RealBackend() override { Stop(); }
  std::string URL() const override { return url_; }
  void Stop() override {
    if (node_) (void)node_->Stop(base::Context());
  }
  std::vector<nlohmann::json> Documents(std::string_view collection) const override {
    auto docs = Client(url_).Collection(std::string(collection)).Find(nullptr);
    return docs ? *docs : std::vector<nlohmann::json>{};
  }

 private:
  zelt::testkit::TempDir tmp_{"client-node"};
  std::unique_ptr<node::Node> node_;
  std::string url_;
};

}  // namespace

std::string BackendName(Backend b) { return b == Backend::kFake ? "fake" : "real"; }

std::unique_ptr<TestNode> StartNode(Backend b, std::string* error, fake::NodeOptions opts) {
  base::Result<void> started;
  std::unique_ptr<TestNode> node;
  if (b == Backend::kFake) {
    auto f = std::make_unique<FakeBackend>(std::move(opts));
    started = f->Start();
    node = std::move(f);
  } else {
    auto r = std::make_unique<RealBackend>();
    started = r->Start();
    node = std::move(r);
  }
  if (!started) {
    if (error) *error = started.error().Text();
    return nullptr;
  }
  return node;
}

}  // namespace kestrune::client::testing
