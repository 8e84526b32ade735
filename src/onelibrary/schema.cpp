/*
 * Holds the database layout as data and derives two things from the same definition strings: the
 * column names of a table and the SQL that creates the tables. Because both come from one text, a
 * column added to a definition appears in the CREATE TABLE statement and in the column list
 * together, at the same place. The array keeps its own order, while the SQL text is sorted by name
 * and built once at program start. Tables without a primary key, such as playlist_content, accept
 * the same row twice.
 */
#include "onelibrary/schema.h"

#include <algorithm>

namespace morva::onelibrary {

// The device format's own table and column names, spelled as its players read them
// ("isComplation", "OutFileOffsetInBlock" included).
const std::array<ExportTable, 22> EXPORT_TABLES = {{
    ExportTable{"content",
                "content_id integer primary key, title varchar, titleForSearch varchar, subtitle varchar, "
                "bpmx100 integer, length integer, trackNo integer, discNo integer, artist_id_artist integer, "
                "artist_id_remixer integer, artist_id_originalArtist integer, artist_id_composer integer, "
                "artist_id_lyricist integer, album_id integer, genre_id integer, label_id integer, key_id integer, "
                "color_id integer, image_id integer, djComment varchar, rating integer, releaseYear integer, "
                "releaseDate varchar, dateCreated varchar, dateAdded varchar, path varchar, fileName varchar, "
                "fileSize integer, fileType integer, bitrate integer, bitDepth integer, samplingRate integer, "
                "isrc varchar, djPlayCount integer, isHotCueAutoLoadOn integer, isKuvoDeliverStatusOn integer, "
                "kuvoDeliveryComment varchar, masterDbId integer, masterContentId integer, "
                "analysisDataFilePath varchar, analysedBits integer, contentLink integer, hasModified integer, "
                "cueUpdateCount integer, analysisDataUpdateCount integer, informationUpdateCount integer"},
    ExportTable{"artist", "artist_id integer primary key, name varchar, nameForSearch varchar"},
    ExportTable{"album",
                "album_id integer primary key, name varchar, artist_id integer, image_id integer, "
                "isComplation integer, nameForSearch varchar"},
    ExportTable{"genre", "genre_id integer primary key, name varchar"},
    ExportTable{"label", "label_id integer primary key, name varchar"},
    ExportTable{"key", "key_id integer primary key, name varchar"},
    ExportTable{"color", "color_id integer primary key, name varchar"},
    ExportTable{"image", "image_id integer primary key, path varchar"},
    ExportTable{"cue",
                "cue_id integer primary key, content_id integer, kind integer, colorTableIndex integer, "
                "cueComment varchar, isActiveLoop integer, beatLoopNumerator integer, beatLoopDenominator integer, "
                "inUsec integer, outUsec integer, in150FramePerSec integer, out150FramePerSec integer, "
                "inMpegFrameNumber integer, outMpegFrameNumber integer, inMpegAbs integer, outMpegAbs integer, "
                "inDecodingStartFramePosition integer, outDecodingStartFramePosition integer, "
                "inFileOffsetInBlock integer, OutFileOffsetInBlock integer, inNumberOfSampleInBlock integer, "
                "outNumberOfSampleInBlock integer"},
    ExportTable{"playlist",
                "playlist_id integer primary key, sequenceNo integer, name varchar, image_id integer, "
                "attribute integer, playlist_id_parent integer"},
    ExportTable{"playlist_content", "playlist_id integer, content_id integer, sequenceNo integer"},
    ExportTable{"history",
                "history_id integer primary key, sequenceNo integer, name varchar, attribute integer, "
                "history_id_parent integer"},
    ExportTable{"history_content", "history_id integer, content_id integer, sequenceNo integer"},
    ExportTable{"hotCueBankList",
                "hotCueBankList_id integer primary key, sequenceNo integer, name varchar, image_id integer, "
                "attribute integer, hotCueBankList_id_parent integer"},
    ExportTable{"hotCueBankList_cue", "hotCueBankList_id integer, cue_id integer, sequenceNo integer"},
    ExportTable{"myTag",
                "myTag_id integer primary key, sequenceNo integer, name varchar, attribute integer, "
                "myTag_id_parent integer"},
    ExportTable{"myTag_content", "myTag_id integer, content_id integer"},
    ExportTable{"menuItem", "menuItem_id integer primary key, kind integer, name varchar"},
    ExportTable{"category",
                "category_id integer primary key, menuItem_id integer, sequenceNo integer, isVisible integer"},
    ExportTable{"sort",
                "sort_id integer primary key, menuItem_id integer, sequenceNo integer, isVisible integer, "
                "isSelectedAsSubColumn integer"},
    ExportTable{"property",
                "deviceName varchar, dbVersion varchar, numberOfContents integer, createdDate varchar, "
                "backGroundColorType integer, myTagMasterDBID integer"},
    ExportTable{"recommendedLike", "content_id_1 integer, content_id_2 integer, rating integer, createdDate integer"},
}};

// Cuts the definition at each comma and blank and keeps the first word of every piece. For
// playlist_content, "playlist_id integer, content_id integer, sequenceNo integer" gives
// playlist_id, content_id and sequenceNo. An empty definition gives no names. The names are
// copies, so the result does not depend on the table. The separator must be exactly a comma and
// one blank, and a type written like decimal(10, 2) would be cut in two.
std::vector<std::string> ExportTable::columns() const {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < definition.size()) {
    std::size_t end = definition.find(", ", at);
    // The last column has no separator after it, so it runs to the end of the text.
    if (end == std::string_view::npos) end = definition.size();
    const std::string_view column = definition.substr(at, end - at);
    // Without a blank, find returns npos and substr keeps the whole piece.
    out.emplace_back(column.substr(0, column.find(' ')));
    // After the last column this passes the end of the text, which stops the loop.
    at = end + 2;
  }
  return out;
}

namespace {

std::string schema_sql() {
  // Pointers are sorted instead of the tables, since EXPORT_TABLES is const and its order matters
  // elsewhere.
  std::vector<const ExportTable*> by_name;
  for (const auto& t : EXPORT_TABLES) by_name.push_back(&t);
  // A name sorts before its own extensions, so playlist comes before playlist_content; content,
  // first in the array, lands after color.
  std::sort(by_name.begin(), by_name.end(), [](const ExportTable* a, const ExportTable* b) { return a->name < b->name; });
  std::string sql;
  for (const ExportTable* t : by_name) {
    sql += "CREATE TABLE ";
    // Names go in unquoted, so each one must be readable by SQLite as a bare identifier.
    sql += t->name;
    sql += '(';
    sql += t->definition;
    sql += ");\n";
  }
  return sql;
}

}  // namespace

// EXPORT_TABLES is defined above in the same file, so it is ready when this runs; keep that order.
const std::string EXPORT_SCHEMA_SQL = schema_sql();

}  // namespace morva::onelibrary
