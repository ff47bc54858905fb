#include "engine/xfer/torrent.h"

#include "engine/bencode/bencode.h"
#include "engine/keys/keys.h"
#include "engine/util/hex.h"

namespace kestrune::xfer {

namespace {

bencode::Dict infoValue(std::string_view name, std::int64_t length, std::int64_t piece_length,
                        std::string_view pieces_root) {
  bencode::Dict file{{"length", length}, {"pieces root", std::string(pieces_root)}};
  return bencode::Dict{
      {"file tree", bencode::Dict{{std::string(name), bencode::Dict{{"", std::move(file)}}}}},
      {"meta version", 2},
      {"name", std::string(name)},
      {"piece length", piece_length},
  };
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

base::Result<std::string> InfoDict(std::string_view name, std::int64_t length, std::int64_t piece_length,
                                   std::string_view pieces_root) {
  return bencode::Encode(infoValue(name, length, piece_length, pieces_root));
}

base::Result<std::string> InfohashV2(std::string_view name, std::int64_t length, std::int64_t piece_length,
                                     std::string_view pieces_root) {
  auto info = InfoDict(name, length, piece_length, pieces_root);
  if (!info) return std::unexpected(info.error());
  return keys::Sha256({*info});
}

sync::SeedFile SeedFile(std::string name, std::string path, std::int64_t length, std::int64_t piece_length,
                        std::string_view hash) {
  sync::SeedFile f{.Name = std::move(name), .Path = std::move(path), .Length = length, .PieceLength = piece_length,
                   .Info = {}, .tree = {}};
  auto root = util::FromHex(hash);
  if (root && root->size() == 32) {
    if (auto info = InfoDict(f.Name, length, piece_length, *root)) f.Info = std::move(*info);
  }
  return f;
}

base::Result<std::string> TorrentFile(std::string_view name, std::int64_t length, std::int64_t piece_length,
                                      std::string_view pieces_root, std::string_view piece_layer,
                                      const std::vector<std::pair<std::string, int>>& nodes) {
  bencode::Dict t{{"info", infoValue(name, length, piece_length, pieces_root)}};
  if (!piece_layer.empty()) {
    t["piece layers"] = bencode::Dict{{std::string(pieces_root), std::string(piece_layer)}};
  }
  if (!nodes.empty()) {
    bencode::List list;
    for (const auto& [host, port] : nodes) list.push_back(bencode::List{host, port});
    t["nodes"] = std::move(list);
  }
  return bencode::Encode(t);
}

std::string mustHex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  if (out.empty()) return std::string(text.size() / 2, '\0');
  return out;
}

}  // namespace kestrune::xfer
