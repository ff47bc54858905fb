#pragma once
// The dashboard: the tray program's local web interface. One Server serves
// the embedded page and its practice pages, keeps the results answered in
// this run, pushes live state to every open page over a WebSocket, carries
// the page's commands to callbacks, takes uploaded screenshots, serves stored
// frames, lists past tests and streams the live view. It only carries
// commands: what a command does is its callback's business.
//
// It listens on 127.0.0.1 only and answers only requests that name it by a
// loopback name and its port; WebSocket upgrades and POSTs must come from its
// own origin. Each page is written to by a sender of its own, under a write
// deadline, so a page that stops reading holds up nobody else.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/timefmt.h"
#include "internal/store/store.h"

namespace zelt::web {

// One answered question as the page shows it.
struct Result {
  base::Time Timestamp{};
  std::string Question;
  std::string Answer;
  std::string ImagePath;  // the frame or upload on disk
  std::string ImageURL;   // filled in by AddResult
  std::string RawText;    // the model's whole reply
};

// The state of the current watch session as the page shows it.
struct ScanProgress {
  std::string Phase;
  std::string Message;
  std::string Error;
  bool Recording = false;  // capture is still running
  int FramesTotal = 0;
  int FramesSelected = 0;
  int FramesDone = 0;
  int Sightings = 0;
  int QuestionsFound = 0;
  int QuestionsComplete = 0;
  int QuestionsPartial = 0;
  int AnswersDone = 0;
};

// Whether a browser walk runs, and what it last said.
struct WalkState {
  bool Running = false;
  std::string Message;
};

// The live view's state: "off", "live" or "error" with the error's text.
struct PreviewState {
  std::string State;
  std::string Message;
  bool operator==(const PreviewState&) const = default;
};

// What the dashboard reads of stored tests; the answer store meets it
// (FromStore).
class PastTests {
 public:
  virtual ~PastTests() = default;
  // The records of one test, the id of the single captures included.
  virtual base::Result<std::vector<store::Record>> Questions(std::string_view scan_id) const = 0;
  // One summary per stored test.
  virtual base::Result<std::vector<store::Summary>> Summaries() const = 0;
  // Timings newest first, at most limit when it is above zero.
  virtual base::Result<std::vector<store::Timing>> Timings(int limit) const = 0;
};

// The answer store as the dashboard's past tests.
std::shared_ptr<PastTests> FromStore(store::Store s);

// JPEG frames of a live view, handed to one watcher; holds at most one.
using Frames = base::Queue<std::string>;

// One watcher's share of a live view.
struct Subscription {
  std::shared_ptr<Frames> frames;  // closed once cancel has run
  std::function<void()> cancel;    // ends it; calls after the first do nothing
};

// The live-view source behind "/api/preview".
class PreviewFeed {
 public:
  using StateFunc = std::function<void(const std::string& state, const std::string& message)>;
  virtual ~PreviewFeed() = default;
  // The one function told of every change of state; an empty one tells none.
  // Returns once no earlier function is still being called.
  virtual void OnState(StateFunc f) = 0;
  virtual PreviewState State() = 0;
  virtual Subscription Subscribe() = 0;
};

class Server {
 public:
  using Callback = std::function<void()>;
  using BrowserFunc =
      std::function<base::Result<std::string>(const std::string& op, const std::map<std::string, std::string>& args)>;

  // A server for port (0 lets the system pick) that saves uploads in
  // upload_dir and serves images from the upload folder, temp_dir and the
  // frame folder scan_dir (any of them may be empty). Reads the frame
  // folder's listing and nothing else.
  Server(int port, std::string upload_dir, std::string temp_dir, std::string scan_dir);
  // Stops serving and waits for the tasks it started.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Wiring, all before Start.
  void SetOnCapture(Callback f);
  void SetOnUpload(std::function<void(const std::string& path)> f);
  void SetOnStart(Callback f);
  void SetOnStop(Callback f);
  void SetOnScanStart(Callback f);
  void SetOnScanStop(Callback f);
  void SetOnKeepRecording(std::function<void(bool)> f);
  void SetOnBrowser(BrowserFunc f);
  void SetPastTests(std::shared_ptr<PastTests> p);
  // Keeps the live view and has it tell every page of its state changes.
  void SetPreview(std::shared_ptr<PreviewFeed> feed);
  // Where the server's lines go; the application's logger unless set.
  void SetLogger(base::Logger& log);

  // Pushes, from any thread at any time.
  //
  // Fills in the result's image address from its image path, keeps it in the
  // history and sends it to every page.
  void AddResult(Result r);
  void SetScanProgress(ScanProgress p);
  void SetWalk(WalkState w);
  void SetKeepRecording(bool on);
  void SetRunning(bool running);

  // Binds 127.0.0.1 at the port and serves in background threads; logs the
  // page's address. Fails when the port cannot be had.
  base::Result<void> Start();
  // The bound port, after Start.
  std::uint16_t Port() const;
  // "http://localhost:<port>", after Start.
  std::string URL() const;
  // Ends every connection and stops serving; Start is not called again.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelt::web
