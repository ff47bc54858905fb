#pragma once
// One request on its way through the node API's dispatch: the exchange (which
// remembers what has been sent, so that a route that fails part way still
// gets its error out), the decoded path, the query parsed once and the two
// method flags every family tests.

#include <map>
#include <string>
#include <string_view>

#include "base/http/server.h"
#include "base/json_body.h"
#include "base/log.h"

namespace kestrune::ui {

class Server;

struct Call {
  explicit Call(base::http::Exchange& inner);

  // An exchange that forwards to the server's and notes how far the reply got.
  class Tracked final : public base::http::Exchange, base::http::StreamWriter {
   public:
    explicit Tracked(base::http::Exchange& inner) : inner_(inner) {}
    const base::http::Request& Req() const override { return inner_.Req(); }
    void Reply(base::http::Response r) override;
    base::http::StreamWriter& Stream() override;
    bool IsUpgrade() const override { return inner_.IsUpgrade(); }
    base::Result<base::http::WebSocket*> AcceptWebSocket() override;
    base::Result<std::size_t> ReadBody(std::span<char> into) override { return inner_.ReadBody(into); }

    base::Result<void> WriteHead(int status, const base::http::Headers& headers) override;
    base::Result<void> Write(std::string_view data) override;
    const base::Context& Ctx() const override { return stream_->Ctx(); }

    // A whole reply went out, or the socket was taken.
    bool Replied() const { return replied_; }
    // A streamed reply has begun (its head is out).
    bool Streamed() const { return streamed_; }

   private:
    base::http::Exchange& inner_;
    base::http::StreamWriter* stream_ = nullptr;
    bool replied_ = false;
    bool streamed_ = false;
  };

  // The query value under name (its first), "" when absent.
  const std::string& param(const std::string& name) const;
  // Answers a failure that escaped a route: 500 {"error": what}, or only the
  // JSON when a streamed reply had begun.
  void Fail(std::string_view what, const base::Logf& log);

  Tracked ex;
  const base::http::Request& req;
  const std::string& path;
  const bool get;
  const bool post;
  std::map<std::string, std::string> params;
  std::string caught;                           // the route's "{hash}" or "{name}" part
  std::size_t bodyLimit = base::kJSONBodyLimit;  // the route's body limit
};

// 501 {"error": "<METHOD> <path> is not built yet"}: a route the table knows
// whose work this build does not have.
void notBuilt(Call& c);
// 404 {"error": message}.
void notFound(Call& c, std::string_view message);

}  // namespace kestrune::ui
