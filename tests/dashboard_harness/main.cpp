// dashboard_harness: the dashboard with fake callbacks, a fake answer store
// and a simulated screen, for trying the page in a browser. It prints
//   dashboard http://localhost:<port>
//   control http://127.0.0.1:<port>
// on its standard output and runs until asked to stop (SIGINT or SIGTERM; on
// Windows Ctrl-C or WM_CLOSE). The control
// server pushes state to the pages and reports what they asked for.

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/civil.h"
#include "base/file.h"
#include "base/gofmt.h"
#include "base/http/server.h"
#include "base/stop_request.h"
#include "internal/web/preview.h"
#include "internal/web/save_new.h"
#include "internal/web/server.h"
#include "internal/web/testing/fake_past_tests.h"
#include "tests/support/temp_dir.h"
#include "windows/internal/platform/sim/machine.h"
#include "windows/internal/screen/screen.h"

namespace {

namespace fs = std::filesystem;
using zelt::platform::Bgra;
using zelt::platform::Image;
using zelt::platform::sim::Call;
using zelt::platform::sim::Machine;
using nlohmann::json;

// Session ids double as folder names below the screens folder. The first has past questions, a
// summary and timings besides its frame; the second has only a frame on disk.
constexpr const char* kSessionA = "watch-20240131_142502";
constexpr const char* kSessionB = "watch-20240202_090000";

// The questions and answers that page actions and uploads ask for, kept for /calls.
class Calls {
 public:
  void Add(json call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // Returns a copy made under the lock, so the control server can serialise it while further page
  // actions are being added.
  json All() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;  // guards calls_
  json calls_ = json::array();
};

// Takes the month as 1 to 12 and the full year, while std::tm counts months from 0 and years from
// 1900: 2024, 1 becomes tm_year 124, tm_mon 0. The conversion goes through base::UtcSeconds and
// not mktime, which would apply the machine's own time zone.
base::Time At(int year, int mon, int day, int hour, int min, int sec) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  return std::chrono::system_clock::from_time_t(static_cast<std::time_t>(base::UtcSeconds(tm)));
}

// A one-colour JPEG written to path.
base::Result<void> WriteFrame(const std::string& path, Bgra colour) {
  Image img = Image::Filled(640, 400, colour);
  zelt::screen::Shot shot{img.pix, img.width, img.height, img.stride};
  auto jpeg = shot.JPEG(80, 0);
  if (!jpeg) return std::unexpected(jpeg.error());
  return base::WriteFile(path, *jpeg);
}

// Builds the fake store in three parts, questions, summaries and timings, which refer to each
// other by ScanID. A changed id has to change in all of them.
std::shared_ptr<zelt::web::testing::FakePastTests> PastTests() {
  using zelt::store::Record;
  auto p = std::make_shared<zelt::web::testing::FakePastTests>();
  std::vector<Record> a;
  const char* questions[] = {"Which planet is closest to the Sun?", "What is 7 × 8?", "Name the largest ocean."};
  const char* answers[] = {"B) Mercury", "56", "The Pacific Ocean"};
  // For i = 1 this gives the ID "watch-20240131_142502-q2", Number "2", a time of 14:26:17 and
  // ReadMS 2200. Only the first question has choices and an AnswerMS of 0, so both shapes of
  // record are there to look at.
  for (int i = 0; i < 3; ++i) {
    Record r;
    r.ID = fmt::format("{}-q{}", kSessionA, i + 1);
    r.ScanID = kSessionA;
    r.Number = std::to_string(i + 1);
    r.Question = questions[i];
    if (i == 0) r.Choices = {"A) Venus", "B) Mercury", "C) Mars", "D) Earth"};
    r.Answer = answers[i];
    r.Raw = std::string("Answer: ") + answers[i];
    r.Frame = "frame_0001.jpg";
    r.Sightings = i + 1;
    r.Source = "screen";
    r.At = At(2024, 1, 31, 14, 26, 10 + i * 7);
    r.ReadMS = 2100 + i * 100;
    r.AnswerMS = i == 0 ? 0 : 1800;
    a.push_back(r);
  }
  // Copied, not moved: the summary below still reads its times and preview text from a.
  p->questions[kSessionA] = a;
  Record cap;
  // The ID is "img-" followed by the frame's file name, and that name is the one main gives the
  // capture picture it writes into the temp folder.
  cap.ID = "img-screen_20240202_090100.jpg";
  cap.Question = "What is the capital of Australia?";
  cap.Answer = "Canberra";
  cap.Raw = "Answer: Canberra";
  cap.Frame = "screen_20240202_090100.jpg";
  cap.Source = "capture";
  cap.At = At(2024, 2, 2, 9, 1, 0);
  p->questions[std::string(zelt::store::kCaptures)] = {cap};

  zelt::store::Summary sa;
  sa.ScanID = kSessionA;
  sa.Questions = 3;
  // Taken from the records themselves, so the summary's span follows the questions: 14:26:10 to
  // 14:26:24 with the three above.
  sa.First = a.front().At;
  sa.Last = a.back().At;
  sa.Sources = {"screen"};
  sa.Preview = a.front().Question;
  zelt::store::Summary sc;
  sc.ScanID = std::string(zelt::store::kCaptures);
  sc.Captures = true;
  sc.Questions = 1;
  sc.First = sc.Last = cap.At;
  sc.Sources = {"capture"};
  sc.Preview = cap.Question;
  // The captures of 2 February stand before the session of 31 January, newest first.
  p->summaries = {sc, sa};

  zelt::store::Timing t;
  t.ScanID = kSessionA;
  t.StartedAt = At(2024, 1, 31, 14, 25, 2);
  // The same moment as the first record's At, 68 seconds after StartedAt.
  t.FirstAnswerAt = At(2024, 1, 31, 14, 26, 10);
  t.RecordedMS = 45000;
  t.SelectionMS = 1200;
  t.AnalysisMS = 20000;
  t.TotalMS = 66000;
  t.ReadWorkMS = 30000;
  t.AnswerWorkMS = 12000;
  t.FramesInRecording = 180;
  t.FramesSampled = 40;
  t.FramesKept = 12;
  t.Streamed = true;
  p->timings = {t};
  return p;
}

// Missing keys fall back to empty, false or 0, so each post describes the whole progress and is
// not merged with the one before: {"phase": "done", "frames_total": 12} leaves the other counts at
// 0. Needs a JSON object, since value() throws on other kinds; the control handler checks that
// first.
zelt::web::ScanProgress ScanFrom(const json& j) {
  zelt::web::ScanProgress p;
  p.Phase = j.value("phase", "");
  p.Message = j.value("message", "");
  p.Error = j.value("error", "");
  p.Recording = j.value("recording", false);
  p.FramesTotal = j.value("frames_total", 0);
  p.FramesSelected = j.value("frames_selected", 0);
  p.FramesDone = j.value("frames_done", 0);
  p.Sightings = j.value("sightings", 0);
  p.QuestionsFound = j.value("questions_found", 0);
  p.QuestionsComplete = j.value("questions_complete", 0);
  p.QuestionsPartial = j.value("questions_partial", 0);
  p.AnswersDone = j.value("answers_done", 0);
  return p;
}

base::http::Response Reply(const json& j) {
  return base::http::Response::Json(200, j.dump() + "\n");
}

// Exit code 2 marks a wrong command line; failures while setting up return 1.
int Usage() {
  std::cerr << "usage: dashboard_harness [--port N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // The bound check sends a trailing "--port" without a number to the usage text instead of
    // reading past the arguments.
    if ((a == "--port" || a == "-port") && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      return Usage();
    }
  }

