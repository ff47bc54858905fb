#include "windows/internal/platform/win32/run_key.h"

#include <windows.h>

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/wide.h"
#include "tests/support/child_process.h"

namespace zelt::platform::win32 {
namespace {

// The system's reg command, as a user would read the value back.
testkit::RunResult Reg(std::vector<std::string> args) {
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  args.insert(args.begin(), base::Narrow(std::wstring_view(dir, n)) + "\\reg.exe");
  return testkit::RunProgram(args);
}

const std::string kRunKeyText = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)";

TEST(RunKeyTest, SetReadAndRemovedAsRegSeesThem) {
  RunKey run;
  // A name of this run's own: the wine prefix is shared by the test programs.
  const std::string name = fmt::format("ZeltTest{}", GetCurrentProcessId());
  const std::string command = R"("C:\Program Files\Zelt\zelt.exe" -port=9000 -window="Quiz one")";

  auto before = run.StartValue(name);
  ASSERT_TRUE(before) << before.error().Text();
  EXPECT_EQ(*before, std::nullopt);

  ASSERT_TRUE(run.SetStartValue(name, "zelt.exe -port=1"));
  auto set = run.SetStartValue(name, command);  // replaces the first
  ASSERT_TRUE(set) << set.error().Text();
  auto read = run.StartValue(name);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, command);

  auto q = Reg({"query", kRunKeyText, "/v", name});
  EXPECT_EQ(q.status, 0) << q.out << q.err;
  EXPECT_NE(q.out.find(name), std::string::npos) << q.out;
  EXPECT_NE(q.out.find("REG_SZ"), std::string::npos) << q.out;
  EXPECT_NE(q.out.find(command), std::string::npos) << q.out;

  auto removed = run.RemoveStartValue(name);
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_TRUE(*removed);
  q = Reg({"query", kRunKeyText, "/v", name});
  EXPECT_NE(q.status, 0) << q.out;

  removed = run.RemoveStartValue(name);
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_FALSE(*removed);
  read = run.StartValue(name);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, std::nullopt);
}

TEST(RunKeyTest, KeepsTextOutsideTheAnsiCodePage) {
  const std::wstring key = base::Wide(fmt::format("Software\\ZeltTest\\Run{}", GetCurrentProcessId()));
  RunKey run(key);
  const std::string command = "C:\\Zelt\\zelt.exe -window=\"Prüfung – 試験\"";
  ASSERT_TRUE(run.SetStartValue("Zelt", command));
  auto read = run.StartValue("Zelt");
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, command);
  EXPECT_EQ(run.RemoveStartValue("Zelt").value_or(false), true);
  RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
}

TEST(RunKeyTest, RefusesTheKeysDefaultValueAndOtherTypes) {
  RunKey run;
  const std::string refused = R"(sign-in start: "" is not a value name)";
  auto read_empty = run.StartValue("");
  ASSERT_FALSE(read_empty);
  EXPECT_EQ(read_empty.error().Text(), refused);
  auto set_empty = run.SetStartValue("", "x");
  ASSERT_FALSE(set_empty);
  EXPECT_EQ(set_empty.error().Text(), refused);
  auto remove_empty = run.RemoveStartValue("");
  ASSERT_FALSE(remove_empty);
  EXPECT_EQ(remove_empty.error().Text(), refused);

  const std::wstring key = base::Wide(fmt::format("Software\\ZeltTest\\Typed{}", GetCurrentProcessId()));
  HKEY h;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
            ERROR_SUCCESS);
  const DWORD number = 7;
  RegSetValueExW(h, L"Zelt", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
  RegCloseKey(h);
  auto read = RunKey(key).StartValue("Zelt");
  EXPECT_FALSE(read);
  RegDeleteKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"Zelt");
  RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
}

}  // namespace
}  // namespace zelt::platform::win32
