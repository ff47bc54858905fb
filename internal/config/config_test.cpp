/*
 * Checks the built-in settings, the loading of a settings file over them, and the order in which
 * the API key is looked up. The loading tests write JSON into a temporary folder, call Load and
 * compare the whole Config with a changed copy of Default(), or check the error text. The key
 * tests move the process into a prepared work folder, because loadSecret asks for the current one,
 * and put key files there and in a separate home folder.
 */
#include "internal/config/config.h"

#include <filesystem>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/os_file.h"
#include "base/user_dirs.h"
#include "internal/config/secret_internal.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace zelt::config {
namespace {

namespace fs = std::filesystem;

using zelt::testkit::ScopedEnv;
using zelt::testkit::TempDir;

// Writes contents to the file name in dir; gives its path.
std::string Write(const TempDir& dir, const std::string& name, const std::string& contents) {
  const std::string p = dir.Join(name);
  EXPECT_TRUE(base::WriteFile(p, contents));
  return p;
}

TEST(ConfigDefault, BuiltInValues) {
  ScopedEnv cache("XDG_CACHE_HOME", "/c");
  Config c = Default();
  EXPECT_EQ(c.Camera.Width, 4624);
  EXPECT_EQ(c.Camera.Timeout, 5000);
  EXPECT_TRUE(c.Camera.Autofocus);
  EXPECT_EQ(c.OCR.Language, "eng");
  EXPECT_EQ(c.AI.ExtractModel, "claude-sonnet-5");
  EXPECT_EQ(c.AI.MaxTokens, 1024);
  EXPECT_EQ(c.AI.MaxConcurrent, 4);
  EXPECT_EQ(c.AI.Backend, "");
  EXPECT_EQ(c.Store.Collection, "corvale.answers");
  EXPECT_EQ(c.Store.TimeoutSec, 10);
  EXPECT_TRUE(c.Output.LogDir.starts_with("/home/"));
  EXPECT_TRUE(c.Output.LogDir.ends_with("logs"));
  EXPECT_TRUE(c.Output.Console);
  EXPECT_EQ(c.Scan.Quality, 93);
  EXPECT_EQ(c.Scan.SharpnessFloor, 0.35);
  EXPECT_EQ(c.Scan.MaxRecordingSeconds, 600);
  EXPECT_EQ(c.App.CaptureInterval, 5);
  EXPECT_EQ(c.App.TempDir, "/tmp/corvale");
  EXPECT_EQ(c.App.Mode, "web");
  // The cache folder is the variable's on Linux and the known folder on Windows.
  EXPECT_EQ(c.App.ScanDir, base::Utf8Path(base::FsPath(base::UserCacheDir().value()) / "corvale" / "scans"));
  EXPECT_TRUE(c.App.KeepRecordings);
}

#ifndef _WIN32
// An empty XDG_CACHE_HOME counts as unset and falls back to .cache under HOME. A relative one does
// not: it leaves no cache folder at all, so the scans go under /var/tmp even though HOME is set.
// The trailing slash in the first row must not show up as a double one.
TEST(ConfigDefault, ScanFolderFollowsTheCacheFolder) {
  const struct {
    std::optional<std::string> xdg, home;
    std::string want;
  } cases[] = {
      {"/xdg/cache/", "/h", "/xdg/cache/corvale/scans"},
      {std::nullopt, "/h", "/h/.cache/corvale/scans"},
      {"", "/h", "/h/.cache/corvale/scans"},
      {"relative/cache", "/h", "/var/tmp/corvale/scans"},
      {std::nullopt, std::nullopt, "/var/tmp/corvale/scans"},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_CACHE_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(Default().App.ScanDir, c.want);
  }
}
#endif

TEST(ConfigLoad, MissingFileGivesDefaults) {
  TempDir dir;
  auto c = Load(dir.Path() + "/no-such.json");
  ASSERT_TRUE(c) << c.error().Text();
  // Compares every field of every section, as the sections' own == are defaulted too.
  EXPECT_EQ(*c, Default());
}

TEST(ConfigLoad, PartialFileKeepsEveryOtherDefault) {
  TempDir dir;
  auto c = Load(Write(dir, "settings.json", R"({"ai": {"backend": "api"}})"));
  ASSERT_TRUE(c) << c.error().Text();
  Config want = Default();
  want.AI.Backend = "api";
  EXPECT_EQ(*c, want);
  // The comparison above would still hold if Default() itself lost these values, so they are
  // pinned here.
  EXPECT_EQ(c->AI.MaxTokens, 1024);
  EXPECT_EQ(c->Store.Collection, "corvale.answers");
}

// Key matching folds more than ASCII letters, so the Kelvin sign U+212A stands for k in
// max_tokens. Of two keys that fold to the same name the later one in the file wins: 5 then 6
// gives 6. A repeated section adds to the first one instead of replacing it, so max_tokens and
// backend from two ai objects both survive.
TEST(ConfigLoad, KeyMatchingAndNulls) {
  const struct {
    std::string name, json;
    // Applied to a fresh Default(), so an empty function means that the file must change nothing.
    std::function<void(Config&)> change;
  } cases[] = {
      {"other capitals", R"({"AI": {"EXTRACT_MODEL": "m2"}, "App": {"Scan_Dir": "/scans"}})",
       [](Config& c) {
         c.AI.ExtractModel = "m2";
         c.App.ScanDir = "/scans";
       }},
      {"kelvin sign folds to k", "{\"ai\": {\"max_to\u212Aens\": 7}}", [](Config& c) { c.AI.MaxTokens = 7; }},
      {"unknown keys are ignored", R"({"colour": "red", "ai": {"colour": [1, {"x": 2}]}, "ocr": {"psm": 11}})",
       [](Config& c) { c.OCR.PSM = 11; }},
      {"later duplicate wins", R"({"ai": {"max_tokens": 5, "MAX_TOKENS": 6}})", [](Config& c) { c.AI.MaxTokens = 6; }},
      {"later duplicate wins whatever its case", R"({"ai": {"MAX_TOKENS": 6, "max_tokens": 5}})",
       [](Config& c) { c.AI.MaxTokens = 5; }},
      {"sections merge key by key", R"({"ai": {"max_tokens": 5}, "ai": {"backend": "cli"}})",
       [](Config& c) {
         c.AI.MaxTokens = 5;
         c.AI.Backend = "cli";
       }},
      {"null changes nothing", R"({"ai": null, "store": {"collection": null, "timeout_seconds": null}})",
       [](Config&) {}},
      {"null document", "null", [](Config&) {}},
      {"nested channel and reals",
       R"({"ai": {"channel": {"URL": "http://127.0.0.1:7000", "agent": "a1"}},)"
       R"( "scan": {"fps": 30, "extract_fps": 4, "lens_position": -1.5e1}})",
       [](Config& c) {
         c.AI.Channel.URL = "http://127.0.0.1:7000";
         c.AI.Channel.Agent = "a1";
         c.Scan.FPS = 30;
         c.Scan.ExtractFPS = 4;
         c.Scan.LensPosition = -15;
       }},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Load(Write(dir, "settings.json", c.json));
    ASSERT_TRUE(got) << got.error().Text();
    Config want = Default();
    c.change(want);
    EXPECT_EQ(*got, want);
  }
}

// The message gives the record that holds the field, then the full path in the schema's spelling,
// so MAX_TOKENS is reported as ai.max_tokens. An integer field refuses 1.5, but also 1e3, although
// that is a whole number, and 9223372036854775808, which is one more than an int64_t can hold.
// With two wrong values the earlier in the file is reported, here ocr.psm. A wrong type for the
// whole document has no field to name.
TEST(ConfigLoad, WrongTypesFailWithTheDecodersMessage) {
  const struct {
    std::string json, message;
  } cases[] = {
      {R"({"ai": {"max_tokens": "many"}})",
       "json: cannot unmarshal string into Go struct field AIConfig.ai.max_tokens of type int"},
      {R"({"ai": {"MAX_TOKENS": 1.5}})",
       "json: cannot unmarshal number 1.5 into Go struct field AIConfig.ai.max_tokens of type int"},
      {R"({"store": {"timeout_seconds": 1e3}})",
       "json: cannot unmarshal number 1e3 into Go struct field StoreConfig.store.timeout_seconds of type int"},
      {R"({"camera": {"width": 9223372036854775808}})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field CameraConfig.camera.width of type int"},
      {R"({"output": {"console": "yes"}})",
       "json: cannot unmarshal string into Go struct field OutputConfig.output.console of type bool"},
      {R"({"app": {"scan_dir": 5}})",
       "json: cannot unmarshal number into Go struct field AppConfig.app.scan_dir of type string"},
      {R"({"scan": {"fps": true}})",
       "json: cannot unmarshal bool into Go struct field ScanConfig.scan.fps of type int"},
      {R"({"scan": {"extract_fps": "2"}})",
       "json: cannot unmarshal string into Go struct field ScanConfig.scan.extract_fps of type float64"},
      {R"({"ai": "api"})",
       "json: cannot unmarshal string into Go struct field Config.ai of type config.AIConfig"},
      {R"({"ai": {"channel": []}})",
       "json: cannot unmarshal array into Go struct field AIConfig.ai.channel of type config.ChannelConfig"},
      {R"({"AI": {"Channel": {"URL": {}}}})",
       "json: cannot unmarshal object into Go struct field ChannelConfig.ai.channel.url of type string"},
      {R"({"ocr": {"psm": "a"}, "ai": {"max_tokens": "b"}})",
       "json: cannot unmarshal string into Go struct field OCRConfig.ocr.psm of type int"},
      {"[]", "json: cannot unmarshal array into Go value of type config.Config"},
      {R"("settings")", "json: cannot unmarshal string into Go value of type config.Config"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto got = Load(Write(dir, "settings.json", c.json));
    ASSERT_FALSE(got) << c.json;
    EXPECT_EQ(got.error().Text(), c.message);
  }
}

// An empty file is a parse error, unlike a missing one, which gives the defaults. Text after a
// complete object and single-quoted keys are refused as well.
TEST(ConfigLoad, SyntaxAndReadFailures) {
  TempDir dir;
  for (std::string text : {"", "{\"ai\": ", "{\"ai\": {}} trailing", "{'ai': 1}"}) {
    auto got = Load(Write(dir, "settings.json", text));
    ASSERT_FALSE(got) << text;
    EXPECT_TRUE(got.error().Text().starts_with("parse error")) << got.error().Text();
  }
  // The folder exists, so Load gets past its check for a missing file and the failure comes from
  // ReadFile with its text unchanged.
  auto folder = Load(dir.Path());
  ASSERT_FALSE(folder);
  // Linux opens a folder and fails the read; Windows fails the open.
#ifdef _WIN32
  EXPECT_EQ(folder.error().Text(), "open " + dir.Path() + ": Is a directory");
#else
  EXPECT_EQ(folder.error().Text(), "read " + dir.Path() + ": Is a directory");
#endif
}

// Gives each test its own root with empty work and home folders, and makes work the current
// folder. GoogleTest builds a new fixture object per test, so no key file carries over.
class APIKey : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::create_directory(root_.Path() + "/work");
    fs::create_directory(root_.Path() + "/home");
    fs::current_path(root_.Path() + "/work");
  }
  // The current folder belongs to the whole process and would stay changed for later tests.
  // TearDown runs before the members are destroyed, so the process has left root_ by then.
  void TearDown() override { fs::current_path(old_cwd_); }

