// The stand-alone API listener: the node API served by itself, with the
// connection guard in front of it and, with a certificate, TLS and plain
// HTTP on one port.

#include "engine/ui/tls.h"

#include <unistd.h>

#include <chrono>
#include <limits>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/file.h"
#include "base/gojson.h"
#include "base/json_body.h"
#include "base/net/net.h"
#include "base/utf8.h"
#include "engine/access/access.h"
#include "engine/repo/repo.h"
#include "engine/ui/server.h"

namespace kestrune::ui {

namespace {

std::string HostPort(const std::string& host, int port) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

// The keys of the node state in their order; those after ts are left out
// when empty.
constexpr std::string_view kNodeStateKeys[] = {"pid",  "port", "ts", "public",    "natMethod",
                                               "natError", "udp", "dht", "ui", "rendezvous"};

}  // namespace

std::optional<NodeState> readNodeStateFile(const std::string& folder) {
  auto text = base::ReadFile(folder + "/.lirso/node-state.json");
  if (!text) return std::nullopt;
  auto j = base::DecodeJSON(*text);
  if (!j || !j->is_object()) return std::nullopt;
  // A missing port defaults to null, which fails the integer test below, while a missing or null
  // public is accepted and read as an empty string.
  const auto port = j->value("port", nlohmann::json());
  const auto pub = j->value("public", nlohmann::json(""));
  // The type test comes first because get would throw on a string. The upper bound keeps the later
  // narrowing to int exact. A port of 0, which RecordNodeStateUI writes when it knows none, reads
  // here as no state at all.
  if (!port.is_number_integer() || port.get<std::int64_t>() <= 0 ||
      port.get<std::int64_t>() > std::numeric_limits<int>::max() || !(pub.is_string() || pub.is_null())) {
    return std::nullopt;
  }
  return NodeState{.Port = port.get<int>(), .Public = pub.is_string() ? pub.get<std::string>() : ""};
}

// Merges into the old state in memory, then copies it key by key in the order of kNodeStateKeys. A
// key outside that table is therefore dropped, so a new state key must be added there to survive a
// rewrite.
base::Result<void> RecordNodeStateUI(const std::string& folder, const std::string& ui) {
  const std::string path = folder + "/.lirso/node-state.json";
  nlohmann::json old = nlohmann::json::object();
  if (auto text = base::ReadFile(path)) {
    auto j = base::DecodeJSON(*text);
    if (j && j->is_object()) {
      const auto port = j->value("port", nlohmann::json());
      // An old state counts only with a port above 0. Otherwise nothing of it is kept: port 0 with
      // a udp address comes out as just pid, port, ts and ui.
      if (port.is_number() && port.get<double>() > 0) old = std::move(*j);
    }
  }
  old["ui"] = ui;
  old["pid"] = static_cast<std::int64_t>(::getpid());
  old["ts"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  if (!old.contains("port")) old["port"] = 0;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < std::size(kNodeStateKeys); ++i) {
    const std::string key(kNodeStateKeys[i]);
    auto it = old.find(key);
    if (it == old.end()) continue;
    const bool empty = it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty()) ||
                       (it->is_array() && it->empty());
    // Indexes 0 to 2 are pid, port and ts, which are written whatever they hold. Later keys are
    // skipped when null, "" or []; reordering the table would change which keys are exempt.
    if (i > 2 && empty) continue;
    out[key] = *it;
  }
  auto text = base::GoJSON(out);
  if (!text) return std::unexpected(text.error());
  return base::WriteFileAtomic(path, *text, 0644);
}

bool Loopback(std::string_view host) {
  if (host == "localhost") return true;
  // "[::1]" becomes "::1", and "[]" becomes empty and is refused before the address test. No name
  // is resolved, so "LOCALHOST" and "localhost." both come out false.
  std::string_view trimmed = base::Trim(host, "[]");
  return !trimmed.empty() && access::IsLoopbackIP(trimmed);
}

