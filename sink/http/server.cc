#include "server.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <microhttpd.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string_view>

#include "api.h"
#include "base/error_text.h"
#include "compress.h"
#include "record/utc_time.h"
#include "web_files.h"

namespace {

constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
constexpr const char* kRealm = "nicprobe-sink";
constexpr int kListenBacklog = 128;

std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Result<std::string> ReadWholeFile(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failure{std::string(what) + " " + path + ": " + ErrorText(errno)};
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return Failure{std::string(what) + " " + path + ": cannot read it"};
  return bytes.str();
}

const char* ContentType(std::string_view name) {
  struct Type {
    const char* suffix;
    const char* type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
  };
  for (const Type& type : kTypes) {
    if (name.ends_with(type.suffix)) return type.type;
  }
  return "application/octet-stream";
}

struct StaticFile {
  const char* type;
  std::string_view bytes;  // embedded, or owned by the server
};

struct Reply {
  unsigned status = MHD_HTTP_OK;
  std::string body;
  std::string_view fixed;  // instead of body: bytes that outlive the server
  const char* type = "application/json";
  const char* disposition = nullptr;
  bool allow = false;  // a 405 names the methods it takes
  ContentEncoding encoding = ContentEncoding::kIdentity;
};

Reply Body(unsigned status, std::string body) {
  Reply answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

// {"error":"..."}, on one line: a control character in the message becomes
// a space, and a byte that is not UTF-8 U+FFFD, so that the answer is JSON
// whatever the message holds.
Reply JsonError(unsigned status, std::string message) {
  for (char& c : message) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  nlohmann::json error{{"error", std::move(message)}};
  return Body(status, error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// user:hash lines; blank lines and lines starting with '#' are skipped.
Result<std::map<std::string, std::string>> ReadUsers(const std::string& path) {
  Result<std::string> text = ReadWholeFile(path, "--http-users");
  if (!text) return Failure{text.error()};
  std::map<std::string, std::string> users;
  std::istringstream lines(*text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string::npos || colon + 1 == line.size()) {
      return Failure{"--http-users " + path + ": line " + std::to_string(number) +
                     " is not USER:HASH (a crypt(3) hash, as mkpasswd makes)"};
    }
    users[line.substr(0, colon)] = line.substr(colon + 1);
  }
  if (users.empty()) return Failure{"--http-users " + path + ": no users in it"};
  return users;
}

Result<int> OpenListeningSocket(const UdpAddress& address) {
  int fd = socket(address.any.sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failure{"--http: socket: " + ErrorText(errno)};
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (address.any.sa_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (bind(fd, &address.any, AddressLength(address)) != 0 || listen(fd, kListenBacklog) != 0) {
    int error = errno;
    close(fd);
    return Failure{"--http " + FormatUdpAddress(address) + ": " + ErrorText(error)};
  }
  return fd;
}

class Server final : public HttpServer {
 public:
  Server(const HttpSettings& settings, std::unique_ptr<RecordStore> store, const SinkStatsBoard* stats)
      : settings_(settings), store_(std::move(store)), stats_(stats) {}

  ~Server() override {
    if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
  }

  Result<> Start() {
    if (Result<> files = LoadFiles(); !files) return files;
    if (!settings_.users.empty()) {
      Result<std::map<std::string, std::string>> users = ReadUsers(settings_.users);
      if (!users) return Failure{users.error()};
      users_ = std::move(*users);
      crypt_ = std::make_unique<crypt_data>();
    }
    const bool tls = !settings_.tls_cert.empty();
    if (tls) {
      Result<std::string> cert = ReadWholeFile(settings_.tls_cert, "--http-tls-cert");
      if (!cert) return Failure{cert.error()};
      Result<std::string> key = ReadWholeFile(settings_.tls_key, "--http-tls-key");
      if (!key) return Failure{key.error()};
      cert_ = std::move(*cert);
      key_ = std::move(*key);
    }
    Result<int> fd = OpenListeningSocket(settings_.address);
    if (!fd) return Failure{fd.error()};
    UdpAddress bound;
    socklen_t length = sizeof bound.v6;
    getsockname(*fd, &bound.any, &length);
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL;
    if (tls) flags |= MHD_USE_TLS;
    MHD_OptionItem tls_options[] = {
        {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(cert_.c_str())},
        {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(key_.c_str())},
        {MHD_OPTION_END, 0, nullptr},
    };
    MHD_OptionItem none[] = {{MHD_OPTION_END, 0, nullptr}};
    daemon_ =
        MHD_start_daemon(flags, 0, nullptr, nullptr, &Server::Handle, this, MHD_OPTION_LISTEN_SOCKET, *fd,
                         MHD_OPTION_CONNECTION_LIMIT, kHttpConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
                         kHttpConnectionsPerIp, MHD_OPTION_CONNECTION_TIMEOUT, kHttpTimeoutSeconds,
                         MHD_OPTION_CONNECTION_MEMORY_LIMIT, kHttpMemoryPerConnection, MHD_OPTION_ARRAY,
                         tls ? tls_options : none, MHD_OPTION_END);
    if (daemon_ == nullptr) {
      close(*fd);
      return Failure{"--http " + FormatUdpAddress(settings_.address) + ": the web server did not start" +
                     (tls ? " (is the certificate or key unusable?)" : "")};
    }
    url_ = std::string(tls ? "https://" : "http://") + FormatUdpAddress(bound);
    return Done{};
  }

  std::string Url() const override { return url_; }
  bool Authenticated() const override { return !users_.empty(); }
  bool Encrypted() const override { return !cert_.empty(); }

 private:
  Result<> LoadFiles() {
    for (std::size_t i = 0; i < kWebFileCount; ++i) {
      const WebFile& file = kWebFiles[i];
      files_["/static/" + std::string(file.name)] =
          StaticFile{ContentType(file.name), {reinterpret_cast<const char*>(file.bytes), file.size}};
    }
    for (const auto& [path, page] :
         {std::pair{"/", "index.html"}, {"/link", "link.html"}, {"/retired", "retired.html"}}) {
      auto found = files_.find(std::string("/static/") + page);
      if (found != files_.end()) files_[path] = found->second;
    }
    Result<std::string> chart = ReadWholeFile(settings_.chart_js, "Chart.js (Debian's libjs-chart.js)");
    if (!chart) return Failure{chart.error()};
    chart_js_ = std::move(*chart);
    files_["/static/chart.js"] = StaticFile{"text/javascript; charset=utf-8", chart_js_};
    return Done{};
  }

  static MHD_Result Handle(void* self, MHD_Connection* connection, const char* url, const char* method,
                           const char*, const char*, size_t*, void**) {
    Reply answer = static_cast<Server*>(self)->Respond(connection, url, method);
    const char* accept = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Accept-Encoding");
    return static_cast<Server*>(self)->Send(connection, Compress(std::move(answer), accept));
  }

  // The body in the coding the client asked for, when that is worth it.
  static Reply Compress(Reply answer, const char* accept_encoding) {
    answer.encoding =
        accept_encoding != nullptr ? AcceptedEncoding(accept_encoding) : ContentEncoding::kIdentity;
    const std::string_view body =
        answer.fixed.data() != nullptr ? answer.fixed : std::string_view(answer.body);
    if (answer.status == MHD_HTTP_UNAUTHORIZED || body.size() < kCompressFromBytes)
      answer.encoding = ContentEncoding::kIdentity;
    std::optional<std::string> encoded = Encoded(body, answer.encoding);
    if (!encoded) {
      answer.encoding = ContentEncoding::kIdentity;
      return answer;
    }
    answer.body = std::move(*encoded);
    answer.fixed = {};
    return answer;
  }

  MHD_Result Send(MHD_Connection* connection, const Reply& answer) {
    MHD_Response* response =
        answer.fixed.data() != nullptr
            ? MHD_create_response_from_buffer(answer.fixed.size(), const_cast<char*>(answer.fixed.data()),
                                              MHD_RESPMEM_PERSISTENT)
            : MHD_create_response_from_buffer(answer.body.size(), const_cast<char*>(answer.body.data()),
                                              MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    if (const char* coding = EncodingName(answer.encoding); coding != nullptr)
      MHD_add_response_header(response, "Content-Encoding", coding);
    // A cache between must not hand one client's coding to another.
    MHD_add_response_header(response, "Vary", "Accept-Encoding");
    MHD_add_response_header(response, "Content-Type", answer.type);
    MHD_add_response_header(response, "Content-Security-Policy", kContentSecurityPolicy);
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(response, "Cache-Control", "no-store");
    if (answer.disposition != nullptr)
      MHD_add_response_header(response, "Content-Disposition", answer.disposition);
    if (answer.allow) MHD_add_response_header(response, "Allow", "GET, HEAD");
    MHD_Result queued = answer.status == MHD_HTTP_UNAUTHORIZED
                            ? MHD_queue_basic_auth_fail_response(connection, kRealm, response)
                            : MHD_queue_response(connection, answer.status, response);
    MHD_destroy_response(response);
    return queued;
  }

  static bool HasBody(MHD_Connection* connection) {
    const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length");
    const char* chunked = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Transfer-Encoding");
    return chunked != nullptr || (length != nullptr && std::strcmp(length, "0") != 0);
  }

  Reply Respond(MHD_Connection* connection, const char* url, const char* method) {
    if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
      Reply refused =
          JsonError(MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD: nothing here changes anything");
      refused.allow = true;
      return refused;
    }
    if (HasBody(connection)) return JsonError(MHD_HTTP_CONTENT_TOO_LARGE, "a GET takes no body");
    if (!users_.empty() && !Admitted(connection)) return JsonError(MHD_HTTP_UNAUTHORIZED, "who are you?");
    const std::string_view path(url);
    if (auto file = files_.find(std::string(path)); file != files_.end()) {
      Reply answer;
      answer.fixed = file->second.bytes;
      answer.type = file->second.type;
      return answer;
    }
    if (path == "/api/overview") {
      Result<LinksPage> page = LinksPageOf(connection);
      if (!page) return JsonError(MHD_HTTP_BAD_REQUEST, page.error());
      return WithFleet(
          [&](const Fleet& fleet) { return Body(MHD_HTTP_OK, OverviewJson(fleet, settings_.fleet, *page)); });
    }
    if (path == "/api/retired")
      return WithFleet([&](const Fleet& fleet) { return Body(MHD_HTTP_OK, RetiredJson(fleet)); });
    if (path == "/api/link" || path == "/api/link.json" || path == "/api/link.csv")
      return LinkSeriesAnswer(connection, path);
    if (path == "/metrics") {
      // A record that cannot be read leaves the sink's own series, which
      // say so: an alert on them is all the more needed then.
      Result<const Fleet*> fleet = CurrentFleet();
      static const Fleet kNoFleet;
      SinkStats stats = stats_ ? stats_->Read() : SinkStats{};
      if (!fleet && stats.record.last_error.empty()) stats.record.last_error = fleet.error();
      Reply answer = Body(MHD_HTTP_OK, MetricsText(fleet ? **fleet : kNoFleet, settings_.metrics, stats));
      answer.type = "text/plain; version=0.0.4; charset=utf-8";
      return answer;
    }
    return JsonError(MHD_HTTP_NOT_FOUND, "no such page");
  }

  // Every name is checked, the unknown ones against a stored hash too, so
  // that the time taken does not tell which names exist.
  bool Admitted(MHD_Connection* connection) {
    char* password = nullptr;
    char* user = MHD_basic_auth_get_username_password(connection, &password);
    bool admitted = false;
    if (user != nullptr && password != nullptr) {
      auto found = users_.find(user);
      const std::string& hash = found != users_.end() ? found->second : users_.begin()->second;
      std::memset(crypt_.get(), 0, sizeof *crypt_);
      const char* computed = crypt_r(password, hash.c_str(), crypt_.get());
      admitted = computed != nullptr && computed[0] != '*' && std::strlen(computed) == hash.size() &&
                 CRYPTO_memcmp(computed, hash.data(), hash.size()) == 0 && found != users_.end();
      OPENSSL_cleanse(password, std::strlen(password));
    }
    if (user != nullptr) MHD_free(user);
    if (password != nullptr) MHD_free(password);
    return admitted;
  }

  // The fleet as the record holds it, read again when a second has passed.
  Result<const Fleet*> CurrentFleet() {
    const std::int64_t now = SteadyMs();
    if (!fleet_ || now - fleet_read_at_ >= kHttpFleetCacheMs) {
      Result<std::vector<LinkLatest>> latest = store_->LatestPerLink();
      if (!latest) return Failure{latest.error()};
      fleet_ = BuildFleet(*latest, NowUnixMs(), settings_.fleet);
      fleet_read_at_ = now;
    }
    return &*fleet_;
  }

  template <typename Make>
  Reply WithFleet(const Make& make) {
    Result<const Fleet*> fleet = CurrentFleet();
    if (!fleet) return JsonError(MHD_HTTP_SERVICE_UNAVAILABLE, "cannot read the record: " + fleet.error());
    return make(**fleet);
  }

  // The overview's paging: state=, q=, sort=, order=asc|desc, offset=,
  // limit= (at most 10,000 a page); none of them: every link.
  static Result<LinksPage> LinksPageOf(MHD_Connection* connection) {
    LinksPage page;
    constexpr std::size_t kMostPerPage = 10000;
    for (const char* name : {"state", "q", "sort", "order", "offset", "limit"}) {
      std::optional<std::string> value = Argument(connection, name);
      if (!value) continue;
      page.paged = true;
      const std::string_view key = name;
      if (key == "state") {
        if (!value->empty() && *value != "ok" && *value != "short" && *value != "silent")
          return Failure{"state= is ok, short or silent"};
        page.state = *value;
      } else if (key == "q") {
        page.text = *value;
      } else if (key == "sort") {
        if (!IsLinksSortKey(*value)) return Failure{"sort= is not a column"};
        page.sort = *value;
      } else if (key == "order") {
        if (*value != "asc" && *value != "desc") return Failure{"order= is asc or desc"};
        page.descending = *value == "desc";
      } else {
        std::size_t number = 0;
        const char* end = value->data() + value->size();
        auto [stop, error] = std::from_chars(value->data(), end, number);
        if (value->empty() || error != std::errc() || stop != end ||
            (key == "limit" && number > kMostPerPage))
          return Failure{std::string(name) + "= is a whole number" + (key == "limit" ? " up to 10000" : "")};
        (key == "offset" ? page.offset : page.limit) = number;
      }
    }
    return page;
  }

  static std::optional<std::string> Argument(MHD_Connection* connection, const char* name) {
    const char* value = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  Reply LinkSeriesAnswer(MHD_Connection* connection, std::string_view path) {
    std::optional<std::string> box_id = Argument(connection, "box_id");
    if (!box_id || box_id->empty()) return JsonError(MHD_HTTP_BAD_REQUEST, "box_id= is required");
    SeriesPage page;
    page.query.box_id = *box_id;
    page.query.link = Argument(connection, "link").value_or("");
    const std::int64_t now = NowUnixMs();
    page.query.until_unix_ms = now;
    if (std::optional<std::string> until = Argument(connection, "until"); until && !until->empty()) {
      Result<std::int64_t> parsed = ParseTimeOrSpan(*until, now);
      if (!parsed) return JsonError(MHD_HTTP_BAD_REQUEST, "until: " + parsed.error());
      page.query.until_unix_ms = *parsed;
    }
    page.query.since_unix_ms = page.query.until_unix_ms - kHttpDefaultRangeMs;
    if (std::optional<std::string> since = Argument(connection, "since"); since && !since->empty()) {
      Result<std::int64_t> parsed = ParseTimeOrSpan(*since, now);
      if (!parsed) return JsonError(MHD_HTTP_BAD_REQUEST, "since: " + parsed.error());
      page.query.since_unix_ms = *parsed;
    }
    if (page.query.since_unix_ms >= page.query.until_unix_ms)
      return JsonError(MHD_HTTP_BAD_REQUEST, "since must come before until");
    Result<const Fleet*> fleet = CurrentFleet();
    if (!fleet) return JsonError(MHD_HTTP_SERVICE_UNAVAILABLE, "cannot read the record: " + fleet.error());
    for (const auto* list : {&(*fleet)->links, &(*fleet)->retired}) {
      for (const FleetLink& link : *list) {
        if (link.box_id == page.query.box_id && link.latest.interface == page.query.link) page.link = &link;
      }
    }
    if (page.link == nullptr) return JsonError(MHD_HTTP_NOT_FOUND, "no such link in the record");
    Result<LinkSeries> series = store_->ReadSeries(page.query);
    if (!series) return JsonError(MHD_HTTP_SERVICE_UNAVAILABLE, "cannot read the record: " + series.error());
    page.series = std::move(*series);
    if (path == "/api/link.csv") {
      Reply answer = Body(MHD_HTTP_OK, SeriesCsv(page));
      answer.type = "text/csv; charset=utf-8";
      answer.disposition = "attachment; filename=\"nicprobe-link.csv\"";
      return answer;
    }
    Reply answer = Body(MHD_HTTP_OK, SeriesJson(page));
    if (path == "/api/link.json") answer.disposition = "attachment; filename=\"nicprobe-link.json\"";
    return answer;
  }

  const HttpSettings settings_;
  std::unique_ptr<RecordStore> store_;
  const SinkStatsBoard* stats_;
  MHD_Daemon* daemon_ = nullptr;
  std::string url_;
  std::string cert_, key_;
  std::string chart_js_;
  std::map<std::string, StaticFile> files_;
  std::map<std::string, std::string> users_;
  std::unique_ptr<crypt_data> crypt_;
  // Only the server's one thread touches these.
  std::optional<Fleet> fleet_;
  std::int64_t fleet_read_at_ = 0;
};

}  // namespace

bool IsLoopback(const UdpAddress& address) {
  if (address.any.sa_family == AF_INET) return (ntohl(address.v4.sin_addr.s_addr) >> 24) == 127;
  return IN6_IS_ADDR_LOOPBACK(&address.v6.sin6_addr);
}

Result<std::unique_ptr<HttpServer>> StartHttpServer(const HttpSettings& settings,
                                                    std::unique_ptr<RecordStore> store,
                                                    const SinkStatsBoard* stats) {
  auto server = std::make_unique<Server>(settings, std::move(store), stats);
  if (Result<> started = server->Start(); !started) return Failure{started.error()};
  return std::unique_ptr<HttpServer>(std::move(server));
}
