// The analysis files' strict Base64, their folder names, and the companion image's layout.
#include <gtest/gtest.h>

#include "onelibrary/anlz.h"
#include "onelibrary/ext_image.h"

using namespace morva::onelibrary;
using morva::shell::Json;

namespace {

// The leading slash is part of what is hashed: the two spellings of the same track path land in
// different folders, P07D and P039. An empty path gives zero for both parts.
TEST(OneLibraryFiles, FolderNamesAndHashes) {
  struct Case {
    std::string path, p, hash;
  } cases[] = {
      {"abc", "P071", "0001FB1B"},
      {"", "P000", "00000000"},
      {"/Contents/UnknownArtist/UnknownAlbum/a.mp3", "P07D", "00012BE9"},
      {"Contents/UnknownArtist/UnknownAlbum/a.mp3", "P039", "0002B39B"},
  };
  for (const auto& c : cases) EXPECT_EQ(anlz_path_json(anlz_path_hash(c.path)), (Json{{"hash", c.hash}, {"p", c.p}})) << c.path;
  // Above U+FFFF a character counts as its code point's low 16 bits, not as two halves.
  std::uint32_t h = 0;
  // Each character goes through both steps and is added in each. From 0 the first gives 62976, the
  // second 2381374464, and the remainder by 200003 is 138746. Longer paths wrap at 32 bits before
  // the remainder is taken.
  h = h * 0x5BC9u + 0xF600u;
  h = h * 0x93B5u + 0xF600u;
  // The four bytes are the UTF-8 form of U+1F600, whose low 16 bits are F600. As halves, D83D and
  // DE00 would run the two steps twice and give another hash.
  EXPECT_EQ(anlz_path_hash("\xF0\x9F\x98\x80").hash, h % 200003u);
}

TEST(OneLibraryFiles, StrictBase64) {
  // In "QQ==" the second Q is 010000 and only its top two bits complete the byte 01000001. R is
  // 010001, so "QR==" leaves a set bit over and is refused rather than rounded down to "A".
  struct Case {
    std::string text;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"", true, ""},
      {"QQ==", true, "A"},
      {"QUI=", true, "AB"},
      {"QUJD", true, "ABC"},
      {"+/+/", true, "\xFB\xFF\xBF"},
      {"QQ", false, ""},        // padding missing
      {"QR==", false, ""},      // unused bits set
      {"QUJ=", false, ""},      // unused bits set
      {"QQ==QQ==", false, ""},  // padding inside
      {"Q===", false, ""},
      {"QU\nJD", false, ""},
      {"QU JD", false, ""},
      {"QUJ-", false, ""},  // URL alphabet
  };
  for (const auto& c : cases) {
    auto r = decode_anlz_bytes(c.text);
    // Stops at a wrong verdict, so the bytes below are read only from a result that holds some.
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(std::string(r->begin(), r->end()), c.bytes) << c.text;
    }
  }
}

TEST(OneLibraryFiles, AnalysisRecords) {
  // A record may be an object or an array of path and bytes in that order. The extra member "name"
  // is ignored, and empty bytes are valid.
  auto ok = read_anlz_specs(Json::parse(R"([{"rel_path": "a", "bytes": "QQ==", "name": "x"}, ["b", ""]])"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].bytes, std::vector<unsigned char>{'A'});
  EXPECT_EQ(read_anlz_specs(Json::parse(R"([{"rel_path": "a"}])")).error(), "missing field `bytes`");
  // A repeat arrives only through the bridge's parser, which keeps every member.
  Json twice = Json::array({Json::object()});
  // The cast reaches the plain container under the JSON object, where emplace_back adds a member
  // without looking for an equal key.
  auto& members = static_cast<Json::object_t::Container&>(twice[0].get_ref<Json::object_t&>());
  members.emplace_back("rel_path", "a");
  members.emplace_back("bytes", "");
  members.emplace_back("rel_path", "b");
  EXPECT_EQ(read_anlz_specs(twice).error(), "duplicate field `rel_path`");

  // The refused names must be recognised whatever their case and despite doubled slashes or "."
  // parts, and with ".tmp" added too. The path with a zero byte is built with its length, since
  // the literal alone would end after "a".
  struct Case {
    std::string path;
    bool ok;
  } paths[] = {{"PIONEER/USBANLZ/P001/00000001/ANLZ0000.DAT", true},
               {"/PIONEER/x", false},
               {"PIONEER/../../x", false},
               {std::string("a\0b", 3), false},
               {"", false},
               {"PIONEER/rekordbox/exportLibrary.db", false},
               {"pioneer//REKORDBOX/./ExportLibrary.DB.tmp", false},
               {"PIONEER/rekordbox/exportExt.pdb", false},
               {"PIONEER/rekordbox/other", true}};
  for (const auto& c : paths) EXPECT_EQ(static_cast<bool>(check_anlz_paths({AnlzFileSpec{c.path, {}}})), c.ok) << c.path;
}