  // Before any thread starts, so that only the stop requests hear the signals.
  base::BlockStopSignals();
  base::StopRequests stop;

  // An optional, because the constructor may throw and has to run inside the try, while the folder
  // must live until main ends.
  std::optional<zelt::testkit::TempDir> work_dir;
  try {
    work_dir.emplace("dashboard-harness");
  } catch (const std::system_error&) {
    std::cerr << "cannot make a work folder\n";
    return 1;
  }
  const fs::path work = work_dir->Path();
  const std::string temp = (work / "tmp").string();
  const std::string uploads = (work / "tmp" / "uploads").string();
  const std::string screens = (work / "screens").string();
  const std::string frame_a = (work / "screens" / kSessionA / "frame_0001.jpg").string();
  const std::string frame_b = (work / "screens" / kSessionB / "frame_0001.jpg").string();
  const std::string capture = (work / "tmp" / "screen_20240202_090100.jpg").string();
  // Parents first: base::MkdirAll splits paths only at '/', and fs::path joins with the system's separator.
  for (const auto& d : {temp, uploads, screens, (work / "screens" / kSessionA).string(), (work / "screens" / kSessionB).string()}) {
    if (auto r = base::MkdirAll(d); !r) {
      std::cerr << r.error().Text() << "\n";
      return 1;
    }
  }
  for (auto [path, colour] : {std::pair{frame_a, Bgra{200, 90, 30, 255}}, std::pair{frame_b, Bgra{40, 160, 60, 255}},
                              std::pair{capture, Bgra{30, 30, 200, 255}}}) {
    if (auto r = WriteFrame(path, colour); !r) {
      std::cerr << r.error().Text() << "\n";
      return 1;
    }
  }

