#include "windows/cmd/zelt/folders.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "tests/support/temp_dir.h"
#include "windows/internal/platform/sim/machine.h"

namespace zelt {
namespace {

namespace fs = std::filesystem;

class FoldersTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& json) {
    std::string path = dir_ + "/" + name;
    EXPECT_TRUE(base::WriteFile(path, json));
    return path;
  }

  testkit::TempDir tmp_{"zelt-folders"};
  const std::string dir_ = tmp_.Path();
  const std::string data_ = dir_ + "/cache/zelt";
};

TEST_F(FoldersTest, DataFolderIsUnderTheCacheFolderElseTheTemporaryFolder) {
  platform::sim::Machine m(platform::SystemClock());
  m.SetTempDir("/var/tmp/t");
  m.SetCacheDir("/home/ann/.cache");
  EXPECT_EQ(AppDataDir(m), "/home/ann/.cache/zelt");
  m.SetCacheDir("");
  EXPECT_EQ(AppDataDir(m), "/var/tmp/t/zelt");
  m.SetCacheDir(std::nullopt);
  EXPECT_EQ(AppDataDir(m), "/var/tmp/t/zelt");
  m.SetCacheDir("/home/ann/.cache");
  m.Fail(platform::sim::Call::kCacheDir, base::Error("no profile"));
  EXPECT_EQ(AppDataDir(m), "/var/tmp/t/zelt");
}

TEST_F(FoldersTest, PlacesTheSettingsFoldersUnderTheDataFolder) {
  const std::string builtin_scan = config::Default().App.ScanDir;
  struct Case {
    std::string name;
    std::string file;  // "-": no -config; "": -config names a missing file
    std::string want_temp, want_log, want_scan;
  };
  const std::vector<Case> cases = {
      {"no settings file", "-", data_ + "/tmp", data_ + "/logs", data_ + "/screens"},
      {"a missing file", "", data_ + "/tmp", data_ + "/logs", builtin_scan},
      {"a file with scan_dir", R"({"app": {"scan_dir": "/srv/scans"}})", data_ + "/tmp", data_ + "/logs",
       "/srv/scans"},
      {"a file with an empty scan_dir", R"({"app": {"scan_dir": ""}})", data_ + "/tmp", data_ + "/logs",
       data_ + "/screens"},
      {"a file without scan_dir", R"({"ai": {"backend": "api"}})", data_ + "/tmp", data_ + "/logs", builtin_scan},
      {"own temp and log folders", R"({"app": {"temp_dir": "/tmp/mine"}, "output": {"log_dir": "/var/log/z"}})",
       "/tmp/mine", "/var/log/z", builtin_scan},
      {"a log folder under /home", R"({"output": {"log_dir": "/home/bob/zelt-logs"}})", data_ + "/tmp",
       data_ + "/logs", builtin_scan},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path;
    if (c.file != "-") path = c.file.empty() ? dir_ + "/missing.json" : Write("settings.json", c.file);
    auto cfg = LoadConfig(path, data_);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_EQ(cfg->App.TempDir, c.want_temp);
    EXPECT_EQ(cfg->Output.LogDir, c.want_log);
    EXPECT_EQ(cfg->App.ScanDir, c.want_scan);
    EXPECT_EQ(FrameDir("", *cfg), c.want_scan + "/screens");
    EXPECT_EQ(FrameDir("/data/frames/", *cfg), "/data/frames/");
  }
  // The folders are only named here; their users create them.
  EXPECT_FALSE(fs::exists(data_));
}

TEST_F(FoldersTest, ForcesTheWebModeAndVision) {
  auto cfg = LoadConfig(Write("s.json", R"({"app": {"mode": "cli"}, "ai": {"use_vision": false, "max_tokens": 7}})"),
                        data_);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->App.Mode, "web");
  EXPECT_TRUE(cfg->AI.UseVision);
  EXPECT_EQ(cfg->AI.MaxTokens, 7);
}

TEST_F(FoldersTest, AnUnreadableFileFails) {
  auto bad = LoadConfig(Write("bad.json", R"({"ai": {"max_tokens": "many"}})"), data_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("loading config: ")) << bad.error().Text();

  auto folder = LoadConfig(dir_, data_);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().Text().starts_with("loading config: ")) << folder.error().Text();
}

TEST_F(FoldersTest, PrepareBuildsTargetSettingsAndFrameFolder) {
  platform::sim::Machine m(platform::SystemClock());
  m.SetCacheDir(dir_ + "/cache");

  CommandLine plain("zelt");
  auto s = Prepare(plain.options(), m);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->target.Monitor, 0);
  EXPECT_TRUE(s->target.Window.empty());
  EXPECT_TRUE(s->target.Region.Empty());
  EXPECT_EQ(s->data_dir, data_);
  EXPECT_EQ(s->frame_dir, data_ + "/screens/screens");
  EXPECT_EQ(s->config.Store.URL, "");

  // -store-url replaces the file's store address; an empty one leaves it.
  const std::string file = Write("s.json", R"({"store": {"url": "http://127.0.0.1:7000"}})");
  CommandLine with_url("zelt");
  ASSERT_TRUE(with_url.Parse(std::vector<std::string>{"-config", file, "-store-url", "http://127.0.0.1:9"}));
  s = Prepare(with_url.options(), m);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->config.Store.URL, "http://127.0.0.1:9");
  CommandLine empty_url("zelt");
  ASSERT_TRUE(empty_url.Parse(std::vector<std::string>{"-config", file, "-store-url="}));
  s = Prepare(empty_url.options(), m);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->config.Store.URL, "http://127.0.0.1:7000");

  CommandLine frames("zelt");
  ASSERT_TRUE(frames.Parse(std::vector<std::string>{"-frame-dir", "rel/frames", "-region", "1,2,3,4"}));
  s = Prepare(frames.options(), m);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->frame_dir, "rel/frames");
  EXPECT_EQ(s->target.Region, (platform::Rect{{1, 2}, {4, 6}}));

  CommandLine bad("zelt");
  ASSERT_TRUE(bad.Parse(std::vector<std::string>{"-region", "1,2", "-config", dir_ + "/bad"}));
  s = Prepare(bad.options(), m);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), R"(-region wants x,y,width,height, not "1,2")");
}

}  // namespace
}  // namespace zelt
