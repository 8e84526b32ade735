/*
 * Serves two commands over a file path: the basic tags and a SHA-256 digest in hex. Each command
 * body takes its argument, moves the invocation into shared ownership and hands the work to
 * run_job, which calls read_tags or fingerprint_file on the pool. read_tags opens the file once,
 * lets FFmpeg name the container, then asks TagLib and, where that yields nothing, FFmpeg's own
 * metadata dictionary. Both libraries read the same open file, so positions need care: FFmpeg's
 * callbacks keep their own, and TagLib's stream is rewound for each parser.
 */
#include "library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/apetag.h>
#include <taglib/flacfile.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/tdebuglistener.h>
#include <taglib/tfilestream.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
}

namespace morva::library {

namespace {

constexpr std::size_t kFingerprintBlock = 1 << 20;
constexpr int kProbeBuffer = 64 * 1024;

// A file descriptor closed when the job ends, on every path.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string os_reason(int err) { return std::strerror(err); }

// The file read through FFmpeg's buffered I/O over our own descriptor: no protocol is involved.
struct FdSource {
  int fd;
  int64_t pos = 0;
};

// Reads with pread at the source's own position, because TagLib's duplicate descriptor shares the
// kernel's file offset and moves it. An interrupted call is repeated, and end of file becomes
// AVERROR_EOF, since FFmpeg does not take 0 as the end.
int fd_read(void* opaque, uint8_t* buf, int size) {
  auto* src = static_cast<FdSource*>(opaque);
  for (;;) {
    const ssize_t n = ::pread(src->fd, buf, static_cast<std::size_t>(size), src->pos);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AVERROR(errno);
    if (n == 0) return AVERROR_EOF;
    src->pos += n;
    return static_cast<int>(n);
  }
}

// Moves only `pos`; a system call is needed just to learn the size. With a 1000-byte file,
// SEEK_END and offset -128 give position 872.
int64_t fd_seek(void* opaque, int64_t offset, int whence) {
  auto* src = static_cast<FdSource*>(opaque);
  struct stat st {};
  // AVSEEK_FORCE is a modifier bit that may accompany a mode, so it is masked off first.
  // AVSEEK_SIZE asks for the length and leaves the position alone.
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return ::fstat(src->fd, &st) == 0 ? st.st_size : AVERROR(errno);
    case SEEK_SET: src->pos = offset; break;
    case SEEK_CUR: src->pos += offset; break;
    case SEEK_END:
      if (::fstat(src->fd, &st) != 0) return AVERROR(errno);
      src->pos = st.st_size + offset;
      break;
    default: return AVERROR(EINVAL);
  }
  return src->pos;
}

struct IoFree {
  void operator()(AVIOContext* io) const {
    // FFmpeg may have replaced the buffer since it was allocated, so the context's current pointer
    // is freed, and before the context, which does not free it.
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct FormatClose {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the number of continuation bytes: 0x41 none, 0xC3 one, 0xE2 two, 0xF0
    // three; 0x80 fits no pattern and gives -1.
    int extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII. The length test also guards the
    // reads at `i + k` below.
    if (extra < 0 || (extra == 1 && c < 0xC2) || i + static_cast<std::size_t>(extra) >= s.size()) return false;
    // The mask drops the length bits: 0xC3 0xA9 starts as 0x03 and becomes (0x03 << 6) | 0x29 =
    // 0xE9.
    uint32_t cp = extra == 0 ? c : c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values above 0x10FFFF show only in the finished code point.
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

// The probe's file-name hint: "x.<extension>" of the last path component, or nothing when there
// is no extension or it is not valid UTF-8.
std::string format_hint(const std::string& path) {
  // Cutting the directories first keeps a dot in one of them from counting: "/a.b/song" gives no
  // hint, "/a/song.tar.gz" gives "x.gz".
  const std::size_t slash = path.find_last_of('/');
  const std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view ext = name.substr(dot + 1);
  if (!valid_utf8(ext)) return {};
  return "x." + std::string(ext);
}

void take_last(std::optional<std::string>& field, const TagLib::StringList& values) {
  // An empty list leaves the field as it was; `true` asks TagLib for UTF-8.
  if (!values.isEmpty()) field = values.back().to8Bit(true);
}

AudioTags from_properties(const TagLib::PropertyMap& map) {
  AudioTags tags;
  for (const auto& [key, values] : map) {
    if (key == "TITLE") take_last(tags.title, values);
    else if (key == "ARTIST") take_last(tags.artist, values);
    else if (key == "ALBUM") take_last(tags.album, values);
    else if (key == "GENRE") take_last(tags.genre, values);
  }
  return tags;
}

// Matroska, WebM and every container TagLib does not read: the container's own dictionary, in
// its order, the last entry of a kind winning.
AudioTags from_dictionary(const AVDictionary* dict) {
  AudioTags tags;
  const AVDictionaryEntry* e = nullptr;
  // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing the previous entry
  // back steps to the next.
  while ((e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
    if (av_strcasecmp(e->key, "title") == 0) tags.title = e->value;
    else if (av_strcasecmp(e->key, "artist") == 0) tags.artist = e->value;
    else if (av_strcasecmp(e->key, "album") == 0) tags.album = e->value;
    else if (av_strcasecmp(e->key, "genre") == 0) tags.genre = e->value;
  }
  return tags;
}

// TagLib's file over a duplicate of our descriptor (the stream closes its own copy).
struct TagStream {
  std::unique_ptr<TagLib::FileStream> stream;
  explicit TagStream(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) stream = std::make_unique<TagLib::FileStream>(copy, true);
  }
  // Rewinds because an earlier parser leaves the position wherever it stopped. The stream stays
  // owned here, so this object must outlive the TagLib file built on it.
  TagLib::IOStream* get() {
    stream->seek(0);
    return stream.get();
  }
};

template <class F>
std::optional<AudioTags> ogg_tags(TagStream& s) {
  // `false` skips the audio properties, which no field here needs.
  F file(s.get(), false);
  if (!file.isValid() || file.tag() == nullptr) return std::nullopt;
  return from_properties(file.tag()->properties());
}

// The one tag source of the container, the newest where a container carries several; nullopt
// when TagLib does not serve the container (or cannot parse the file).
std::optional<AudioTags> taglib_tags(std::string_view format, int fd) {
  // `format` is FFmpeg's demuxer name, compared whole, so the MP4 family is one string with
  // commas. An empty AudioTags means the container is served but untagged and ends the search;
  // nullopt sends the caller on to FFmpeg's dictionary.
  const auto is = [&](std::string_view name) { return format == name; };
  const bool known = is("mp3") || is("flac") || is("ogg") || is("mov,mp4,m4a,3gp,3g2,mj2") || is("wav") || is("aiff") ||
                     is("ape") || is("wv");
  if (!known) return std::nullopt;
  TagStream s(fd);
  if (!s.stream || !s.stream->isOpen()) return std::nullopt;
  if (is("mp3")) {
    TagLib::MPEG::File file(s.get(), TagLib::ID3v2::FrameFactory::instance(), false);
    if (!file.isValid()) return std::nullopt;
    // The first tag found supplies all the fields; tags are not merged. With a title in ID3v2 and
    // an artist only in ID3v1, the reply has a null artist.
    if (file.hasID3v2Tag()) return from_properties(file.ID3v2Tag()->properties());
    if (file.hasAPETag()) return from_properties(file.APETag()->properties());
    if (file.hasID3v1Tag()) return from_properties(file.ID3v1Tag()->properties());
    return AudioTags{};
  }
  if (is("flac")) {
    TagLib::FLAC::File file(s.get(), TagLib::ID3v2::FrameFactory::instance(), false);
    if (!file.isValid()) return std::nullopt;
    return file.hasXiphComment() ? from_properties(file.xiphComment()->properties()) : AudioTags{};
  }
  if (is("ogg")) {
    // The container name does not tell the codec, so the parsers are tried in turn until one
    // accepts the stream.
    if (auto t = ogg_tags<TagLib::Ogg::Vorbis::File>(s)) return t;
    if (auto t = ogg_tags<TagLib::Ogg::Opus::File>(s)) return t;
    if (auto t = ogg_tags<TagLib::Ogg::FLAC::File>(s)) return t;
    return ogg_tags<TagLib::Ogg::Speex::File>(s);
  }
  if (is("wav")) {
    TagLib::RIFF::WAV::File file(s.get(), false);
    if (!file.isValid()) return std::nullopt;
    if (file.hasID3v2Tag()) return from_properties(file.ID3v2Tag()->properties());
    if (file.hasInfoTag()) return from_properties(file.InfoTag()->properties());
    return AudioTags{};
  }
  if (is("aiff")) {
    TagLib::RIFF::AIFF::File file(s.get(), false);
    if (!file.isValid()) return std::nullopt;
    return file.hasID3v2Tag() ? from_properties(file.tag()->properties()) : AudioTags{};
  }
  if (is("ape") || is("wv")) {
    TagLib::APE::File file(s.get(), false);
    if (!file.isValid()) return std::nullopt;
    if (file.hasAPETag()) return from_properties(file.APETag()->properties());
    if (file.hasID3v1Tag()) return from_properties(file.ID3v1Tag()->properties());
    return AudioTags{};
  }
  // Just the MP4 family is left here, since `known` let nothing else through.
  TagLib::MP4::File file(s.get(), false);
  if (!file.isValid() || file.tag() == nullptr) return std::nullopt;
  return from_properties(file.tag()->properties());
}

// TagLib's and FFmpeg's diagnostics would print on standard error; the reply carries what matters.
class SilentTagLib : public TagLib::DebugListener {
 public:
  void printMessage(const TagLib::String&) override {}
};

void silence_libraries() {
  // Both settings are process-wide, and jobs may arrive on several pool threads, so they are made
  // once. The listener is static because TagLib keeps the pointer.
  static std::once_flag once;
  std::call_once(once, [] {
    static SilentTagLib listener;
    TagLib::setDebugListener(&listener);
    av_log_set_level(AV_LOG_QUIET);
  });
}

std::string av_reason(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

void library_tags(Invocation& inv, App& app) {
  // The argument must be read before `inv` is moved from. The prefix below is used only when the
  // job ends abnormally; errors from read_tags go out as they are.
  auto path = shell::arg<std::string>(inv, "path");
  if (!path) return inv.reply->error(path.error());
  auto shared = std::make_shared<Invocation>(std::move(inv));
  run_job(app, shared, "tags task: ", [p = *path]() -> shell::Result<Json> {
    auto tags = read_tags(p);
    if (!tags) return shell::err(tags.error());
    return tags_json(*tags);
  });
}

void library_fingerprint(Invocation& inv, App& app) {
  auto path = shell::arg<std::string>(inv, "path");
  if (!path) return inv.reply->error(path.error());
  auto shared = std::make_shared<Invocation>(std::move(inv));
  run_job(app, shared, "fingerprint task: ", [p = *path]() -> shell::Result<Json> {
    auto digest = fingerprint_file(p);
    if (!digest) return shell::err(digest.error());
    return Json(*digest);
  });
}

constexpr CommandEntry kLibraryCommands[] = {
    {"library_tags", Runs::Task, library_tags},
    {"library_fingerprint", Runs::Task, library_fingerprint},
};

}  // namespace

Json tags_json(const AudioTags& tags) {
  // An absent tag gives null, while a tag that is present but empty stays an empty string.
  const auto field = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json out = Json::object();
  out["title"] = field(tags.title);
  out["artist"] = field(tags.artist);
  out["album"] = field(tags.album);
  out["genre"] = field(tags.genre);
  return out;
}

shell::Result<AudioTags> read_tags(const std::string& path) {
  silence_libraries();
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return shell::err("open " + path + ": " + os_reason(errno));

  // `f`, `src` and `io` are declared in the order they depend on each other, so destruction runs
  // the other way and the callbacks' pointer to `src` stays valid.
  FdSource src{f.fd};
  auto* buffer = static_cast<unsigned char*>(av_malloc(kProbeBuffer));
  if (buffer == nullptr) return shell::err("probe " + path + ": " + av_reason(AVERROR(ENOMEM)));
  std::unique_ptr<AVIOContext, IoFree> io(avio_alloc_context(buffer, kProbeBuffer, 0, &src, fd_read, nullptr, fd_seek));
  if (!io) {
    // The context takes over the buffer only once it exists, so this path frees it by hand.
    av_free(buffer);
    return shell::err("probe " + path + ": " + av_reason(AVERROR(ENOMEM)));
  }
  // An empty file has no container at all, whatever its name says.
  struct stat st {};
  if (::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
    return shell::err("probe " + path + ": " + av_reason(AVERROR_EOF));
  const std::string hint = format_hint(path);
  const AVInputFormat* format = nullptr;
  const int probed = av_probe_input_buffer2(io.get(), &format, hint.c_str(), nullptr, 0, 0);
  if (probed < 0 || format == nullptr) return shell::err("probe " + path + ": " + av_reason(probed < 0 ? probed : AVERROR_INVALIDDATA));

  if (auto tags = taglib_tags(format->name, f.fd)) return *tags;

  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) return shell::err("probe " + path + ": " + av_reason(AVERROR(ENOMEM)));
  // With `pb` set, FFmpeg reads through our callbacks and uses the hint only as a name, so no file
  // called "x.<extension>" is opened.
  raw->pb = io.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  avio_seek(io.get(), 0, SEEK_SET);
  // Only the header is read: metadata, never a packet.
  const int opened = avformat_open_input(&raw, hint.c_str(), format, nullptr);
  // On failure avformat_open_input has already freed `raw`, so it gets an owner only after
  // success. Declared after `io`, `ctx` is also closed first.
  if (opened < 0) return shell::err("probe " + path + ": " + av_reason(opened));
  std::unique_ptr<AVFormatContext, FormatClose> ctx(raw);
  return from_dictionary(ctx->metadata);
}

// Hashes the bytes as they come, so short reads do not change the result. An empty file is no
// error here: it gives the digest of no bytes.
shell::Result<std::string> fingerprint_file(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return shell::err("open " + path + ": " + os_reason(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return shell::err("read " + path + ": digest unavailable");
  std::vector<unsigned char> block(kFingerprintBlock);
  for (;;) {
    const ssize_t n = ::read(f.fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return shell::err("read " + path + ": " + os_reason(errno));
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), block.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Two characters a byte, high half first: 0xAF becomes "af", and a 32-byte SHA-256 digest gives
  // 64 characters.
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

// The span points at a constant with static storage, so it stays valid for the whole run.
std::span<const CommandEntry> library_commands() { return kLibraryCommands; }

}  // namespace morva::library
