/*
 * Builds a page-based database image in memory at program start and keeps it as a constant. Page 0
 * gets the directory of nine tables, each table's first page becomes an index, and just the tag
 * and column tables also get a data page, 8 and 16. The buffer starts zeroed and the writers leave
 * gaps, so unwritten bytes and whole pages such as 2 and 4 stay zero. Each writer fills its own
 * page from constants, so the page calls could run in another order.
 */
#include "onelibrary/ext_image.h"

#include <string_view>

namespace morva::onelibrary {

namespace {

using Image = std::array<std::uint8_t, kExtPageSize * kExtPages>;

// Little-endian writers into one page.
struct Page {
  std::uint8_t* p;
  void u8(std::size_t at, std::uint32_t v) const { p[at] = static_cast<std::uint8_t>(v); }
  void u16(std::size_t at, std::uint32_t v) const {
    u8(at, v & 0xFF);
    u8(at + 1, (v >> 8) & 0xFF);
  }
  void u32(std::size_t at, std::uint32_t v) const {
    u16(at, v & 0xFFFF);
    u16(at + 2, v >> 16);
  }
};

constexpr std::uint32_t kTables = 9;
constexpr std::uint32_t kTagTable = 3;
constexpr std::uint32_t kTagDataPage = 8;
constexpr std::uint32_t kColumnTable = 7;
constexpr std::uint32_t kColumnDataPage = 16;
constexpr std::uint32_t kNoPage = 0x03FFFFFF;

// The directory: per table its type, empty-candidate page, first and last page.
struct TableEntry {
  std::uint32_t empty_candidate, first, last;
};
// Indexed by table number. A table has a data page exactly when last differs from first, as table
// 3 does with pages 7 and 8. Candidates 18 to 20 lie past the image's end.
constexpr TableEntry kDirectory[kTables] = {{2, 1, 1},   {4, 3, 3},   {6, 5, 5},   {20, 7, 8},  {10, 9, 9},
                                            {12, 11, 11}, {14, 13, 13}, {19, 15, 16}, {18, 17, 17}};

// The default tag tree: four categories, each followed by its tags.
struct Tag {
  std::string_view name;
  // Parent 0 marks a category; otherwise it is a category's id, so Techno with parent 1 belongs
  // under Genre. Positions count from 0 within one parent.
  std::uint32_t parent, position, id;
};
constexpr Tag kTags[28] = {
    {"Genre", 0, 0, 1},
    {"Acid House", 1, 0, 0x38DF9BFF},     {"Deep House", 1, 1, 0xEBC3A285},  {"Techno", 1, 2, 0x6D9F866D},
    {"Nu Disco", 1, 3, 0x8945988F},       {"Electro House", 1, 4, 0xEAA72E77}, {"Bass Music", 1, 5, 0x6DE5F9DA},
    {"Trap", 1, 6, 0x7CD3D336},
    {"Components", 0, 1, 2},
    {"Synth", 2, 0, 0x6D41B214},          {"Vocal", 2, 1, 0x211378C7},       {"Beat", 2, 2, 0xFA76A010},
    {"Sub Bass", 2, 3, 0x979AABA8},       {"Percussion", 2, 4, 0x2373557A},  {"Piano", 2, 5, 0xCA7F1B82},
    {"Dark", 2, 6, 0x3DA5B158},           {"Upper", 2, 7, 0xE8F926F7},
    {"Situation", 0, 2, 3},
    {"Main Floor", 3, 0, 0x097D644A},     {"Second Floor", 3, 1, 0x63682131}, {"Lounge", 3, 2, 0x935A8BA5},
    {"Mid Night", 3, 3, 0xE0567B3F},      {"Morning", 3, 4, 0xC71678DD},     {"Build up", 3, 5, 0xE2385E89},
    {"Peak Time", 3, 6, 0x39E37CD7},      {"Build down", 3, 7, 0x5DED7ADC},
    {"Untitled Column", 0, 3, 4},
    {"My Comment", 4, 0, 0x9264BB21},
};
constexpr std::size_t kTagSlots = 76;
constexpr std::size_t kHeap = 40;

void file_header(Page pg) {
  pg.u32(4, kExtPageSize);
  pg.u32(8, kTables);
  pg.u32(12, 21);  // first free page
  pg.u32(16, 5);
  pg.u32(20, 302);  // sequence
  for (std::uint32_t t = 0; t < kTables; ++t) {
    const std::size_t at = 28 + 16 * t;
    pg.u32(at, t);
    pg.u32(at + 4, kDirectory[t].empty_candidate);
    pg.u32(at + 8, kDirectory[t].first);
    pg.u32(at + 12, kDirectory[t].last);
  }
}

void page_header(Page pg, std::uint32_t number, std::uint32_t table, std::uint32_t next, std::uint32_t sequence) {
  pg.u32(4, number);
  pg.u32(8, table);
  pg.u32(12, next);
  pg.u32(16, sequence);
}

// The first page of every table: an index that points at its data page, if it has one.
void index_page(Page pg, std::uint32_t table) {
  const TableEntry& e = kDirectory[table];
  const bool has_data = e.last != e.first;
  const std::uint32_t data = e.last;
  // The column table's data page is linked in the header but gets no index entry. The tag table's
  // single entry is 8 * 8 = 64, and the other 1003 hold the filler.
  const std::uint32_t used = table == kTagTable ? 1 : 0;
  page_header(pg, e.first, table, has_data ? data : e.empty_candidate, table == kTagTable ? 298 : 1);
  pg.u8(27, 0x64);
  pg.u16(32, 0x1FFF);
  pg.u16(34, 0x1FFF);
  pg.u16(36, 0x03EC);
  pg.u16(38, used);
  pg.u32(40, e.first);
  pg.u32(44, has_data ? data : kNoPage);
  pg.u32(48, kNoPage);
  pg.u16(56, used);
  pg.u16(58, 0x1FFF);
  for (std::size_t i = 0; i < 1004; ++i) pg.u32(60 + 4 * i, i < used ? data * 8 : 0x1FFFFFF8);
}

void data_header(Page pg, std::uint32_t number, std::uint32_t table, std::uint32_t next, std::uint32_t sequence,
                 std::uint32_t slots, std::uint32_t b25, std::uint32_t b26, std::uint32_t kind, std::uint32_t free,
                 std::uint32_t used, std::uint32_t live) {
  page_header(pg, number, table, next, sequence);
  pg.u8(24, slots);
  pg.u8(25, b25);
  pg.u8(26, b26);
  pg.u8(27, kind);
  pg.u16(28, free);
  pg.u16(30, used);
  pg.u16(32, live);
}

// The row index at the page's end, in groups of 16 slots growing downwards.
void row_index(Page pg, const std::size_t* offsets, std::size_t slots, std::size_t live) {
  for (std::size_t g = 0; g * 16 < slots; ++g) {
    // A full group takes 36 bytes: a 16-bit presence mask stored twice and 16 offsets below it.
    // Slot 17 is group 1, bit 1, so base is 4060 and its offset goes to 4052. With 28 live slots
    // the masks are 0xFFFF, 0x0FFF, then zeros.
    const std::size_t base = kExtPageSize - 36 * g;
    std::uint32_t present = 0;
    for (std::size_t i = 0; i < 16 && g * 16 + i < slots; ++i) {
      const std::size_t slot = g * 16 + i;
      pg.u16(base - 6 - 2 * i, static_cast<std::uint32_t>(offsets[slot]));
      if (slot < live) present |= 1u << i;
    }
    pg.u16(base - 4, present);
    pg.u16(base - 2, present);
  }
}

// One tag row at heap offset `at`; returns the offset just past its second string.
std::size_t tag_row(Page pg, std::size_t at, std::size_t slot, const Tag& tag) {
  const std::size_t r = kHeap + at;
  const bool category = tag.parent == 0;
  pg.u16(r, 0x0680);
  pg.u16(r + 2, static_cast<std::uint32_t>(slot * 32));
  pg.u32(r + 12, tag.parent);
  pg.u32(r + 16, tag.position);
  pg.u32(r + 20, tag.id);
  pg.u8(r + 27, category ? 1 : 0);
  pg.u8(r + 28, 3);
  pg.u8(r + 29, 31);
  // Byte 30 is where the second string starts and byte 31 is the first string's length code. For
  // Genre, with 5 characters, they are 37 and 13. The code must fit one byte, so a name can have
  // at most 126 characters.
  pg.u8(r + 30, static_cast<std::uint32_t>(31 + 1 + tag.name.size()));
  pg.u8(r + 31, static_cast<std::uint32_t>((tag.name.size() + 1) * 2 + 1));
  for (std::size_t i = 0; i < tag.name.size(); ++i) pg.u8(r + 32 + i, static_cast<unsigned char>(tag.name[i]));
  pg.u8(r + 32 + tag.name.size(), 3);  // the empty second string
  return at + 33 + tag.name.size();
}

// The tag table: 28 live rows, then slots 28 to 75 holding copies of them, each slot starting
// at the first multiple of 4 at least 8 bytes past the previous row.
void tag_page(Page pg) {
  std::size_t offsets[kTagSlots];
  std::size_t at = 0;
  for (std::size_t slot = 0; slot < kTagSlots; ++slot) {
    offsets[slot] = at;
    const std::size_t end = tag_row(pg, at, slot, kTags[slot % 28]);
    // Adding 3 before the division rounds up: Genre ends at 38, so the next row starts at (38 +
    // 11) / 4 * 4 = 48.
    at = (end + 8 + 3) / 4 * 4;
  }
  // Bytes two live rows carry after their second string (not their copies).
  pg.u8(kHeap + offsets[0] + 38, 3);
  pg.u8(kHeap + offsets[19] + 45, 0x6D);
  pg.u8(kHeap + offsets[19] + 46, 0x6E);
  pg.u8(kHeap + offsets[19] + 47, 0x03);
  // The rows end at heap offset 3860, which is page offset 3900, and the index of 76 slots reaches
  // down to 3924, so 24 bytes stay free. That 24 is a constant: changing a name's length or the
  // slot count means working it out again.
  data_header(pg, kTagDataPage, kTagTable, 20, 298, kTagSlots, 128, 3, 0x34, 24, static_cast<std::uint32_t>(at), 28);
  row_index(pg, offsets, kTagSlots, 28);
}

void column_page(Page pg) {
  // The 60 heap bytes end at page offset 100 and the one slot's offset sits at 4090, which gives
  // 3990 free.
  data_header(pg, kColumnDataPage, kColumnTable, 19, 1, 1, 32, 0, 0x24, 3990, 60, 1);
  const std::size_t r = kHeap;
  pg.u16(r, 0x0700);
  pg.u32(r + 24, 0xE4218517);
  pg.u8(r + 28, 3);
  for (std::uint32_t i = 0; i < 5; ++i) {
    // Five empty strings: bytes 29 to 33 point at bytes 34 to 38, each holding the length code of
    // an empty string.
    pg.u8(r + 29 + i, 34 + i);
    pg.u8(r + 34 + i, 3);
  }
  const std::size_t offsets[1] = {0};
  row_index(pg, offsets, 1, 1);
}

Image build() {
  Image image{};
  const auto page = [&](std::size_t n) { return Page{image.data() + n * kExtPageSize}; };
  file_header(page(0));
  for (std::uint32_t t = 0; t < kTables; ++t) index_page(page(kDirectory[t].first), t);
  tag_page(page(kTagDataPage));
  column_page(page(kColumnDataPage));
  return image;
}

}  // namespace

// The order of initialisation against globals of other source files is not fixed, so their
// initialisers must not read this.
const Image EXPORT_EXT_IMAGE = build();

}  // namespace morva::onelibrary