// Reads little-endian: the bytes 00 10 00 00 give 4096. The top byte is widened to unsigned first,
// because shifting a promoted int left by 24 would reach the sign bit from 0x80 up.
std::uint32_t u32(std::size_t at) {
  const auto& b = EXPORT_EXT_IMAGE;
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint32_t u16(std::size_t at) { return EXPORT_EXT_IMAGE[at] | EXPORT_EXT_IMAGE[at + 1] << 8; }

TEST(OneLibraryFiles, CompanionImageLayout) {
  // 18 pages of 4096 bytes, numbered 0 to 17.
  EXPECT_EQ(EXPORT_EXT_IMAGE.size(), 73728u);
  EXPECT_EQ(u32(4), 4096u);
  EXPECT_EQ(u32(8), 9u);
  // Only tables 3 and 7 have data pages; table 3's chain runs 7 → 8 → 20, past the file's end.
  for (std::uint32_t t = 0; t < 9; ++t) {
    // The table entries follow a 28-byte header, 16 bytes each, so table 3 starts at 76.
    const std::size_t e = 28 + 16 * t;
    EXPECT_EQ(u32(e), t);
    EXPECT_EQ(u32(e + 8) != u32(e + 12), t == 3 || t == 7) << t;
  }
  const std::uint32_t first = u32(28 + 16 * 3 + 8);
  EXPECT_EQ(first, 7u);
  // The word at byte 12 of a page names the next page in its chain.
  const std::uint32_t second = u32(first * 4096 + 12);
  EXPECT_EQ(second, 8u);
  EXPECT_EQ(u32(second * 4096 + 12), 20u);
  EXPECT_GE(u32(second * 4096 + 12) * 4096, EXPORT_EXT_IMAGE.size());
  for (int zero : {2, 4, 6, 10, 12, 14})
    for (std::size_t i = 0; i < 4096; ++i) ASSERT_EQ(EXPORT_EXT_IMAGE[zero * 4096 + i], 0) << zero;

  // The tag page: live rows, used heap, slot offsets, names and the extra bytes of slots 0 and 19.
  const std::size_t page = 8 * 4096;
  EXPECT_EQ(u16(page + 28), 24u);
  EXPECT_EQ(u16(page + 30), 3860u);
  EXPECT_EQ(u16(page + 32), 28u);
  // Slot offsets grow backwards from the page end in groups of 36 bytes: 16 offsets of two bytes,
  // then two more words. Slot 0 is read at 4090, slot 15 at 4060, slot 16 at 4054 and slot 75 at
  // 3924.
  const auto slot_offset = [&](std::size_t slot) { return u16(page + 4096 - 36 * (slot / 16) - 6 - 2 * (slot % 16)); };
  EXPECT_EQ(slot_offset(0), 0u);
  EXPECT_EQ(slot_offset(1), 48u);
  EXPECT_EQ(slot_offset(2), 100u);
  EXPECT_EQ(slot_offset(4), 200u);
  EXPECT_EQ(slot_offset(75), 3804u);
  // One mask word per group of 16 slots. The bits of slots 0 to 27 are set and those of 28 to 47
  // clear, yet later slots such as 75 still have an offset and a readable name.
  EXPECT_EQ(u16(page + 4092), 0xFFFFu);
  EXPECT_EQ(u16(page + 4092 - 36), 0x0FFFu);
  EXPECT_EQ(u16(page + 4092 - 72), 0u);
  const auto name = [&](std::size_t slot) {
    const std::size_t row = page + 40 + slot_offset(slot);
    // The length byte counts itself and is stored doubled plus one: "Genre" has 13, and (13 - 1) /
    // 2 - 1 is 5.
    const std::size_t len = (EXPORT_EXT_IMAGE[row + 31] - 1) / 2 - 1;
    return std::string(reinterpret_cast<const char*>(&EXPORT_EXT_IMAGE[row + 32]), len);
  };
  EXPECT_EQ(name(0), "Genre");
  EXPECT_EQ(name(19), "Second Floor");
  EXPECT_EQ(name(27), "My Comment");
  EXPECT_EQ(name(75), "Second Floor");
  // Both offsets point at the second byte after the name: "Genre" ends before 37, "Second Floor"
  // before 44. The slots 28 places further on hold 0 there.
  EXPECT_EQ(EXPORT_EXT_IMAGE[page + 40 + slot_offset(0) + 38], 3);
  EXPECT_EQ(EXPORT_EXT_IMAGE[page + 40 + slot_offset(28) + 38], 0);
  EXPECT_EQ(EXPORT_EXT_IMAGE[page + 40 + slot_offset(19) + 45], 0x6D);
  EXPECT_EQ(EXPORT_EXT_IMAGE[page + 40 + slot_offset(47) + 45], 0);
  // The field at byte 2 of a row is its slot number times 32, here 960.
  EXPECT_EQ(u16(page + 40 + slot_offset(30) + 2), 30u * 32);
  // Table 7's single row.
  EXPECT_EQ(u32(16 * 4096 + 40 + 24), 0xE4218517u);
  EXPECT_EQ(u16(16 * 4096 + 4092), 1u);
}

}  // namespace
