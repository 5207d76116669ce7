// Compressed answers for clients that ask for them (Accept-Encoding): the
// overview of a large fleet is tens of megabytes of JSON that compresses
// tenfold, and a page waits for all of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum class ContentEncoding : std::uint8_t { kIdentity, kGzip, kDeflate };

// The coding the client takes, gzip before deflate; identity when it names
// neither or gives it q=0.
ContentEncoding AcceptedEncoding(std::string_view accept_encoding);

// "gzip", "deflate" (the zlib format, as HTTP means it); nullptr for identity.
const char* EncodingName(ContentEncoding encoding);

// The body in that coding; nullopt when zlib fails, and the body then goes
// as it is.
std::optional<std::string> Encoded(std::string_view body, ContentEncoding encoding);

// Bodies shorter than this gain nothing worth the work.
inline constexpr std::size_t kCompressFromBytes = 1024;