  auto machine = std::make_shared<Machine>(zelt::platform::SystemClock());
  machine->AddDisplay({"\\\\.\\DISPLAY1", {{0, 0}, {1280, 720}}, true});
  Image canvas = Image::Filled(1280, 720, Bgra{240, 240, 240, 255});
  for (int y = 100; y < 200; ++y) {
    for (int x = 100; x < 700; ++x) {
      // Byte offset of a pixel: stride is the length of a row in bytes, and a pixel takes 4. With
      // rows of 5120 bytes, x = 100, y = 100 lands at 512400. The fourth byte is left at the 255
      // of the fill.
      std::size_t at = static_cast<std::size_t>(y) * canvas.stride + static_cast<std::size_t>(x) * 4;
      canvas.pix[at] = 180;
      canvas.pix[at + 1] = 60;
      canvas.pix[at + 2] = 20;
    }
  }
  (void)machine->PaintDisplay(0, canvas);
  // The grabber reads the simulated machine, so the preview never shows the real desktop. The
  // machine stays shared because the control server's /preview paths switch its failures on and
  // off.
  auto grabber = zelt::screen::Open(Machine::Bundle(machine), zelt::screen::Target{});
  if (!grabber) {
    std::cerr << grabber.error().Text() << "\n";
    return 1;
  }
  auto feed = std::make_shared<zelt::web::ScreenPreview>(zelt::screen::CaptureJPEG(std::move(*grabber)));

  // Declared before both servers, whose callbacks hold a reference to it: locals are destroyed in
  // reverse order, so it outlives them.
  Calls calls;
  zelt::web::Server server(port, uploads, temp, screens);
  // Makes a callback that only notes its action. The inner lambda copies the action pointer, as
  // the parameter is gone once record returns; the pointers are to string literals and stay valid.
  auto record = [&calls](const char* action) { return [&calls, action] { calls.Add({{"action", action}}); }; };
  server.SetOnStart(record("start"));
  server.SetOnStop(record("stop"));
  // Stands in for a real scan: the state set here stays until a scan stop or a post to /scan
  // replaces it.
  server.SetOnScanStart([&] {
    calls.Add({{"action", "scan_start"}});
    zelt::web::ScanProgress p;
    p.Phase = "recording";
    p.Message = "Watching the screen…";
    p.Recording = true;
    server.SetScanProgress(p);
  });
  server.SetOnScanStop([&] {
    calls.Add({{"action", "scan_stop"}});
    zelt::web::ScanProgress p;
    p.Phase = "done";
    p.Message = "Finished";
    p.FramesTotal = 12;
    p.FramesSelected = 4;
    p.FramesDone = 4;
    p.Sightings = 6;
    p.QuestionsFound = 3;
    p.QuestionsComplete = 3;
    p.AnswersDone = 3;
    server.SetScanProgress(p);
  });
  server.SetOnCapture([&] {
    calls.Add({{"action", "capture"}});
    server.AddResult({std::chrono::system_clock::now(), "What is the capital of Australia?", "Canberra", capture, "",
                      "Answer: Canberra"});
  });
  // The answer is the same whatever was uploaded; the path is kept so that /calls tells which file
  // arrived.
  server.SetOnUpload([&](const std::string& path) {
    calls.Add({{"action", "upload"}, {"path", path}});
    server.AddResult({std::chrono::system_clock::now(), "What is 2 + 2?", "4", path, "", "Answer: 4"});
  });
  server.SetOnKeepRecording([&](bool on) { calls.Add({{"action", "keep_recording"}, {"value", on}}); });
  server.SetOnBrowser([&](const std::string& op,
                          const std::map<std::string, std::string>& args) -> base::Result<std::string> {
    // Noted before the operation is looked at, so /calls also lists the unknown ones that end in
    // an error.
    calls.Add({{"action", "browser"}, {"op", op}, {"args", args}});
    // An argument the page left out reads as empty text, so "find" without one still replies, with
    // nothing between the quotes.
    auto arg = [&](const char* k) {
      auto it = args.find(k);
      return it == args.end() ? std::string() : it->second;
    };
    if (op == "find") return "Found “" + arg("text") + "”";
    if (op == "select") return "Selected “" + arg("answer") + "”";
    if (op == "goto") return "Went to question " + arg("n");
    if (op == "next" || op == "prev" || op == "flag") return "Done: " + op;
    if (op == "walk") {
      server.SetWalk({true, "Walking the test…"});
      return std::string("Walking the test");
    }
    if (op == "stop_walk") {
      server.SetWalk({false, "Walk stopped"});
      return std::string("Walk stopped");
    }
    return base::Errorf("unknown browser action {}", base::Quote(op));
  });
  // The callbacks, past tests and preview are all set before Start, so the first request already
  // finds them.
  server.SetPastTests(PastTests());
  server.SetPreview(feed);
  if (auto r = server.Start(); !r) {
    std::cerr << "❌ Dashboard failed: " << r.error().Text() << "\n";
    return 1;
  }

