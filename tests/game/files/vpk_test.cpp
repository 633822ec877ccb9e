/*
 * Reads Valve pak archives through Vpk and checks the listing, the bytes and the errors. An
 * archive comes in by path through Vpk::Open or as bytes through Vpk::Parse. The tests then walk
 * entries() or look up one path with Find, and hand the entry back to the same Vpk's Read with a
 * cap on the size. Opening and reading report failure separately, so an archive can list its files
 * and still fail to read one.
 */
#include "game/files/vpk.h"

#include <gtest/gtest.h>

#include <map>

#include "game/files/test_files.h"

namespace korvane::game::files {
namespace {

using testing::MapsFile;
using testing::Slurp;

// Maps path to content, so two archives compare equal whatever order their trees list the files
// in. A failed read is reported and left out of the map, which also makes a later size or equality
// check fail.
std::map<std::string, std::string> ReadAll(const Vpk& v) {
  std::map<std::string, std::string> out;
  for (const auto& e : v.entries()) {
    auto bytes = v.Read(e, 1 << 20);
    EXPECT_TRUE(bytes.ok()) << e.path << ": " << bytes.status().ToString();
    if (bytes.ok()) out[e.path] = *bytes;
  }
  return out;
}

TEST(VpkTest, SplitAndSingleArchivesHoldTheSameFiles) {
  auto split = Vpk::Open(MapsFile("vpk/steamdb_test_dir.vpk"));
  ASSERT_TRUE(split.ok()) << split.status().ToString();
  auto single = Vpk::Open(MapsFile("vpk/steamdb_test_single.vpk"));
  ASSERT_TRUE(single.ok()) << single.status().ToString();
  EXPECT_EQ(split->version(), 2u);
  ASSERT_EQ(split->entries().size(), 3u);
  for (const auto& e : split->entries()) EXPECT_EQ(e.archive, 0) << e.path;
  // Entries of a single-file archive carry this marker in place of a data archive number.
  for (const auto& e : single->entries()) EXPECT_EQ(e.archive, kVpkEmbedded) << e.path;
  EXPECT_EQ(split->ArchivePath(0), MapsFile("vpk/steamdb_test_000.vpk"));
  // The number replaces "dir" in the file name, padded to three digits: 7 gives _007.
  EXPECT_EQ(split->ArchivePath(7), MapsFile("vpk/steamdb_test_007.vpk"));

  auto a = ReadAll(*split);
  auto b = ReadAll(*single);
  EXPECT_EQ(a, b);
  ASSERT_NE(split->Find("kitten.jpg"), nullptr);  // the root directory is stored as " "
  EXPECT_EQ(a["kitten.jpg"].size(), 16361u);
  EXPECT_EQ(a["steammessages_base.proto"].size(), 2563u);
  EXPECT_EQ(a["steammessages_clientserver.proto"].size(), 39177u);
  // The same archive held in memory reads its embedded entries too.
  auto held = Vpk::Parse(Slurp(MapsFile("vpk/steamdb_test_single.vpk")));
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(ReadAll(*held), b);
}

TEST(VpkTest, PreloadBytesComeFirst) {
  auto v = Vpk::Open(MapsFile("vpk/preload.vpk"));
  ASSERT_TRUE(v.ok()) << v.status().ToString();
  const VpkEntry* e = v->Find("lorem.txt");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->preload.size(), 56u);
  EXPECT_EQ(e->length, 588u);
  auto bytes = v->Read(*e, 1 << 20);
  ASSERT_TRUE(bytes.ok()) << bytes.status().ToString();  // the CRC covers both parts
  // 56 preloaded bytes from the tree plus 588 from the data section make 644.
  EXPECT_EQ(bytes->size(), 644u);
  EXPECT_EQ(bytes->substr(0, 56), e->preload);
  EXPECT_FALSE(v->Read(*e, 100).ok());  // over the caller's cap
}

TEST(VpkTest, Cs2SignatureSections) {
  auto tree_only = Vpk::Open(MapsFile("vpk/cs2_new_signature.vpk"));
  ASSERT_TRUE(tree_only.ok()) << tree_only.status().ToString();
  EXPECT_EQ(tree_only->entries().size(), 18u);
  EXPECT_TRUE(tree_only->signature().present);
  EXPECT_TRUE(tree_only->signature().cs2_style);
  // Its data archive is not here: listing works, reading says so.
  EXPECT_EQ(tree_only->Read(tree_only->entries()[0], 1 << 20).status().code(), Status::Code::kNotFound);

  auto signed_vpk = Vpk::Open(MapsFile("vpk/cs2_new_signature_actually_signed.vpk"));
  ASSERT_TRUE(signed_vpk.ok()) << signed_vpk.status().ToString();
  EXPECT_TRUE(signed_vpk->signature().cs2_style);
  EXPECT_EQ(signed_vpk->signature().key_size, 550u);
  EXPECT_EQ(signed_vpk->signature().signature_size, 512u);
}

TEST(VpkTest, MapArchivesReadWhole) {
  for (const char* name : {"vpk/fall_2025_rewardfx.vpk", "vpk/small_map_with_material.vpk"}) {
    auto v = Vpk::Open(MapsFile(name));
    ASSERT_TRUE(v.ok()) << name << ": " << v.status().ToString();
    EXPECT_EQ(v->entries().size(), 12u) << name;
    // Twelve results for twelve entries means that each read succeeded and no two entries share a
    // path.
    EXPECT_EQ(ReadAll(*v).size(), 12u) << name;
  }
}

TEST(VpkTest, MalformedArchivesAreRefused) {
  auto bad = Vpk::Open(MapsFile("vpk/invalid_terminator.vpk"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().code(), Status::Code::kCorruption);
  EXPECT_FALSE(Vpk::Open(MapsFile("vpk/missing_dir.vpk")).ok());

  // Every cut of a real archive is refused or reads only what is there.
  std::string whole = Slurp(MapsFile("vpk/preload.vpk"));
  // n stops one short of the full size, so the loop runs from empty input to a file missing its
  // last byte.
  for (size_t n = 0; n < whole.size(); n++) {
    auto v = Vpk::Parse(whole.substr(0, n));
    if (!v.ok()) continue;
    // A cut may leave the tree whole and lose only data, so parsing can succeed. The result is
    // dropped because either outcome is accepted here; the read only has to return.
    for (const auto& e : v->entries()) (void)v->Read(e, 1 << 20);
  }
  // A tree that claims more than the file holds.
  std::string big = whole;
  // The tree size is a little-endian 32-bit field at byte 8 of the header; setting its two low
  // bytes makes it at least 65535.
  big[8] = '\xff';
  big[9] = '\xff';
  EXPECT_FALSE(Vpk::Parse(big).ok());
  // An embedded entry pointing past the data section.
  std::string vpk = testing::WriteVpk({{"a/b.txt", "hello"}});
  ASSERT_TRUE(Vpk::Parse(vpk).ok());
  // The explicit length 2 keeps the NUL in the search string. After the name and its NUL come the
  // CRC (4 bytes), the preload size (2) and the archive index (2), so the entry's offset starts 8
  // bytes on.
  size_t offset_at = vpk.find(std::string("b\0", 2)) + 2 + 8;
  vpk[offset_at] = 1;
  EXPECT_FALSE(Vpk::Parse(vpk).ok());
}

TEST(VpkTest, WrittenArchiveRoundTrips) {
  auto v = Vpk::Parse(testing::WriteVpk({{"resource/overviews/de_x.txt", "abc"}, {"top", "x"}}));
  ASSERT_TRUE(v.ok()) << v.status().ToString();
  ASSERT_NE(v->Find("resource/overviews/de_x.txt"), nullptr);
  // Lookup ignores case: the stored path is lower case.
  ASSERT_NE(v->Find("RESOURCE/overviews/DE_X.txt"), nullptr);
  EXPECT_EQ(*v->Read(*v->Find("top"), 10), "x");
}

}  // namespace
}  // namespace korvane::game::files
