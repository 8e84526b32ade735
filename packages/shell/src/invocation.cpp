/*
 * Turns a command's name, headers and body into an Invocation, whose payload is parsed JSON for a
 * JSON content type and the raw bytes or pieces otherwise. A body that does not parse still makes
 * an invocation, with the reason recorded in it. The reply sink passes on one answer, and its
 * destructor sends an error if there was none. Large buffers can have their pages released in
 * slices before they are freed.
 */
#include "morva/shell/invocation.h"

#include "morva/shell/huge_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace morva::shell {

ReplySink::~ReplySink() {
  // A command that dropped its invocation without answering must not leave the page waiting.
  if (!sent_.load()) send(Response{Response::Kind::Error, "the command ended without a reply", {}});
}

// The atomic exchange lets one caller through even when threads race to answer; later replies are
// dropped.
void ReplySink::send(Response r) {
  bool expected = false;
  if (!sent_.compare_exchange_strong(expected, true)) return;
  if (deliver_) deliver_(std::move(r));
}

void ReplySink::ok(const Json& value) { send(Response{Response::Kind::Json, to_json_text(value), {}}); }

void ReplySink::ok_bytes(Bytes bytes) { send(Response{Response::Kind::Bytes, {}, std::move(bytes)}); }

void ReplySink::error(std::string message) { send(Response{Response::Kind::Error, std::move(message), {}}); }

static std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Lowers only the requested name, relying on invocation_of having lowered the stored ones. With
// duplicate headers the first wins.
std::optional<std::string> Invocation::header(std::string_view name) const {
  std::string n = lower(name);
  for (const auto& h : headers)
    if (h.name == n) return h.value;
  return std::nullopt;
}

namespace {

// Destroys the contents, so it may run only on a buffer that nobody will read again.
void release_buffer_pages(const void* data, std::size_t size) {
  if (size < Invocation::kReleaseInSlicesBytes) return;
  constexpr std::uintptr_t kSlice = 1 << 20;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  // The allocator writes its links into the first bytes of a block it frees: that page stays.
  std::uintptr_t begin = (at + 64 + page - 1) & ~(page - 1);
  // Rounded down, because the last partial page may hold other data. With 4096-byte pages, a block
  // at 0x10010 is released from 0x11000, but one at 0x10FD0 only from 0x12000, as its first 64
  // bytes reach into the next page.
  const std::uintptr_t end = (at + size) & ~(page - 1);
  for (; begin < end; begin += kSlice)
    madvise(reinterpret_cast<void*>(begin), std::min(kSlice, end - begin), MADV_DONTNEED);
}

// Wipes long strings and binaries at any depth, leaving the value fit only for destruction.
void release_json_pages(Json& v) {
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    release_buffer_pages(s.data(), s.capacity());
  } else if (v.is_binary()) {
    const auto& b = v.get_binary();
    release_buffer_pages(b.data(), b.capacity());
  } else if (v.is_structured()) {
    for (Json& e : v) release_json_pages(e);
  }
}

}  // namespace

void Invocation::release_pages(Payload& payload) {
  // Pieces go with their owners, each a block of its own.
  if (auto* bytes = std::get_if<Bytes>(&payload)) release_buffer_pages(bytes->data(), bytes->capacity());
  else if (auto* json = std::get_if<Json>(&payload)) release_json_pages(*json);
}

// Joins pieces on the first call and stores the result, so later calls return the same buffer and
// the pieces' owners are let go. A JSON payload makes std::get throw.
Bytes& Invocation::bytes() {
  if (auto* pieces = std::get_if<BytesPieces>(&payload)) {
    Bytes joined;
    joined.reserve(body_size);
    advise_huge_pages(joined.data(), joined.capacity());
    for (const BytesPiece& p : *pieces) joined.insert(joined.end(), p.data, p.data + p.size);
    payload = std::move(joined);
  }
  return std::get<Bytes>(payload);
}

// Empties the payload. Plain bytes become one piece that shares ownership of the moved buffer,
// without a copy; an empty body gives no pieces.
BytesPieces Invocation::take_pieces() {
  if (auto* pieces = std::get_if<BytesPieces>(&payload)) return std::move(*pieces);
  auto whole = std::make_shared<Bytes>(std::move(std::get<Bytes>(payload)));
  if (whole->empty()) return {};
  return {BytesPiece{whole->data(), whole->size(), whole}};
}

namespace {

bool is_json_type(std::string_view content_type) { return lower(content_type).rfind("application/json", 0) == 0; }

// An empty body counts as `{}`. On failure the payload is an empty object, so payload_error is
// what tells it from a real one.
void parse_payload(Invocation& inv, Bytes body) {
  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  auto parsed = parse_json(text.empty() ? std::string_view("{}") : text);
  if (parsed) {
    inv.payload = std::move(parsed->value);
    inv.repeated_keys = parsed->repeats;
  } else {
    inv.payload = Json::object();
    inv.payload_error = parsed.error();
  }
  // The parsed value owns its strings, so the source text can be wiped here.
  release_buffer_pages(body.data(), body.capacity());
}

Invocation invocation_of(std::string command, std::vector<Header> headers, std::string window_label, bool local,
                         std::shared_ptr<ReplySink> reply) {
  Invocation inv;
  inv.command = std::move(command);
  for (auto& h : headers) h.name = lower(h.name);
  inv.headers = std::move(headers);
  inv.window_label = std::move(window_label);
  inv.local = local;
  inv.reply = std::move(reply);
  return inv;
}

}  // namespace

Invocation make_invocation_in_pieces(std::string command, std::string_view content_type, BytesPieces body,
                                     std::vector<Header> headers, std::string window_label, bool local,
                                     std::shared_ptr<ReplySink> reply) {
  Invocation inv = invocation_of(std::move(command), std::move(headers), std::move(window_label), local, std::move(reply));
  // Summed before bytes() runs, which reserves the joined buffer by this size.
  for (const BytesPiece& p : body) inv.body_size += p.size;
  inv.payload = std::move(body);
  if (is_json_type(content_type)) parse_payload(inv, std::move(inv.bytes()));
  return inv;
}

Invocation make_invocation(std::string command, std::string_view content_type, Bytes body,
                           std::vector<Header> headers, std::string window_label, bool local,
                           std::shared_ptr<ReplySink> reply) {
  Invocation inv = invocation_of(std::move(command), std::move(headers), std::move(window_label), local, std::move(reply));
  inv.body_size = body.size();
  if (is_json_type(content_type)) parse_payload(inv, std::move(body));
  else inv.payload = std::move(body);
  return inv;
}

}  // namespace morva::shell