  base::http::Options copts;
  base::http::Server control(copts, [&](base::http::Exchange& ex) {
    const auto& req = ex.Req();
    // An empty body counts as {}, which lets a plain GET through. Parsing is told not to throw and
    // yields a discarded value instead; valid JSON that is no object, such as [1], is refused too,
    // because the value() calls below need one.
    json body = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return ex.Reply(base::http::Response::Text(400, "bad JSON\n"));
    const std::string& p = req.path;
    if (p == "/info") {
      return ex.Reply(Reply({{"dashboard", server.URL()},
                             {"work", work.string()},
                             {"frames", {frame_a, frame_b}},
                             {"capture", capture},
                             {"uploads", uploads}}));
    }
    if (p == "/calls") return ex.Reply(Reply({{"calls", calls.All()}}));
    // /info and /calls are answered above and so take any method. From here on the method is
    // checked before the path: a GET of an unknown path gets 405, not 404.
    if (req.method != "POST") return ex.Reply(base::http::Response::Text(405, "POST required\n"));
    if (p == "/result") {
      server.AddResult({std::chrono::system_clock::now(), body.value("question", ""), body.value("answer", ""),
                        body.value("image_path", ""), "", body.value("raw_text", "")});
    } else if (p == "/scan") {
      server.SetScanProgress(ScanFrom(body));
    } else if (p == "/walk") {
      server.SetWalk({body.value("running", false), body.value("message", "")});
    } else if (p == "/keep_recording") {
      server.SetKeepRecording(body.value("value", false));
    } else if (p == "/running") {
      server.SetRunning(body.value("value", false));
    } else if (p == "/preview/fail") {
      // The simulated desktop copy fails from now on, with the posted message or the default one,
      // until /preview/ok clears it.
      machine->Fail(Call::kCopyDesktop, base::Error(body.value("message", "the desktop is locked")));
    } else if (p == "/preview/ok") {
      machine->ClearFailure(Call::kCopyDesktop);
    } else {
      // Returns at once, so that the closing "ok" reply is not sent for the same request as well.
      return ex.Reply(base::http::Response::Text(404, "404 page not found\n"));
    }
    ex.Reply(Reply({{"ok", true}}));
  });
  if (auto r = control.Start(); !r) {
    std::cerr << "control server: " << r.error().Text() << "\n";
    return 1;
  }

  // Printed only once both servers have started, so whoever reads the addresses can connect. The
  // flush matters when the output is a pipe, where the lines would otherwise sit in the buffer
  // while main waits.
  std::cout << "dashboard " << server.URL() << "\n"
            << "control http://" << control.Addr() << "\n"
            << std::flush;

  stop.Wait();
  // The control server stops first, since its handler calls into the dashboard server.
  control.Stop();
  server.Stop();
  return 0;
}
