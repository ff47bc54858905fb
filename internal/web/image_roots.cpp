#include "internal/web/image_roots_internal.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "base/http/server.h"
#include "base/os_file.h"
#include "base/utf8.h"

namespace zelt::web {
namespace {

namespace fs = std::filesystem;

std::string Absolute(const std::string& p) {
  std::error_code ec;
  auto abs = fs::absolute(base::FsPath(p), ec);
  return ec ? p : base::Utf8Path(abs);
}

// The folders inside dir, absolute, in sorted order; none when it cannot be listed.
std::vector<std::string> Subfolders(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(base::FsPath(dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) out.push_back(Absolute(base::Utf8Path(it->path())));
  }
  if (ec) return {};
  std::sort(out.begin(), out.end());
  return out;
}

bool SingleElement(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find_first_of("/\\") == std::string_view::npos;
}

bool ImageName(std::string_view name) {
  if (!SingleElement(name)) return false;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = base::ToLowerASCII(name.substr(dot));
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png";
}

std::string Address(std::string_view dir, std::string_view name) {
  std::string url = "/api/image?";
  if (!dir.empty()) url += "dir=" + base::http::QueryEscape(dir) + "&";
  return url + "name=" + base::http::QueryEscape(name);
}

}  // namespace

ImageRoots::ImageRoots(std::string upload_dir, std::string temp_dir, std::string scan_dir)
    : scan_dir_(std::move(scan_dir)) {
  roots_.push_back(upload_dir.empty() ? "/tmp/corvale/uploads" : std::move(upload_dir));
  if (!temp_dir.empty()) roots_.push_back(std::move(temp_dir));
  if (!scan_dir_.empty()) {
    for (auto& sub : Subfolders(scan_dir_)) roots_.push_back(std::move(sub));
    roots_.push_back(scan_dir_);
  }
  for (auto& r : roots_) r = Absolute(r);
}

void ImageRoots::Refresh() {
  if (scan_dir_.empty()) return;
  auto subs = Subfolders(scan_dir_);
  std::unique_lock lock(mu_);
  for (auto& sub : subs) {
    if (std::find(roots_.begin(), roots_.end(), sub) == roots_.end()) roots_.push_back(std::move(sub));
  }
}

std::optional<std::string> ImageRoots::Resolve(std::string_view dir, std::string_view name) const {
  if (!ImageName(name) || (!dir.empty() && !SingleElement(dir))) return std::nullopt;
  std::shared_lock lock(mu_);
  for (const auto& root : roots_) {
    if (!dir.empty() && base::Utf8Path(base::FsPath(root).filename()) != dir) continue;
    fs::path p = base::FsPath(root) / base::FsPath(name);
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return base::Utf8Path(p);
  }
  return std::nullopt;
}

std::string ImageRoots::URL(std::string_view path) const {
  if (path.empty()) return "";
  fs::path p = base::FsPath(path);
  std::string name = base::Utf8Path(p.filename());
  std::string dir = base::Utf8Path(p.parent_path().filename());
  auto found = Resolve(dir, name);
  if (!found) return "";
  // Another root of the same name may hold a file of the same name.
  std::error_code ec;
  if (!dir.empty() && !fs::equivalent(base::FsPath(*found), p, ec)) return "";
  return Address(dir, name);
}

std::string ImageRoots::URL(std::string_view dir, std::string_view name) const {
  return Resolve(dir, name) ? Address(dir, name) : "";
}

std::vector<std::string> ImageRoots::Roots() const {
  std::shared_lock lock(mu_);
  return roots_;
}

}  // namespace zelt::web
