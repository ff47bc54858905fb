#include <turbojpeg.h>

#include <gtest/gtest.h>

#include "internal/ai/image_internal.h"
#include "internal/ai/testing/support.h"

namespace zelt::ai {
namespace {

using testing::JPEGSize;
using testing::MakeJPEG;
using testing::Size;

TEST(MediaTypeTest, Cases) {
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"shot.png", "image/png"},
      {"shot.PNG", "image/png"},
      {"/a/b/shot.Png", "image/png"},
      {"shot.jpg", "image/jpeg"},
      {"shot", "image/jpeg"},
      {"old.png.d/shot", "image/jpeg"},
      {"old.jpg.d/shot", "image/jpeg"},
      {"C:\\frames.png\\shot", "image/jpeg"},
      {"shot.png.jpg", "image/jpeg"},
      {".png", "image/png"},
  };
  for (const auto& c : cases) EXPECT_EQ(mediaType(c.path), c.want) << c.path;
}

TEST(ShrinkForUploadTest, LargeJPEGIsScaledToTheLimit) {
  struct Case {
    Size in;
    Size want;
  } cases[] = {
      {{3840, 2160}, {1568, 882}},
      {{2093, 1000}, {1568, 749}},  // the longer side stays exactly at the limit
      {{1000, 2093}, {749, 1568}},
      {{4000, 2}, {1568, 1}},  // never a side of zero pixels
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.w);
    const std::string in = MakeJPEG(c.in.w, c.in.h, 95);
    const std::string out = shrinkForUpload(in);
    ASSERT_LT(out.size(), in.size());
    EXPECT_EQ(JPEGSize(out), c.want);
  }
}

TEST(ShrinkForUploadTest, UnchangedInputs) {
  const std::string small = MakeJPEG(1568, 1000, 90);
  EXPECT_TRUE(shrinkForUpload(small) == small);

  // Just over the limit and saved at a low quality: the copy at quality 88 is
  // hardly smaller in pixels but larger in bytes.
  const std::string coarse = MakeJPEG(1600, 1200, 20, true);
  const std::string kept = shrinkForUpload(coarse);
  EXPECT_TRUE(kept == coarse) << kept.size() << " bytes from " << coarse.size();

  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(4000, 'p');
  EXPECT_TRUE(shrinkForUpload(png) == png);

  const std::string big = MakeJPEG(3840, 2160, 95);
  const std::string truncated = big.substr(0, big.size() / 2);
  EXPECT_TRUE(shrinkForUpload(truncated) == truncated);

  EXPECT_EQ(shrinkForUpload(""), "");
}

TEST(Base64Test, StandardPadded) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
      {std::string("\xfb\xff", 2), "+/8="},
  };
  for (const auto& c : cases) EXPECT_EQ(base64Encode(c.in), c.want);
}

}  // namespace
}  // namespace zelt::ai
