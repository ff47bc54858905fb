/*
 * Runs Files against a real temporary folder: records go in through keep, and the tests compare
 * the returned record, the error text and the files that then lie on disk. Expected file names are
 * built from the hash of the test bytes plus an extension, so a wrong hash or a wrong type shows
 * up as a wrong path. Each AttachTest starts with a fresh folder, but the calls within one test
 * share it, and several rely on a file that an earlier call left there. TypeFor is checked on its
 * own, without a folder.
 */
#include "engine/channel/attach.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "engine/keys/keys.h"
#include "engine/util/base64.h"
#include "engine/util/hex.h"
#include "tests/support/temp_dir.h"

namespace kestrune::channel {
namespace {

namespace fs = std::filesystem;

std::string Hash(std::string_view bytes) { return util::ToHex(keys::Sha256({bytes})); }

// Size stays 0 and SHA256 stays empty unless given, so a stored record can only get them from the
// bytes.
Attachment With(std::string name, std::string type, std::string_view bytes, std::string sha = "") {
  return Attachment{.Name = std::move(name), .Type = std::move(type), .SHA256 = std::move(sha),
                    .Data = util::Base64Encode(bytes)};
}

#ifndef _WIN32
mode_t Mode(const std::string& path) {
  // Zeroed first, so that a failed stat yields mode 0, which cannot match the 0400 expected below.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}
#endif

class AttachTest : public ::testing::Test {
 protected:
  // Must stay declared before files: members are initialised in declaration order, and files takes
  // its path from dir.
  zelt::testkit::TempDir dir{"channel-attach"};
  Files files{dir.Path()};
  std::string filesDir() const { return dir.Join("channel-files"); }
};

TEST_F(AttachTest, KeepsOneAttachmentAsTheTableSays) {
  const std::string jpeg = "\xff\xd8\xff jpeg bytes";
  const std::string hj = Hash(jpeg);
  struct Case {
    const char* what;
    Attachment in;
    std::string error{};  // empty: stored
    std::string name{}, type{}, file{};  // as stored
  } cases[] = {
      {"wrong sha256", With("a.jpg", "", jpeg, std::string(64, 'a')),
       "attachment \"a.jpg\": the bytes hash to " + hj.substr(0, 12) + ", not the aaaaaaaaaaaa it names"},
      {"no sha256 gets the computed one", With("a.jpg", "", jpeg), "", "a.jpg", "image/jpeg", hj + ".jpg"},
      {"type without a slash", With("x", "png", jpeg), "attachment \"x\": \"png\" is not a media type"},
      {"type in capitals", With("x", "IMAGE/PNG", "png!"), "", "x", "image/png", Hash("png!") + ".png"},
      {"photo.JPG", With("photo.JPG", "", "photo"), "", "photo.JPG", "image/jpeg", Hash("photo") + ".jpg"},
      {"no name and no type", With("", "", "blob"), "", "", "application/octet-stream", Hash("blob")},
      {"notes.TEXT", With("notes.TEXT", "", "notes"), "", "notes.TEXT", "text/plain", Hash("notes") + ".txt"},
      {"folder path keeps its last element", With("C:\\Users\\me\\shot.png", "", "shot"), "", "shot.png",
       "image/png", Hash("shot") + ".png"},
      {"a name of dot", With(".", "text/plain", "dot"), "", "", "text/plain", Hash("dot") + ".txt"},
      {"html cannot become an html file", With("page.html", "", "<b>x</b>"), "", "page.html", "text/html",
       Hash("<b>x</b>")},
      {"data that is not base64", Attachment{.Name = "b", .Type = "text/plain", .Data = "%%%"},
       "attachment \"b\": data is not base64: "},
      {"data-less without a file", Attachment{.Name = "c", .Type = "text/plain", .SHA256 = Hash("none")},
       "attachment \"c\" came without its bytes"},
      {"data-less with a bad hash", Attachment{.Name = "../x", .SHA256 = "../../etc/passwd"},
       "attachment \"x\" came without its bytes"},
  };
  // All rows share one folder. The data-less rows therefore name hashes that no other row stores,
  // or they would find a file and pass.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto kept = files.keep({c.in});
    if (!c.error.empty()) {
      ASSERT_FALSE(kept);
      // Compared as a prefix, because the base64 row ends in a colon and leaves the decoder's own
      // reason open.
      EXPECT_TRUE(kept.error().Text().starts_with(c.error)) << kept.error().Text();
      continue;
    }
    ASSERT_TRUE(kept) << kept.error().Text();
    ASSERT_EQ(kept->size(), 1u);
    const Attachment& a = kept->front();
    EXPECT_EQ(a.Name, c.name);
    EXPECT_EQ(a.Type, c.type);
    EXPECT_TRUE(a.Data.empty());
    EXPECT_TRUE(a.Path.empty());
    // FilePath is worked out from the returned hash and type, so this also checks the SHA256 that
    // keep filled in. The text/html row expects the bare hash with no extension.
    EXPECT_EQ(files.FilePath(a), filesDir() + "/" + c.file);
    EXPECT_TRUE(base::FileExists(filesDir() + "/" + c.file));
    EXPECT_TRUE(zelt::testkit::OwnerOnly(filesDir() + "/" + c.file));
  }
  EXPECT_TRUE(zelt::testkit::OwnerOnly(filesDir()));
}

TEST_F(AttachTest, DatalessNeedsTheFileOfItsOwnType) {
  ASSERT_TRUE(files.keep({With("a.png", "", "pixels")}));
  const std::string h = Hash("pixels");
  // The same content lies there as hash.png, but image/jpeg looks for hash.jpg, so the record
  // counts as having no bytes. FindFile goes by the hash alone and still finds it.
  auto other = files.keep({Attachment{.Name = "a.jpg", .Type = "image/jpeg", .SHA256 = h}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "attachment \"a.jpg\" came without its bytes");
  EXPECT_EQ(files.FindFile(h), filesDir() + "/" + h + ".png");

  // Size 99 is deliberately wrong; "pixels" has 6 bytes.
  auto same = files.keep({Attachment{.Name = "a.png", .Type = "image/png", .Size = 99, .SHA256 = h}});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->front().Size, 6);  // from the file, not as given
}

TEST_F(AttachTest, FindFileNamesOnlyHashes) {
  ASSERT_TRUE(files.keep({With("n.txt", "", "one")}));
  ASSERT_TRUE(files.keep({With("n.json", "", "one")}));
  const std::string h = Hash("one");
  // One content kept under two types gives two files, and ".json" sorts before ".txt".
  EXPECT_EQ(files.FindFile(h), filesDir() + "/" + h + ".json");  // the first in byte order
  EXPECT_EQ(files.FindFile(h.substr(0, 63)), "");
  // Three characters plus the remaining 61 make 64 again, so the length is right and the
  // characters alone must get it refused.
  EXPECT_EQ(files.FindFile("../" + h.substr(3)), "");
  EXPECT_EQ(files.FindFile(std::string(64, 'b')), "");
}

TEST_F(AttachTest, SixteenMiBPerMessageCheckedAfterTheWrite) {
  // Each part is 9 MiB and would fit alone; together they make 18 MiB. Below, 9 + 7 gives exactly
  // 16.
  const std::string nine(9 << 20, 'a'), nineB(9 << 20, 'b');
  auto over = files.keep({With("1", "", nine), With("2", "", nineB)});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(),
            "a message's attachments may total 16 MiB; put anything larger in the library and send its hash");
  EXPECT_TRUE(base::FileExists(filesDir() + "/" + Hash(nine)));
  EXPECT_TRUE(base::FileExists(filesDir() + "/" + Hash(nineB)));

