// Ingest request bodies posted to the node: a body that decodes decodes the
// same from its first JSON value alone and from the request written back
// with its keys in any case, so what follows the value and the keys'
// spelling change nothing.
#include <cctype>

#include <nlohmann/json.hpp>

#include "engine/kafkasink/kafkasink.h"
#include "fuzz/fuzz.h"

using namespace kestrune;
using zelt::fuzz::Expect;
using json = nlohmann::json;

namespace {

bool Same(const kafkasink::IngestRequest& a, const kafkasink::IngestRequest& b) {
  if (a.Group != b.Group || a.Topic != b.Topic || a.Target != b.Target || a.Mode != b.Mode ||
      a.IDField != b.IDField || a.Schema.size() != b.Schema.size() || a.Records.size() != b.Records.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.Schema.size(); ++i) {
    if (a.Schema[i].Name != b.Schema[i].Name || a.Schema[i].Type != b.Schema[i].Type) return false;
  }
  for (std::size_t i = 0; i < a.Records.size(); ++i) {
    const auto &x = a.Records[i], &y = b.Records[i];
    if (x.Partition != y.Partition || x.Offset != y.Offset || x.Timestamp != y.Timestamp || x.Doc != y.Doc) {
      return false;
    }
  }
  return true;
}

// The key with every other letter's case turned.
std::string Mixed(std::string key) {
  for (std::size_t i = 0; i < key.size(); i += 2) {
    const auto c = static_cast<unsigned char>(key[i]);
    key[i] = static_cast<char>(std::isupper(c) ? std::tolower(c) : std::toupper(c));
  }
  return key;
}

json Written(const kafkasink::IngestRequest& r) {
  json schema = json::array(), records = json::array();
  for (const auto& c : r.Schema) schema.push_back({{Mixed("name"), c.Name}, {Mixed("type"), c.Type}});
  for (const auto& rec : r.Records) {
    json one = {{Mixed("partition"), rec.Partition}, {Mixed("offset"), rec.Offset}, {Mixed("timestamp"), rec.Timestamp}};
    if (rec.Doc) one[Mixed("doc")] = *rec.Doc;
    records.push_back(std::move(one));
  }
  return {{Mixed("group"), r.Group},   {Mixed("topic"), r.Topic},     {Mixed("target"), r.Target},
          {Mixed("mode"), r.Mode},     {Mixed("idField"), r.IDField}, {Mixed("schema"), std::move(schema)},
          {Mixed("records"), std::move(records)}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = zelt::fuzz::Bytes(data, size);
  auto req = kafkasink::DecodeIngestRequest(body);
  if (!req) return 0;
  for (const auto& rec : req->Records) Expect(!rec.Doc || rec.Doc->is_object(), "a record's document is an object");
  auto again = kafkasink::DecodeIngestRequest(Written(*req).dump());
  Expect(again.has_value() && Same(*req, *again), "a request written back decodes the same");
  return 0;
}
