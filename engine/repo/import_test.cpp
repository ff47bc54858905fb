/*
 * The tests bring files into a store's blob folder by each route, a copy (ImportFile, ImportBlob,
 * addFileInner) or a move of a file the store made (AddOwnFile), and then look at what is left on
 * disk and in the operation log. Expected hashes are computed by the fixture straight from the
 * content. Failures are judged by absence: no blob, no temporary and no operation. The tests that
 * need a FIFO or inode numbers of own files are built for POSIX alone.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "base/fd.h"
#include "base/file.h"
#include "base/os_file.h"
#include "engine/merkle/merkle.h"
#include "engine/repo/op_body_internal.h"
#include "engine/repo/testing/store.h"
#include "engine/util/base64.h"

namespace kestrune::repo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::StoreTest;

class ImportTest : public StoreTest {
 protected:
  // Sources lie in tmp_, beside the store's folder and not in it, so BlobFiles does not see them.
  // A name used again is overwritten.
  std::string Source(const std::string& name, std::string_view content) {
    const std::string path = tmp_ + "/" + name;
    EXPECT_TRUE(base::WriteFile(path, content, 0644));
    return path;
  }

  // The pieces root of content in hex, computed apart from the import.
  static std::string HashOf(std::string_view content) {
    const auto len = static_cast<std::int64_t>(content.size());
    // The content is hashed in one go, while an import hashes it a buffer at a time; the two agree
    // because the buffer is a whole number of 16 KiB blocks.
    auto tree = merkle::FileTree(merkle::BlockHashes(content), len, merkle::PieceLengthFor(len));
    return util::ToHex(tree->PiecesRoot);
  }

  // Every regular file under the blob folder, as paths relative to it.
  std::vector<std::string> BlobFiles() {
    // Temporaries are listed too, so an empty result also proves that a failed import cleaned up.
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(repo_->Root() + "/blobs")) {
      if (!e.is_regular_file()) continue;
      // The generic form has forward slashes on every platform, as Rel does. u8string holds
      // char8_t, hence the copy by iterators.
      const auto rel = fs::relative(e.path(), base::FsPath(repo_->Root() + "/blobs")).generic_u8string();
      out.emplace_back(rel.begin(), rel.end());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::string Rel(const std::string& hash) {
    // The first two hex digits name the folder and the rest the file, so "cccc..." lies at
    // "cc/cc...".
    return hash.substr(0, 2) + "/" + hash.substr(2);
  }

  // The element types and bodies of the newest operation, a txn.
  json LastTxn() {
    auto log = repo_->OpsSince({});
    EXPECT_TRUE(log);
    // An empty log gives a null value here without a failure; the comparison in the test then
    // fails instead.
    if (!log || log->empty()) return json();
    EXPECT_EQ(log->back().Type, "txn");
    return json::parse(log->back().Body)["ops"];
  }
};

// A FIFO feeds the import that holds its temporary; Windows has none.
#ifndef _WIN32
// The import temporaries lying in the blob folder.
std::vector<std::string> Temporaries(const std::string& root) {
  std::vector<std::string> out;
  // Not recursive: ImportFile and NewOwnFile keep their temporaries directly in blobs, but the one
  // ImportBlob makes lies in the blob's own folder and is not counted here.
  for (const auto& e : fs::directory_iterator(root + "/blobs")) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".import.") && name.ends_with(".tmp")) out.push_back(name);
  }
  return out;
}

TEST_F(ImportTest, OpeningRemovesOnlyTemporariesNoImportHolds) {
  // One a killed import left, and one an import still copies into, from a
  // pipe the test feeds.
  const std::string root = repo_->Root();
  ASSERT_TRUE(base::WriteFile(root + "/blobs/.import.0123456789ab.tmp", "half a blob", 0644));
  // It shares the prefix and the ending, but the prefix is followed by "e" where an import's name
  // has a dot.
  ASSERT_TRUE(base::WriteFile(root + "/blobs/.importer.tmp", "someone else's", 0644));
  const std::string pipe = tmp_ + "/source";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::optional<base::Result<ImportedFile>> imported;
  // Opening a FIFO waits for the other end, so the import needs a thread of its own.
  std::thread importer([&] { imported = repo_->Files().ImportFile(pipe, "live.bin"); });
  // This returns once the importer opens the pipe for reading, which it does after creating and
  // locking its temporary. From here on that file is known to exist and to be held.
  base::Fd feed(::open(pipe.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_GE(feed.get(), 0);
  // One full copy buffer, more than a pipe usually holds, so the write goes through as the
  // importer drains it. The importer then waits for the next buffer, in the middle of its copy,
  // while the store is opened again.
  const std::string first(std::size_t{1} << 20, 'a');
  ASSERT_EQ(::write(feed.get(), first.data(), first.size()), static_cast<ssize_t>(first.size()));
  ASSERT_EQ(Temporaries(root).size(), 2u);

  // A second open of the folder, as another process's would be.
  auto again = Open(tmp_ + "/lib");
  // An flock belongs to the open file, not to the process, so this second open meets the
  // importer's lock as a stranger would.
  ASSERT_TRUE(again) << again.error().Text();
  const auto left = Temporaries(root);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0], ".import.0123456789ab.tmp");
  EXPECT_TRUE(fs::exists(root + "/blobs/.importer.tmp")) << "a name that is not an import's stays";

  const std::string rest = "the end";
  ASSERT_EQ(::write(feed.get(), rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  // The end of the pipe is what ends the copy, so it must be closed before the join, or both
  // threads would wait for good. The join in turn must come before imported is read.
  feed.Close();
  importer.join();
  ASSERT_TRUE(imported && *imported) << (imported && !*imported ? imported->error().Text() : "");
  EXPECT_EQ((*imported)->Hash, HashOf(first + rest));
  EXPECT_TRUE((*again)->HasBlobLocal((*imported)->Hash)) << "the held import completed";
  EXPECT_TRUE(Temporaries(root).empty());
}
#endif

TEST_F(ImportTest, TheSameContentTwiceIsOneBlobWrittenOnce) {
  const std::string a = Source("a.txt", "hello, blobs");
  const std::string b = Source("b.txt", "hello, blobs");
  auto first = repo_->Files().ImportFile(a, "a.txt");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Hash, HashOf("hello, blobs"));
  auto blob = repo_->BlobPath(first->Hash);
  struct stat before;
  ASSERT_EQ(::stat(blob->c_str(), &before), 0);

  // The hash is known only after the copy, so this import writes a temporary as well and drops it
  // on finding the blob in place.
  auto second = repo_->Files().ImportFile(b, "b.txt");
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->Hash, first->Hash);
  struct stat after;
  ASSERT_EQ(::stat(blob->c_str(), &after), 0);
  // Renaming a new file over the blob would leave the same bytes under another inode, which a
  // comparison of contents would miss.
  EXPECT_EQ(after.st_ino, before.st_ino) << "the existing blob was replaced";
  EXPECT_EQ(BlobFiles(), std::vector<std::string>{Rel(first->Hash)});
  EXPECT_EQ(*base::ReadFile(*blob), "hello, blobs");
  // An import names nothing in the catalogue.
  EXPECT_EQ(repo_->OpsHigh(), 0);
  EXPECT_FALSE(repo_->Catalog().FileRecord(first->Hash));
}

TEST_F(ImportTest, TheFileAddBodyFollowsNameAndSize) {
  struct Case {
    std::string name;
    std::int64_t length;
    std::string mime;
    bool layer;
  } cases[] = {
      {"notes.md", 1, "text/markdown", false},
      {"md", 7, "text/markdown", false},
      {"PHOTO.JPG", (1 << 20), "image/jpeg", false},
      {"big.bin", (1 << 20) + 1, "application/octet-stream", true},
  };
  for (const auto& c : cases) {
    std::string content(static_cast<std::size_t>(c.length), 'x');
    // The first byte becomes 1, 7, 149 and 150 over the four cases.
    content[0] = static_cast<char>(c.length % 251);
    auto f = repo_->Files().ImportFile(Source("src", content), c.name);
    ASSERT_TRUE(f) << c.name << ": " << f.error().Text();
    EXPECT_EQ(f->Hash, HashOf(content)) << c.name;
    EXPECT_EQ(f->PieceLength, 1 << 20) << c.name;
    const json body = f->Body();
    EXPECT_EQ(body["hash"], f->Hash);
    EXPECT_EQ(body["name"], c.name);
    EXPECT_EQ(body["length"], c.length);
    EXPECT_EQ(body["piece_length"], 1 << 20);
    EXPECT_EQ(body["mime"], c.mime) << c.name;
    // Up to 1 MiB there is a single piece, whose root is the hash itself, and Body leaves the
    // field out. One byte more makes a second piece.
    EXPECT_EQ(body.contains("layer_b64"), c.layer) << c.name;
    if (c.layer) {
      // Two pieces: the layer is their two roots and checks against the hash.
      EXPECT_EQ(util::Base64Decode(f->LayerB64)->size(), 64u);
      EXPECT_TRUE(verifiedLayer(body)) << c.name;
    }
    EXPECT_EQ(*repo_->ReadBlob(f->Hash), content) << c.name;
  }
}

TEST_F(ImportTest, AFailedImportLeavesNothingBehind) {
  // Emptiness is noticed when the copied bytes are described, so by then there is a temporary to
  // remove.
  auto empty = repo_->Files().ImportFile(Source("empty", ""), "empty");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "refusing to add an empty file");

  const std::string missing = tmp_ + "/missing";
  auto gone = repo_->Files().ImportFile(missing, "missing");
  ASSERT_FALSE(gone);
  // The source is opened after the temporary is made, so this failure has something to clean up
  // too.
  EXPECT_EQ(gone.error().Text(), "open " + missing + ": No such file or directory");

  auto dir = repo_->Files().ImportFile(tmp_, "dir");
  ASSERT_FALSE(dir);
  // POSIX opens a folder and refuses the read; Windows refuses the open.
#ifdef _WIN32
  EXPECT_EQ(dir.error().Text(), "open " + tmp_ + ": Is a directory");
#else
  EXPECT_EQ(dir.error().Text(), "read " + tmp_ + ": Is a directory");
#endif

  EXPECT_TRUE(BlobFiles().empty());
  // With no name given, the last element of the path would be used. The import fails before
  // recordAdd, so no operation is appended.
  auto add = repo_->Files().addFileInner(missing, "", "", {}, {});
  ASSERT_FALSE(add);
  EXPECT_EQ(repo_->OpsHigh(), 0);
}

// A file the store made is added as a file copied in would be, by moving
// the very file the writer filled; its blocks, hashed on several tasks, give
// the hashes of one pass, and what runs beside the hashing finds the file
// where it was written.
#ifndef _WIN32
TEST_F(ImportTest, AnOwnFileIsAddedAsACopiedOneWouldBe) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // The sizes cover one short buffer, a full one with a short one after it, full buffers only,
  // where reading ends on an empty read, and ten buffers for four hashing tasks.
  struct Case {
    std::string name;
    std::size_t length;
  } cases[] = {{"small.parquet", 100},
               {"two-pieces.parquet", kMiB + 5},
               {"whole-buffers.parquet", 8 * kMiB},
               {"more-buffers-than-tasks.parquet", 9 * kMiB + 12345}};
  for (const auto& c : cases) {
    // Bytes that differ from block to block, so that blocks out of order show.
    std::string content(c.length, 'y');
    std::uint32_t x = static_cast<std::uint32_t>(c.length);
    for (char& b : content) {
      // The product wraps at 32 bits, as unsigned arithmetic does. The top byte is used because
      // the low bits of such a generator repeat after a short cycle.
      x = x * 1664525u + 1013904223u;
      b = static_cast<char>(x >> 24);
    }
    auto own = repo_->Files().NewOwnFile();
    ASSERT_TRUE(own) << own.error().Text();
    // Copied, since the file's owner is moved into AddOwnFile below while the path is still
    // needed.
    const std::string path = own->Path();
    EXPECT_EQ(Temporaries(repo_->Root()).size(), 1u) << c.name;
    // The bytes must go into the existing file: AddOwnFile holds it open and refuses a path where
    // another file now lies.
    ASSERT_TRUE(base::WriteFile(path, content, 0644)) << c.name;
    struct stat written;
    ASSERT_EQ(::stat(path.c_str(), &written), 0);

    int besides = 0;
    std::string seen;
    // The callback runs on this thread while others hash and sync, so it can set these locals
    // without a lock. It may read the file but must not change it.
    auto added = repo_->Files().AddOwnFile(std::move(*own), c.name, [&] {
      ++besides;
      seen = base::ReadFile(path).value_or("");
    });
    ASSERT_TRUE(added) << c.name << ": " << added.error().Text();
    EXPECT_EQ(besides, 1) << c.name;
    // Compared as a bool, so that a failure does not print megabytes of content.
    EXPECT_TRUE(seen == content) << c.name << ": beside the hashing the file was not at its path";
    EXPECT_EQ(added->Hash, HashOf(content)) << c.name;
    EXPECT_EQ(added->Name, c.name);
    EXPECT_EQ(added->Length, static_cast<std::int64_t>(c.length));
    struct stat stored;
    ASSERT_EQ(::stat(repo_->BlobPath(added->Hash)->c_str(), &stored), 0);
    EXPECT_EQ(stored.st_ino, written.st_ino) << c.name << ": the file was copied, not moved";
    EXPECT_EQ(*repo_->ReadBlob(added->Hash), content) << c.name;
    EXPECT_TRUE(Temporaries(repo_->Root()).empty()) << c.name;

    // The same bytes copied in record the same file_add.
    const json own_txn = LastTxn();
    // The blob is already there, so this copy is dropped, yet a new txn is appended all the same;
    // it must equal the earlier one.
    ASSERT_TRUE(repo_->Files().addFileInner(Source("copy", content), c.name, "", {}, {}));
    EXPECT_EQ(LastTxn(), own_txn) << c.name;
  }
}

TEST_F(ImportTest, AnOwnFileNotAddedOrNotWholeLeavesNothingBehind) {
  {
    // Leaving this scope without AddOwnFile runs the destructor, which removes the file and gives
    // up the lock.
    auto own = repo_->Files().NewOwnFile();
    ASSERT_TRUE(own);
    ASSERT_TRUE(base::WriteFile(own->Path(), "dropped", 0644));
  }
  EXPECT_TRUE(Temporaries(repo_->Root()).empty());

  auto empty = repo_->Files().NewOwnFile();
  ASSERT_TRUE(empty);
  // Nothing was written, so hashing yields no chunks and a length of 0, which is refused as an
  // empty copy is.
  auto refused = repo_->Files().AddOwnFile(std::move(*empty), "empty");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "refusing to add an empty file");

  // A writer that put another file in its place wrote nothing into the held one.
  auto replaced = repo_->Files().NewOwnFile();
  ASSERT_TRUE(replaced);
  const std::string path = replaced->Path();
  ASSERT_TRUE(base::WriteFile(tmp_ + "/other", "elsewhere", 0644));
  // The name now leads to another inode, while the descriptor still refers to the first file, so
  // hashing it would miss what was written.
  ASSERT_EQ(::rename((tmp_ + "/other").c_str(), path.c_str()), 0);
  auto moved = repo_->Files().AddOwnFile(std::move(*replaced), "moved");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Text(), path + " was replaced while it was written");

  // Cleaning up removes by path, so the file that took the temporary's place is gone as well.
  EXPECT_TRUE(BlobFiles().empty());
  EXPECT_EQ(repo_->OpsHigh(), 0);
}
#endif

TEST_F(ImportTest, ImportBlobCopiesOnceAndTrustsTheHash) {
  const std::string hash = testing::H('c');
  // The hash is not that of "first": ImportBlob files the bytes under the name it is given and
  // does not hash them.
  ASSERT_TRUE(repo_->ImportBlob(hash, Source("one", "first")));
  // An existing blob ends the call before the source is opened, so the second content is ignored.
  ASSERT_TRUE(repo_->ImportBlob(hash, Source("two", "second")));
  EXPECT_EQ(*repo_->ReadBlob(hash), "first");

  auto missing = repo_->ImportBlob(testing::H('d'), tmp_ + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(BlobFiles(), std::vector<std::string>{Rel(hash)});

  // BlobPath refuses the text before any folder or file is made from it.
  auto bad = repo_->ImportBlob("../../escape", Source("three", "x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid blob hash \"../../escape\"");
}

TEST_F(ImportTest, ConcurrentImportsOfOneContentEndWithOneBlob) {
  const std::string content(100000, 'q');
  std::vector<std::string> sources;
  for (int i = 0; i < 6; ++i) sources.push_back(Source("s" + std::to_string(i), content));
  std::vector<std::string> hashes(sources.size());
  {
    // The inner scope joins the workers before hashes is read. Each writes its own element, so
    // they need no lock.
    std::vector<std::jthread> workers;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      workers.emplace_back([&, i] {
        auto f = repo_->Files().ImportFile(sources[i], "same.bin");
        // A failed ASSERT leaves just this lambda; the element stays empty and fails the
        // comparison below.
        ASSERT_TRUE(f) << f.error().Text();
        hashes[i] = f->Hash;
      });
    }
  }
  for (const auto& h : hashes) EXPECT_EQ(h, HashOf(content));
  // Importers that find the blob drop their temporaries, and any that raced past that check rename
  // identical bytes over it.
  EXPECT_EQ(BlobFiles(), std::vector<std::string>{Rel(HashOf(content))});
  EXPECT_EQ(*repo_->ReadBlob(hashes[0]), content);
}

TEST_F(ImportTest, ANewVersionTakesOverTagsMetaAndTheHead) {
  const std::vector<std::string> tags1{"b", "a"};
  auto v1 = repo_->Files().addFileInner(Source("report.txt", "version one"), "", "", tags1,
                                {{"k1", "one"}, {"k2", "two"}});
  ASSERT_TRUE(v1) << v1.error().Text();
  EXPECT_EQ(v1->Name, "report.txt");
  EXPECT_EQ(v1->Length, 11);
  EXPECT_EQ(repo_->Catalog().ResolveRef("report.txt").value_or(""), v1->Hash);

  const std::vector<std::string> tags2{"c"};
  // The given name wins over the source's own, so both versions are called report.txt and the name
  // has to resolve to the newer one.
  auto v2 = repo_->Files().addFileInner(Source("other-path", "version two!"), "report.txt", v1->Hash, tags2,
                                {{"k2", "new"}});
  ASSERT_TRUE(v2) << v2.error().Text();
  EXPECT_EQ(v2->Name, "report.txt");

  // One txn: the add, the link, the earlier tags and meta, then the given ones.
  const json ops = LastTxn();
  std::vector<std::string> seen;
  for (const json& e : ops) {
    const json& b = e["body"];
    std::string s = e["type"].get<std::string>();
    if (b.contains("tag")) s += " " + b["tag"].get<std::string>();
    if (b.contains("key"))
      s += " " + b["key"].get<std::string>() + "=" + b["value"].get<std::string>();
    if (b.contains("rel")) s += " " + b["rel"].get<std::string>();
    seen.push_back(s);
  }
  // The earlier k2=two is missing because a key given with the new version is not carried over.
  // The tags were given as b, a and come back in order.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"file_add", "rel_add prev-version", "tag_add a", "tag_add b",
                                      "meta_set k1=one", "tag_add c", "meta_set k2=new"}));
  EXPECT_EQ(ops[1]["body"], (json{{"from", v2->Hash}, {"to", v1->Hash}, {"rel", "prev-version"}}));

  EXPECT_EQ(repo_->Catalog().GetTags(v2->Hash), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(repo_->Catalog().GetMeta(v2->Hash),
            (std::map<std::string, std::string>{{"k1", "one"}, {"k2", "new"}}));
  // Taking over copies the values to the new hash; the earlier version keeps its own.
  EXPECT_EQ(repo_->Catalog().GetMeta(v1->Hash),
            (std::map<std::string, std::string>{{"k1", "one"}, {"k2", "two"}}));
  EXPECT_FALSE(repo_->Catalog().IsHead(v1->Hash));
  EXPECT_TRUE(repo_->Catalog().IsHead(v2->Hash));
  EXPECT_EQ(repo_->Catalog().ResolveRef("report.txt").value_or(""), v2->Hash);
  auto heads = repo_->Catalog().ListFiles(false);
  ASSERT_TRUE(heads);
  ASSERT_EQ(heads->size(), 1u);
  EXPECT_EQ((*heads)[0].Hash, v2->Hash);

  // Removed, the new version is no head; the name falls back to the old one,
  // which still has a live relation pointing to it.
  ASSERT_TRUE(repo_->Files().TombstoneFiles(std::vector<std::string>{v2->Hash}));
  heads = repo_->Catalog().ListFiles(false);
  ASSERT_TRUE(heads);
  EXPECT_TRUE(heads->empty());
  EXPECT_EQ(repo_->Catalog().ResolveRef("report.txt").value_or(""), v1->Hash);
  EXPECT_FALSE(repo_->Catalog().IsHead(v1->Hash));
  // Removal marks the record and keeps it, so it can still be read by hash.
  EXPECT_TRUE(repo_->Catalog().FileRecord(v2->Hash)->Deleted);
}

TEST_F(ImportTest, AddingTheSameContentAsTheEarlierVersionLinksNothing) {
  auto v1 = repo_->Files().addFileInner(Source("a", "same"), "a", "", {}, {{"k", "v"}});
  ASSERT_TRUE(v1);
  const std::vector<std::string> tags{"t"};
  auto v2 = repo_->Files().addFileInner(Source("b", "same"), "a", v1->Hash, tags, {});
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->Hash, v1->Hash);
  const json ops = LastTxn();
  // With prev equal to the new hash, the link and the taking over are both skipped. A link would
  // point the file at itself, and it would no longer be a head.
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0]["type"], "file_add");
  EXPECT_EQ(ops[1]["type"], "tag_add");
  EXPECT_TRUE(repo_->Catalog().IsHead(v1->Hash));
}

TEST_F(ImportTest, AnEarlierVersionMustBeAHash) {
  // A name is refused here even where ResolveRef would accept it. The check precedes the copy, so
  // not even a blob is left.
  auto add = repo_->Files().addFileInner(Source("a", "x"), "a", "report.txt", {}, {});
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error().Text(), "invalid earlier version \"report.txt\"");
  EXPECT_EQ(repo_->OpsHigh(), 0);
  EXPECT_TRUE(BlobFiles().empty());
}

}  // namespace
}  // namespace kestrune::repo
