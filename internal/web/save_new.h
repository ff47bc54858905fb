#pragma once
// Writing a file under a name that nobody holds yet. Names made from the
// clock repeat when two files arrive close together; a file that a model or
// a page is still reading must never be replaced by the next one.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"

namespace zelt::web {

// Writes data to a new file in dir called stem + ext, or stem + "-2" + ext,
// stem + "-3" + ext, … when that name is taken, and returns its path. The
// file is created with mode 0600: what lands here is the user's screen or an
// image they sent, for this program alone. On a failed write it is removed.
base::Result<std::string> SaveNew(const std::string& dir, std::string_view stem, std::string_view ext,
                                  std::string_view data);

// "upload_" + the local time as YYYYMMDD_hhmmss.mmm (milliseconds), the stem
// of an uploaded file's name.
std::string UploadStem(base::Time t);

}  // namespace zelt::web
