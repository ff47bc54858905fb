/*
 * Performs one blocking HTTP request by driving a libcurl easy handle through a multi handle,
 * whose poll can be woken when the context ends. Do checks the headers and puts them in a curl
 * list, sets the options, then loops until the transfer finishes. During that loop libcurl calls
 * OnHeader and OnBody, which fill the response through a shared Transfer and record why they broke
 * off. Afterwards Do weighs those flags against libcurl's own result code. Its error texts name
 * the URL as RedactURL renders it.
 */
#include "base/http/client.h"

#include <curl/curl.h>

#include <memory>
#include <stop_token>

#include "base/env.h"
#include "base/gofmt.h"
#include "base/utf8.h"

namespace base::http {

namespace {

void GlobalInit() {
  // The function-local static runs the global set-up once, even when several threads make their
  // first request together.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

struct Transfer {
  const ClientRequest& req;
  ClientResponse& resp;
  // Counted apart from resp.body, which stays empty when on_body is set, so max_response limits
  // streamed bodies too.
  std::size_t received = 0;
  bool too_large = false;
  bool stopped = false;  // on_body asked to stop
};

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t len = size * n;
  // received never exceeds max_response, so the subtraction cannot wrap. With a limit of 100 and
  // 80 received, a piece of 20 passes and one of 21 ends the transfer. Returning 0 for a non-empty
  // piece makes libcurl fail with CURLE_WRITE_ERROR; the flag tells Do the cause.
  if (len > t.req.max_response - t.received) {
    t.too_large = true;
    return 0;
  }
  t.received += len;
  if (!t.req.on_body) {
    t.resp.body.append(data, len);
  } else if (!t.req.on_body(std::string_view(data, len))) {
    t.stopped = true;
    return 0;
  }
  return len;
}

// A header line's part without its blanks and, at the back, its line end.
std::string_view TrimLine(std::string_view s) { return TrimRight(TrimLeft(s, " \t"), " \t\r\n"); }

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t.resp.headers.clear();  // a new response: an interim one or a redirect came before
    // "HTTP/1.1 404 Not Found": the reason follows the code's blank.
    std::string_view rest = TrimLine(line);
    const std::size_t code = rest.find(' ');
    rest = code == std::string_view::npos ? std::string_view() : TrimLeft(rest.substr(code + 1), " ");
    const std::size_t reason = rest.find(' ');
    t.resp.reason = reason == std::string_view::npos ? std::string() : std::string(TrimLine(rest.substr(reason + 1)));
    return len;
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // A line that starts with a blank continues the previous header's value; with no header before
    // it, it is dropped.
    if (!t.resp.headers.empty()) {
      auto& value = t.resp.headers.back().second;
      value += ' ';
      value += TrimLine(line);
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t.resp.headers.emplace_back(std::string(TrimLine(line.substr(0, colon))), std::string(TrimLine(line.substr(colon + 1))));
  return len;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 0x7f || c == ':') return false;
  }
  return true;
}

// Loopback addresses never go through a proxy set in the environment (the
// in-process node, local fakes), as with Go's ProxyFromEnvironment.
std::string NoProxyList() {
  // Setting CURLOPT_NOPROXY replaces libcurl's own reading of the variable, so its value has to be
  // appended here.
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    auto v = Getenv(name);
    if (!v || v->empty()) continue;
    // libcurl takes * as a wildcard only when it is the whole list, so it is returned alone.
    if (*v == "*") return *v;
    return list + "," + *v;
  }
  return list;
}

