#include "compress.h"

#include <zlib.h>

#include <cctype>
#include <cstdlib>

namespace {

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Whether `coding` is among the list's entries with a q above 0.
bool Takes(std::string_view list, std::string_view coding) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    const std::size_t semicolon = entry.find(';');
    if (!SameWord(Trimmed(entry.substr(0, semicolon)), coding)) continue;
    if (semicolon == std::string_view::npos) return true;
    std::string_view parameter = Trimmed(entry.substr(semicolon + 1));
    if (parameter.size() < 2 || (parameter[0] != 'q' && parameter[0] != 'Q') || parameter[1] != '=')
      return true;
    const std::string quality(Trimmed(parameter.substr(2)));
    return std::strtod(quality.c_str(), nullptr) > 0;
  }
  return false;
}

}  // namespace

ContentEncoding AcceptedEncoding(std::string_view accept_encoding) {
  if (Takes(accept_encoding, "gzip")) return ContentEncoding::kGzip;
  if (Takes(accept_encoding, "deflate")) return ContentEncoding::kDeflate;
  return ContentEncoding::kIdentity;
}

const char* EncodingName(ContentEncoding encoding) {
  switch (encoding) {
    case ContentEncoding::kGzip:
      return "gzip";
    case ContentEncoding::kDeflate:
      return "deflate";
    case ContentEncoding::kIdentity:
      break;
  }
  return nullptr;
}

std::optional<std::string> Encoded(std::string_view body, ContentEncoding encoding) {
  if (encoding == ContentEncoding::kIdentity) return std::nullopt;
  z_stream stream{};
  // 15 bits of window; 16 more ask zlib for the gzip wrapper. Level 1: a
  // large JSON body shrinks nearly as much as at 6, several times faster.
  const int window_bits = encoding == ContentEncoding::kGzip ? 15 + 16 : 15;
  if (deflateInit2(&stream, 1, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out(deflateBound(&stream, body.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int done = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (done != Z_STREAM_END) return std::nullopt;
  return out;
}