  TempDir root_;
  fs::path old_cwd_;
};

// A file is judged by its first line that is neither empty nor a comment. In the lone = row that
// line gives an empty key, so sk-later is never looked at and the search moves on to the home
// file, where KEY=sk-home gives sk-home.
TEST_F(APIKey, Lookup) {
  const struct {
    std::string name;
    std::optional<std::string> env, work, home;
    std::string want;
  } cases[] = {
      {"variable trimmed, files not read", " \tsk-env-1 \n", "sk-work", "sk-home", "sk-env-1"},
      {"blank variable goes on to the files", "   ", "sk-work", std::nullopt, "sk-work"},
      {"comment, empty line, then name = quoted key", std::nullopt,
       "# my key\n\nANTHROPIC_API_KEY = \"sk-quoted\"\nOTHER=x\n", std::nullopt, "sk-quoted"},
      {"bare key with carriage return and single quotes", std::nullopt, "'sk-single'\r\nsecond\r\n",
       std::nullopt, "sk-single"},
      {"only the first meaningful line decides", std::nullopt, "sk-first\nsk-second\n", "sk-home", "sk-first"},
      {"a lone = sends the lookup to the home folder", std::nullopt, "\n=\nsk-later\n", "KEY=sk-home\n",
       "sk-home"},
      {"empty working-folder file", std::nullopt, "", "sk-home", "sk-home"},
      {"nothing anywhere", std::nullopt, std::nullopt, std::nullopt, ""},
      {"only comments", std::nullopt, "# a\n  # b\n", "#c", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string work = root_.Path() + "/work/.anthropic";
    const std::string home = root_.Path() + "/home/.anthropic";
    // Clears what the row before left behind, so that an absent value really means no file;
    // removing a file that isn't there is no error.
    fs::remove(work);
    fs::remove(home);
    if (c.work) {
      ASSERT_TRUE(base::WriteFile(work, *c.work));
    }
    if (c.home) {
      ASSERT_TRUE(base::WriteFile(home, *c.home));
    }
    ScopedEnv key("ANTHROPIC_API_KEY", c.env);
    EXPECT_EQ(loadSecret("ANTHROPIC_API_KEY", ".anthropic", root_.Path() + "/home"), c.want);
  }
}

// An empty home must be passed over without harming the working-folder lookup: first nothing is
// found, then the same call finds the file written in between.
TEST_F(APIKey, NoHomeFolder) {
  ScopedEnv key("ANTHROPIC_API_KEY", std::nullopt);
  EXPECT_EQ(loadSecret("ANTHROPIC_API_KEY", ".anthropic", ""), "");
  ASSERT_TRUE(base::WriteFile(root_.Path() + "/work/.anthropic", "sk-work"));
  EXPECT_EQ(loadSecret("ANTHROPIC_API_KEY", ".anthropic", ""), "sk-work");
}

#ifndef _WIN32
// Windows' profile folder is the user's own, never a test's to fill.
TEST_F(APIKey, TheHomeFolderIsHOME) {
  ScopedEnv key("ANTHROPIC_API_KEY", std::nullopt);
  ScopedEnv home("HOME", root_.Path() + "/home");
  ASSERT_TRUE(base::WriteFile(root_.Path() + "/home/.anthropic", "sk-home"));
  // The work folder has no key file and the variable is unset, so the only key left is the one
  // under HOME.
  EXPECT_EQ(LoadAPIKey(), "sk-home");
}
#endif

}  // namespace
}  // namespace zelt::config