std::unexpected<Error> Canceled(const std::string& where, const Context& ctx) {
  auto why = ctx.Err();
  return std::unexpected(Error::Wrap(where, Error(why ? why->Message() : "context canceled", "canceled")));
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Keeps the easy handle attached to the multi handle for the transfer's life.
class Attached {
 public:
  Attached(CURLM* m, CURL* e) : m_(m), e_(e) { ok_ = curl_multi_add_handle(m, e) == CURLM_OK; }
  ~Attached() {
    if (ok_) curl_multi_remove_handle(m_, e_);
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  bool ok() const { return ok_; }

 private:
  CURLM* m_;
  CURL* e_;
  bool ok_;
};

}  // namespace

Result<ClientResponse> Do(const ClientRequest& req, const Context& ctx) {
  GlobalInit();
  const std::string where = fmt::format("{} {}", req.method, RedactURL(req.url));
  if (ctx.Done()) return Canceled(where, ctx);

  std::unique_ptr<curl_slist, ListDeleter> list;
  auto add_header = [&](const std::string& line) -> bool {
    // On failure the append returns null and the old list keeps its owner. On success the old
    // entries are part of the returned list, so the pointer is released before reset, which would
    // otherwise free them.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  for (const auto& [name, value] : req.headers) {
    if (!ValidHeaderName(name)) return Errorf("{}: invalid header field name {}", where, Quote(name));
    // The explicit length 3 keeps the NUL in the set. A NUL would cut the line short at c_str(),
    // and a line break would begin another header.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Errorf("{}: invalid header field value for {}", where, Quote(name));
    }
    // libcurl reads "Name:" as an order to leave the header out and "Name;" as a header with an
    // empty value.
    if (!add_header(value.empty() ? name + ";" : name + ": " + value)) return Errorf("{}: out of memory", where);
  }
  // curl would otherwise wait for a "100 Continue" before large bodies and
  // label every body as a form.
  if (!FindHeader(req.headers, "Expect") && !add_header("Expect:")) return Errorf("{}: out of memory", where);
  if (!FindHeader(req.headers, "Content-Type") && !add_header("Content-Type:")) {
    return Errorf("{}: out of memory", where);
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return Errorf("{}: cannot start a transfer", where);
  CURL* e = easy.get();

  ClientResponse resp;
  Transfer t{req, resp};
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  const std::string no_proxy = NoProxyList();
  curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
  // Zero leaves libcurl's default connect limit in place rather than lifting it.
  if (req.connect_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  }
  if (req.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));

  bool sends_body = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    // libcurl does not copy POSTFIELDS, so req.body has to stay unchanged until the transfer ends.
    // The explicit size lets the body hold NUL bytes. The option also makes the method POST, hence
    // the override for PUT, PATCH or a GET with a body.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  // The order of these locals matters: wake is destroyed first and waits for a running callback,
  // then the easy handle is detached, and then both handles are cleaned up.
  Attached attached(multi.get(), e);
  if (!attached.ok()) return Errorf("{}: cannot start a transfer", where);
  CURLM* m = multi.get();
  // Wakes the poll below at once when ctx ends.
  std::stop_callback wake(ctx.StopToken(), [m] { curl_multi_wakeup(m); });

  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) return Errorf("{}: {}", where, curl_multi_strerror(mc));
    // Checked before ctx, so a transfer that has just finished counts even if ctx ended meanwhile.
    if (running == 0) break;
    if (ctx.Done()) return Canceled(where, ctx);
    mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) return Errorf("{}: {}", where, curl_multi_strerror(mc));
    if (ctx.Done()) return Canceled(where, ctx);
  }

  CURLcode code = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) code = msg->data.result;
  }
  // Both ways of breaking off in OnBody reach this point as CURLE_WRITE_ERROR. Too large gets its
  // own text; a stop asked for by on_body counts as success.
  if (t.too_large) return Errorf("{}: response body larger than {} bytes", where, req.max_response);
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t.stopped)) {
    return Errorf("{}: {}", where, curl_easy_strerror(code));
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  return resp;
}

// In "user:pw@h:1/p?x=1" the query goes first. The host part then ends at the slash, 11, with the
// colon at 4 and the @ at 7, so the two characters between them become xxxxx. Looking for the @ no
// further than that slash leaves one in the path alone.
std::string RedactURL(std::string_view url) {
  std::string out(url.substr(0, url.find_first_of("?#")));
  auto scheme = out.find("://");
  std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  std::size_t end = out.find('/', start);
  if (end == std::string::npos) end = out.size();
  auto at = out.rfind('@', end);
  if (at == std::string::npos || at < start) return out;
  auto colon = out.find(':', start);
  if (colon < at) out.replace(colon + 1, at - colon - 1, "xxxxx");
  return out;
}

}  // namespace base::http
