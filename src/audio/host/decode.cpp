#include "audio/host/decode.h"

#include "audio/host/pcm_cache.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

namespace morva::audio::host {

namespace {

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

struct FormatCloser {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

float sample_at(const AVFrame* f, AVSampleFormat fmt, int channel, int channels, int i) {
  const bool planar = av_sample_fmt_is_planar(fmt);
  const int idx = planar ? i : i * channels + channel;
  const uint8_t* base = planar ? f->extended_data[channel] : f->extended_data[0];
  switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_U8: return (static_cast<float>(base[idx]) - 128.0f) / 128.0f;
    case AV_SAMPLE_FMT_S16: return static_cast<float>(reinterpret_cast<const int16_t*>(base)[idx]) / 32768.0f;
    case AV_SAMPLE_FMT_S32:
      return static_cast<float>(static_cast<double>(reinterpret_cast<const int32_t*>(base)[idx]) / 2147483648.0);
    case AV_SAMPLE_FMT_S64:
      return static_cast<float>(static_cast<double>(reinterpret_cast<const int64_t*>(base)[idx]) / 9223372036854775808.0);
    case AV_SAMPLE_FMT_FLT: return reinterpret_cast<const float*>(base)[idx];
    case AV_SAMPLE_FMT_DBL: return static_cast<float>(reinterpret_cast<const double*>(base)[idx]);
    default: return 0.0f;
  }
}

// Appends one channel of a decoded frame; the common formats copy without a generic per-sample
// dispatch, and nothing is zero-filled first.
void append_channel(const AVFrame* f, AVSampleFormat fmt, int channel, int channels, std::vector<float>& out) {
  const int n = f->nb_samples;
  switch (fmt) {
    case AV_SAMPLE_FMT_FLTP: {
      const float* src = reinterpret_cast<const float*>(f->extended_data[channel]);
      out.insert(out.end(), src, src + n);
      return;
    }
    case AV_SAMPLE_FMT_FLT: {
      const float* src = reinterpret_cast<const float*>(f->extended_data[0]) + channel;
      for (int i = 0; i < n; ++i) out.push_back(src[static_cast<std::size_t>(i) * channels]);
      return;
    }
    case AV_SAMPLE_FMT_S16P: {
      const int16_t* src = reinterpret_cast<const int16_t*>(f->extended_data[channel]);
      for (int i = 0; i < n; ++i) out.push_back(static_cast<float>(src[i]) / 32768.0f);
      return;
    }
    case AV_SAMPLE_FMT_S16: {
      const int16_t* src = reinterpret_cast<const int16_t*>(f->extended_data[0]) + channel;
      for (int i = 0; i < n; ++i) out.push_back(static_cast<float>(src[static_cast<std::size_t>(i) * channels]) / 32768.0f);
      return;
    }
    case AV_SAMPLE_FMT_S32: {
      const int32_t* src = reinterpret_cast<const int32_t*>(f->extended_data[0]) + channel;
      for (int i = 0; i < n; ++i)
        out.push_back(static_cast<float>(static_cast<double>(src[static_cast<std::size_t>(i) * channels]) / 2147483648.0));
      return;
    }
    case AV_SAMPLE_FMT_S32P: {
      const int32_t* src = reinterpret_cast<const int32_t*>(f->extended_data[channel]);
      for (int i = 0; i < n; ++i) out.push_back(static_cast<float>(static_cast<double>(src[i]) / 2147483648.0));
      return;
    }
    default:
      for (int i = 0; i < n; ++i) out.push_back(sample_at(f, fmt, channel, channels, i));
  }
}

// Decoders report a bad packet in several ways (FFmpeg's AAC decoder answers EPERM or
// AVERROR_PATCHWELCOME, others AVERROR_INVALIDDATA); each loses that packet only. What ends the
// decode is the codec context itself failing: out of memory, or a bug the decoder reports.
bool packet_error(int r) { return r != AVERROR(ENOMEM) && r != AVERROR_BUG && r != AVERROR_BUG2 && r != AVERROR_EXTERNAL; }

// The probe's error in words a user can act on.
std::string probe_text(int r) {
  if (r == AVERROR_INVALIDDATA || r == AVERROR(EINVAL)) return "no audio stream could be recognised";
  return av_text(r);
}

// The reservation made from a container's claimed length: at most about six minutes at 48 kHz
// (64 MiB a channel). Longer tracks grow past it; a file that lies about its length or its rate
// cannot make the decoder ask for gigabytes it will never fill.
constexpr double kMaxReservedFrames = 1 << 24;

struct Decoding {
  const std::string& path;
  DecodedPcm out;
  bool any = false;
  double rate = 0;
  int channels = 0;
  std::size_t expected_frames = 0;
};

// Takes every frame the decoder has ready. An error text on a fatal condition, else empty.
std::string drain(AVCodecContext* codec, AVFrame* frame, Decoding& d) {
  for (;;) {
    const int r = avcodec_receive_frame(codec, frame);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
    if (r < 0 && !packet_error(r)) return "decode " + d.path + ": " + av_text(r);
    if (r < 0) continue;  // the decoder has dropped the bad packet
    if (frame->nb_samples <= 0) {
      av_frame_unref(frame);
      continue;
    }
    const int c = std::max(1, frame->ch_layout.nb_channels);
    const double rate = frame->sample_rate;
    if (!d.any) {
      d.any = true;
      d.rate = rate;
      d.channels = c;
      d.out.channels.resize(static_cast<std::size_t>(std::min(c, 2)));
      // Room for the track up front (from the container's duration, with a margin, bounded),
      // so the channels are not copied again and again as they grow.
      for (auto& ch : d.out.channels) reserve_samples(ch, d.expected_frames);
    } else if (std::fabs(rate - d.rate) >= 0.5 || c != d.channels) {
      return "stream parameters changed mid-file in " + d.path;
    }
    const auto fmt = static_cast<AVSampleFormat>(frame->format);
    for (int k = 0; k < std::min(c, 2); ++k) append_channel(frame, fmt, k, c, d.out.channels[static_cast<std::size_t>(k)]);
    av_frame_unref(frame);
  }
}

}  // namespace

Result<DecodedPcm> decode_file(const std::string& path) {
  // Opened ourselves first so that a missing or unreadable file reports the system's reason.
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    const bool empty = std::fgetc(f) == EOF;
    std::fclose(f);
    if (empty) return Error{"probe " + path + ": the file is empty"};
  } else {
    return Error{"open " + path + ": " + std::strerror(errno)};
  }
  av_log_set_level(AV_LOG_QUIET);
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  AVFormatContext* raw = nullptr;
  // The "file:" prefix keeps a colon in the path from naming another protocol.
  const std::string url = "file:" + path;
  int r = avformat_open_input(&raw, url.c_str(), nullptr, &opts);
  av_dict_free(&opts);
  if (r < 0) return Error{"probe " + path + ": " + probe_text(r)};
  std::unique_ptr<AVFormatContext, FormatCloser> fmt(raw);
  if ((r = avformat_find_stream_info(fmt.get(), nullptr)) < 0) return Error{"probe " + path + ": " + probe_text(r)};
  const int track = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (track < 0) return Error{"no audio track in " + path};
  AVCodecParameters* par = fmt->streams[track]->codecpar;
  if (!par || par->codec_type != AVMEDIA_TYPE_AUDIO) return Error{"no audio codec parameters in " + path};
  const AVCodec* dec = avcodec_find_decoder(par->codec_id);
  if (!dec) return Error{"decoder for " + path + ": " + av_text(AVERROR_DECODER_NOT_FOUND)};
  std::unique_ptr<AVCodecContext, CodecCloser> codec(avcodec_alloc_context3(dec));
  if (!codec) return Error{"decoder for " + path + ": " + av_text(AVERROR(ENOMEM))};
  if ((r = avcodec_parameters_to_context(codec.get(), par)) < 0) return Error{"decoder for " + path + ": " + av_text(r)};
  // The page analyses its own decode (WebKit's, through GStreamer), which keeps an MP3's encoder
  // delay: the engine keeps it too, so that its samples start where the page's beat grid does.
  if (par->codec_id == AV_CODEC_ID_MP3) codec->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
  if ((r = avcodec_open2(codec.get(), dec, nullptr)) < 0) return Error{"decoder for " + path + ": " + av_text(r)};

  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  Decoding d{path, {}, false, 0, 0, 0};
  {
    const AVStream* st = fmt->streams[track];
    double seconds = 0;
    if (st->duration > 0) seconds = static_cast<double>(st->duration) * av_q2d(st->time_base);
    else if (fmt->duration > 0) seconds = static_cast<double>(fmt->duration) / AV_TIME_BASE;
    if (par->sample_rate > 0 && seconds > 0)
      d.expected_frames = static_cast<std::size_t>(std::min(seconds * par->sample_rate * 1.01 + 8192, kMaxReservedFrames));
  }
  for (;;) {
    r = av_read_frame(fmt.get(), packet.get());
    if (r == AVERROR_EOF || r == AVERROR(EIO)) break;
    if (r == AVERROR_INVALIDDATA) continue;
    if (r < 0) return Error{"packet " + path + ": " + av_text(r)};
    if (packet->stream_index != track) {
      av_packet_unref(packet.get());
      continue;
    }
    r = avcodec_send_packet(codec.get(), packet.get());
    av_packet_unref(packet.get());
    if (r < 0 && r != AVERROR(EAGAIN) && !packet_error(r)) return Error{"decode " + path + ": " + av_text(r)};
    if (auto e = drain(codec.get(), frame.get(), d); !e.empty()) return Error{e};
  }
  // Flush the decoder: the frames it still holds belong to the file.
  avcodec_send_packet(codec.get(), nullptr);
  if (auto e = drain(codec.get(), frame.get(), d); !e.empty()) return Error{e};
  if (!d.any) return Error{"no audio frames decoded from " + path};
  if (d.out.channels.empty() || d.out.channels[0].empty()) return Error{"empty decode of " + path};
  for (auto& ch : d.out.channels) zero_non_finite(ch);
  d.out.sample_rate = d.rate;
  return std::move(d.out);
}

}  // namespace morva::audio::host