std::string certNames(std::string_view chainPEM) {
  if (chainPEM.empty()) return "";
  BIO* bio = BIO_new_mem_buf(chainPEM.data(), static_cast<int>(chainPEM.size()));
  // Reads one PEM block, so later certificates in the chain play no part. The BIO only views
  // chainPEM's memory; the parsed certificate stands on its own, which is why the BIO can go at
  // once.
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return "";
  std::vector<std::string> dns, ips;
  // Null when the certificate has no such extension. The loop tests for that and
  // GENERAL_NAMES_free accepts null, so such a certificate gives "[]", unlike the "" of one that
  // does not parse.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      const ASN1_IA5STRING* s = n->d.dNSName;
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
    } else if (n->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = n->d.iPAddress;
      // The certificate holds an address as raw bytes, not text, so it is converted here; an entry
      // that yields no text is left out of the list.
      const std::string text = base::net::IPText(std::string_view(
          reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s))));
      if (!text.empty()) ips.push_back(text);
    }
  }
  GENERAL_NAMES_free(names);
  X509_free(cert);
  dns.insert(dns.end(), ips.begin(), ips.end());
  return fmt::format("[{}]", fmt::join(dns, " "));
}

// Loopback passes with no guard at all. Any other address, the empty one included, needs both a
// guard and a non-empty allow list. The policy is looked at once, before serving; later changes to
// it do not come back through here.
base::Result<void> Server::CheckBind(const std::string& bind) const {
  if (Loopback(bind)) return base::Ok();
  const std::string shown = bind.empty() ? "0.0.0.0" : bind;
  if (!opts_.Access) return base::Errorf("refusing to serve the node API on {} without a connection guard", shown);
  if (opts_.Access->Policy().allow.empty()) {
    return base::Errorf(
        "refusing to serve the node API on {}: its connection guard allows every source, so anyone who can reach "
        "the address could add and delete files and run SQL; name the sources to allow (addresses, CIDR networks, "
        "lan, tailscale or node:<id>) in the allow list of {}",
        shown, opts_.Access->Stats().path);
  }
  return base::Ok();
}

base::Result<void> Server::ListenAndServe(int port, const base::Context& ctx) {
  return ListenAndServeOn("127.0.0.1", port, ctx);
}

base::Result<void> Server::ListenAndServeOn(const std::string& bind, int port, const base::Context& ctx) {
  auto handler = Handler();
  const std::string shown = bind.empty() ? "0.0.0.0" : bind;
  // Runs before the server is built, so a refused address opens no port and logs nothing.
  if (auto ok = CheckBind(bind); !ok) return ok;
  // A negative port becomes 0, which lets the system choose one; cast directly, -1 would ask for
  // port 65535.
  base::http::Server srv(ListenOptions(bind, static_cast<std::uint16_t>(port < 0 ? 0 : port)), handler);
  if (auto started = srv.Start(); !started) return started;
  // Asked of the started server because port 0 was only a request; the log lines and the recorded
  // address need the real number.
  const int got = srv.Port();

  if (!Loopback(bind)) {
    opts_.Log("ui: WARNING — {} is reachable from other machines and the UI has NO", shown);
    opts_.Log("ui:           authentication. Anyone who can reach port {} can add and delete", got);
    opts_.Log("ui:           files, run SQL, and write to any object store this node can reach.");
  }
  if (opts_.TLS) {
    opts_.Log("ui: https://{}:{}/ (certificate for {}; plain http on the same port for local tools)", shown, got,
        certNames(opts_.TLS->Chain));
  } else {
    opts_.Log("ui: http://{}:{}/", shown, got);
  }

  // Python programs reach an IPv6 loopback listener only at its own address.
  const bool local = bind.empty() || bind == "0.0.0.0" || bind == "::" || (Loopback(bind) && !bind.contains(':'));
  const std::string base = "http://" + HostPort(local ? "127.0.0.1" : bind, got);
  const NodeStateUIFunc record = hooks_.NodeStateUI ? hooks_.NodeStateUI : NodeStateUIFunc(RecordNodeStateUI);
  // With neither a library nor a hook there is nowhere to record. A hook without a library is
  // still called, with an empty folder.
  if (opts_.Repo || hooks_.NodeStateUI) {
    // The library's folder, as every reader of the node state is given, not its store folder.
    const std::string folder = opts_.Repo ? std::filesystem::path(opts_.Repo->Root()).parent_path().string() : "";
    // A failed record is only logged: the listener is already up and goes on serving.
    if (auto w = record(folder, base); !w) {
      opts_.Log("ui: recording the API's address in the node state: {}", w.error().Message());
    }
  }

  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate never holds, so it is the context's end that releases this wait and lets the
  // server stop. Until then the call blocks its thread.
  ctx.Wait(cv, lock, [] { return false; });
  lock.unlock();
  srv.Stop();
  return base::Ok();
}

}  // namespace kestrune::ui