  // Exactly 16 MiB passes; the stored copy of the first stands in for its bytes.
  const std::string seven(7 << 20, 'c');
  EXPECT_TRUE(files.keep({Attachment{.Name = "1", .Type = "application/octet-stream", .SHA256 = Hash(nine)},
                          With("3", "", seven)}));
}

TEST_F(AttachTest, StoredContentIsNotWrittenAgain) {
  ASSERT_TRUE(files.keep({With("k.txt", "", "kept")}));
  const std::string path = filesDir() + "/" + Hash("kept") + ".txt";
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
  // Moved back an hour so that a second write would show as a newer time, even if both calls fall
  // within one tick of the file clock.
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
  auto before = fs::last_write_time(path);
  ASSERT_TRUE(files.keep({With("k.txt", "", "kept")}));
  EXPECT_EQ(fs::last_write_time(path), before);
#ifndef _WIN32  // mode bits mean nothing there
  EXPECT_EQ(Mode(path), 0400u);
#endif
  // No temporary file may be left beside the stored ones.
  for (const auto& e : fs::directory_iterator(filesDir())) EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos);
}

TEST(TypeForTest, FixedTable) {
  struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"a.JPEG", "image/jpeg"}, {"a.txt", "text/plain"}, {"a.csv", "text/csv"}, {"a.js", "text/javascript"},
      {"dir.d/noext", "application/octet-stream"}, {"dir.d\\noext", "application/octet-stream"},
      {"", "application/octet-stream"}, {"a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"a.unknown", "application/octet-stream"}, {"song.opus", "audio/ogg"},
  };
  // The two noext rows have a dot in the folder part, which must not be taken for an extension
  // with either kind of slash.
  for (const auto& c : cases) EXPECT_EQ(TypeFor(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace kestrune::channel
