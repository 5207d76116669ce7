#include "server.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <microhttpd.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "api.h"
#include "base/error_text.h"
#include "compress.h"
#include "record/utc_time.h"
#include "web_files.h"

namespace {

// Scripts, styles, images and fetches may come only from the server's own origin. Inline scripts
// and styles are refused by the browser, so page code has to stay in files under /static/.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
constexpr const char* kRealm = "nicprobe-sink";
constexpr int kListenBacklog = 128;

// Measures the age of the cached fleet. Unlike WallMs, it does not jump when the system clock is
// set, which could otherwise keep a stale fleet or expire a fresh one.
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

// Picks the type from the end of the name, case-sensitively. "app.json" does not end in ".js", so
// the order of the table does not matter here. An unlisted suffix gives application/octet-stream,
// which browsers will not second-guess because Send adds nosniff.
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

// Holds only views: the bytes must stay in place for as long as the daemon may send them.
struct StaticFile {
  const char* type;
  std::string_view bytes;  // embedded, or owned by the server
};

using SharedText = std::shared_ptr<const std::string>;

SharedText Text(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// The body is `shared` (made once, for every connection), then `body`
// (this answer's own); or `fixed` alone, bytes that outlive the server.
struct Reply {
  unsigned status = MHD_HTTP_OK;
  SharedText shared;
  std::string body;
  std::string_view fixed;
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
    // Files with CRLF line ends work too: without this the carriage return would become part of
    // the hash and no password would match.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    // The first colon splits the line, so "a:b:c" is user "a" with hash "b:c". An empty name or an
    // empty hash fails the whole file, and the message counts skipped lines as well.
    std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string::npos || colon + 1 == line.size()) {
      return Failure{"--http-users " + path + ": line " + std::to_string(number) +
                     " is not USER:HASH (a crypt(3) hash, as mkpasswd makes)"};
    }
    // A name that appears twice keeps its last hash.
    users[line.substr(0, colon)] = line.substr(colon + 1);
  }
  // An empty map has to be an error, since Respond and Authenticated take an empty users_ to mean
  // that no login is wanted.
  if (users.empty()) return Failure{"--http-users " + path + ": no users in it"};
  return users;
}

// Returns a bound, listening descriptor that the caller owns; on failure nothing stays open.
Result<int> OpenListeningSocket(const UdpAddress& address) {
  int fd = socket(address.any.sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failure{"--http: socket: " + ErrorText(errno)};
  int one = 1;
  // Lets a restarted server bind its port while connections of the previous run are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (address.any.sa_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (bind(fd, &address.any, AddressLength(address)) != 0 || listen(fd, kListenBacklog) != 0) {
    // Saved first, because close may overwrite errno before the message is built.
    int error = errno;
    close(fd);
    return Failure{"--http " + FormatUdpAddress(address) + ": " + ErrorText(error)};
  }
  return fd;
}

constexpr const char* kUnavailable = "the record is unavailable";
constexpr const char* kBusy = "the server is busy: try again in a moment";
// How long the fleet is read while nobody asks for it.
constexpr std::int64_t kFleetLingerMs = 30'000;
// A request that wakes an idle reader waits for that one read this long
// (the first read of all a little longer), then takes what there is.
constexpr std::int64_t kFleetWakeWaitMs = 1000;
constexpr std::int64_t kFleetFirstWaitMs = 1500;
constexpr std::int64_t kFleetErrorLogMs = 60'000;
// What a stop gives each reader before it leaves the reader behind.
constexpr std::int64_t kStopWaitMs = 400;
constexpr std::int64_t kInterruptEveryMs = 20;
constexpr std::int64_t kSeriesWaitMs = 8000;
constexpr unsigned kSeriesJobs = 64;  // reads of a series waiting or running, in all
constexpr std::int64_t kHashWaitMs = 2000;
constexpr std::int64_t kGuessDelayMs = 250;  // after a wrong password, doubled with each more
constexpr std::int64_t kGuessDelayMaxMs = 30'000;
constexpr std::int64_t kGuessMemoryMs = 15 * 60'000;
constexpr std::size_t kGuessSources = 16384;
constexpr std::size_t kAcceptedCredentials = 1024;
constexpr unsigned kHardConnections = kHttpConnections + 64;  // threads, while the oldest make room
constexpr std::size_t kResponseBlock = 16 * 1024;

// A shared body in the codings clients asked for, each made once, by the
// first request that asks, for every one that follows.
struct CodedBodies {
  std::mutex mutex;
  std::map<std::pair<const std::string*, ContentEncoding>, SharedText> bodies;
};

// The whole overview and the retired links of one read, made by the first
// request that asks: the overview's own page asks only for pages, so a read
// of a large fleet need not write out every link each time.
struct WholeBodies {
  std::mutex mutex;
  SharedText overview, retired;
};

// One read of the fleet, with the bodies every connection shares.
struct FleetCopy {
  std::optional<Fleet> fleet;  // unset: the read failed
  SharedText metrics;
  std::shared_ptr<WholeBodies> whole = std::make_shared<WholeBodies>();
  std::int64_t read_at_ms = 0;  // when the read ended
  std::shared_ptr<CodedBodies> coded = std::make_shared<CodedBodies>();
};

SharedText WholeBody(const FleetCopy& copy, bool overview, const FleetSettings& settings) {
  std::lock_guard lock(copy.whole->mutex);
  SharedText& body = overview ? copy.whole->overview : copy.whole->retired;
  if (!body) body = Text(overview ? OverviewJson(*copy.fleet, settings) : RetiredJson(*copy.fleet));
  return body;
}

// `body`, one of the copy's, in `encoding`; null when zlib fails.
SharedText CodedBody(const FleetCopy& copy, const SharedText& body, ContentEncoding encoding) {
  std::lock_guard lock(copy.coded->mutex);
  SharedText& coded = copy.coded->bodies[{body.get(), encoding}];
  if (!coded) {
    if (std::optional<std::string> encoded = Encoded(*body, encoding)) coded = Text(std::move(*encoded));
  }
  return coded;
}

// The fleet, read off the request path by a thread of its own: at most once
// a second while anybody asks, each copy stamped when its read ends, so that
// requests are served from the last complete copy and a slow read slows no
// page. Shared with its thread, which a stop may leave behind in a read
// that cannot be cut short (a connection being made).
class FleetReader : public std::enable_shared_from_this<FleetReader> {
 public:
  FleetReader(std::unique_ptr<RecordStore> store, const HttpSettings& settings)
      : store_(std::move(store)),
        fleet_settings_(settings.fleet),
        metrics_(settings.metrics),
        log_(settings.log) {}

  void Start() {
    started_ = true;
    std::thread(&FleetReader::Run, shared_from_this()).detach();
  }

  // The last complete copy; null when none was made yet.
  std::shared_ptr<const FleetCopy> Current() {
    std::unique_lock lock(mutex_);
    const std::int64_t now = SteadyMs();
    wanted_at_ms_ = now;
    const bool idle = !reading_ && (!copy_ || now - copy_->read_at_ms > 2 * kHttpFleetCacheMs);
    if (idle || !copy_) {
      const std::uint64_t next = reads_ + 1;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::milliseconds(copy_ ? kFleetWakeWaitMs : kFleetFirstWaitMs),
                        [&] { return reads_ >= next || stopping_; });
    }
    return copy_;
  }

  void Stop() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
    const std::int64_t until = SteadyMs() + kStopWaitMs;
    while (started_ && !finished_ && SteadyMs() < until) {
      store_->Interrupt();
      changed_.wait_for(lock, std::chrono::milliseconds(kInterruptEveryMs), [&] { return finished_; });
    }
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      changed_.wait(lock, [&] { return stopping_ || SteadyMs() - wanted_at_ms_ < kFleetLingerMs; });
      if (stopping_) break;
      reading_ = true;
      lock.unlock();
      auto copy = std::make_shared<const FleetCopy>(ReadOnce());
      lock.lock();
      reading_ = false;
      copy_ = std::move(copy);
      ++reads_;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::milliseconds(kHttpFleetCacheMs), [&] { return stopping_; });
    }
    finished_ = true;
    changed_.notify_all();
  }

  FleetCopy ReadOnce() {
    FleetCopy copy;
    Result<std::vector<LinkLatest>> latest = store_->LatestPerLink();
    if (latest) {
      Fleet fleet = BuildFleet(*latest, NowUnixMs(), fleet_settings_);
      copy.metrics = Text(MetricsFleetText(fleet, metrics_));
      copy.fleet = std::move(fleet);
      failing_ = false;
    } else {
      Note(latest.error());
    }
    copy.read_at_ms = SteadyMs();
    return copy;
  }

  // The details of a failed read go to the log, not to clients: once when
  // it begins to fail, then once a minute.
  void Note(const std::string& error) {
    const std::int64_t now = SteadyMs();
    if (failing_ && now - logged_at_ms_ < kFleetErrorLogMs) return;
    failing_ = true;
    logged_at_ms_ = now;
    log_("--http: the pages cannot read the record: " + error);
  }

  std::unique_ptr<RecordStore> store_;
  const FleetSettings fleet_settings_;
  const MetricsSettings metrics_;
  const std::function<void(const std::string&)> log_;
  bool failing_ = false;  // the reader's thread alone
  std::int64_t logged_at_ms_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<const FleetCopy> copy_;
  std::int64_t wanted_at_ms_ = 0;
  std::uint64_t reads_ = 0;
  bool reading_ = false;
  bool stopping_ = false;
  bool finished_ = false;
  bool started_ = false;  // set before the thread is
};

// A link's series, read on a thread of its own from a few read-only
// connections kept for it, so that a stop need not wait for a read and a
// slow read holds only its own request.
class SeriesReaders : public std::enable_shared_from_this<SeriesReaders> {
 public:
  explicit SeriesReaders(OpenRecordReader open) : open_(std::move(open)) {}

  // Unset: busy, stopping, or not read by the deadline.
  std::optional<Result<LinkSeries>> Read(const SeriesQuery& query) {
    auto job = std::make_shared<std::optional<Result<LinkSeries>>>();
    std::unique_lock lock(mutex_);
    if (stopping_ || jobs_ >= kSeriesJobs) return std::nullopt;
    ++jobs_;
    std::thread(&SeriesReaders::Work, shared_from_this(), job, query).detach();
    done_.wait_for(lock, std::chrono::milliseconds(kSeriesWaitMs),
                   [&] { return job->has_value() || stopping_; });
    if (!job->has_value()) return std::nullopt;
    return std::move(*job);
  }

  void Stop() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    free_.notify_all();
    done_.notify_all();
    const std::int64_t until = SteadyMs() + kStopWaitMs;
    while (!busy_.empty() && SteadyMs() < until) {
      for (RecordStore* store : busy_) store->Interrupt();
      done_.wait_for(lock, std::chrono::milliseconds(kInterruptEveryMs));
    }
  }

 private:
  void Work(const std::shared_ptr<std::optional<Result<LinkSeries>>>& job, const SeriesQuery& query) {
    std::unique_ptr<RecordStore> store = Take();
    Result<LinkSeries> series = store ? store->ReadSeries(query) : Result<LinkSeries>(Failure{opened_error_});
    std::lock_guard lock(mutex_);
    if (store) {
      busy_.erase(store.get());
      idle_.push_back(std::move(store));
    }
    free_.notify_one();
    *job = std::move(series);
    --jobs_;
    done_.notify_all();
  }

  // A connection of the few, opened when first needed; null when stopping
  // or when it cannot be opened.
  std::unique_ptr<RecordStore> Take() {
    std::unique_lock lock(mutex_);
    free_.wait(lock, [&] { return stopping_ || !idle_.empty() || open_count_ < kHttpSeriesReaders; });
    if (stopping_) {
      opened_error_ = "stopping";
      return nullptr;
    }
    std::unique_ptr<RecordStore> store;
    if (!idle_.empty()) {
      store = std::move(idle_.back());
      idle_.pop_back();
    } else {
      ++open_count_;
      lock.unlock();
      Result<std::unique_ptr<RecordStore>> opened = open_();
      lock.lock();
      if (!opened) {
        --open_count_;
        opened_error_ = opened.error();
        free_.notify_one();
        return nullptr;
      }
      store = std::move(*opened);
    }
    busy_.insert(store.get());
    return store;
  }

  const OpenRecordReader open_;
  std::mutex mutex_;
  std::condition_variable free_, done_;
  std::vector<std::unique_ptr<RecordStore>> idle_;
  std::set<RecordStore*> busy_;
  std::size_t open_count_ = 0;
  unsigned jobs_ = 0;
  bool stopping_ = false;
  std::string opened_error_;
};

// Every connection's deadline: a request from its first byte to its last
// (or an idle connection, counted from the end of the last answer), and an
// answer from its first byte to its last. libmicrohttpd's own timeout
// counts only silence, which one byte every few seconds resets. A
// connection past its deadline is shut down under the lock, before
// libmicrohttpd tells of its close, so the descriptor is still its own.
class Deadlines {
 public:
  Deadlines() : thread_(&Deadlines::Run, this) {}
  ~Deadlines() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  // Past kHttpConnections, the oldest connection that is not being
  // answered makes room: connections that hold on to unfinished requests
  // cannot keep a new client out.
  void Started(MHD_Connection* connection, int fd) {
    std::lock_guard lock(mutex_);
    watched_[connection] = Watched{fd, SteadyMs() + kHttpRequestMs, false, false, ++started_};
    std::size_t open = 0;
    Watched* oldest = nullptr;
    for (auto& [key, watched] : watched_) {
      if (watched.cut) continue;
      ++open;
      if (!watched.answering && (oldest == nullptr || watched.order < oldest->order)) oldest = &watched;
    }
    if (open > kHttpConnections && oldest != nullptr) Cut(*oldest);
  }
  void Answering(MHD_Connection* connection) { Set(connection, kHttpAnswerMs, true); }
  void Answered(MHD_Connection* connection) { Set(connection, kHttpRequestMs, false); }
  void Closed(MHD_Connection* connection) {
    std::lock_guard lock(mutex_);
    watched_.erase(connection);
  }

 private:
  struct Watched {
    int fd = -1;
    std::int64_t deadline_ms = 0;
    bool answering = false;
    bool cut = false;
    std::uint64_t order = 0;
  };

  void Set(MHD_Connection* connection, std::int64_t within_ms, bool answering) {
    std::lock_guard lock(mutex_);
    auto found = watched_.find(connection);
    if (found == watched_.end()) return;
    found->second.deadline_ms = SteadyMs() + within_ms;
    found->second.answering = answering;
  }

  static void Cut(Watched& watched) {
    shutdown(watched.fd, SHUT_RDWR);
    watched.cut = true;
  }

  void Run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      wake_.wait_for(lock, std::chrono::milliseconds(100));
      const std::int64_t now = SteadyMs();
      for (auto& [connection, watched] : watched_) {
        if (!watched.cut && now >= watched.deadline_ms) Cut(watched);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::unordered_map<MHD_Connection*, Watched> watched_;
  std::uint64_t started_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// A client's address as the guesses are counted: IPv4 whole, IPv6 by /64.
std::string SourceOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return "";
  const sockaddr* address = info->client_addr;
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return std::string(reinterpret_cast<const char*>(&v4->sin_addr), sizeof v4->sin_addr);
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    return std::string(reinterpret_cast<const char*>(&v6->sin6_addr), 8);
  }
  return "";
}

// Basic authentication against crypt(3) hashes, which cost on purpose: at
// most kHttpHashers run at once, each on its connection's own thread; a
// source whose last guess was wrong waits before its next one is hashed
// (250 ms, doubled with each wrong one, up to 30 s); an accepted user and
// password is remembered for a while by its HMAC under a key made at the
// start, never in the clear, so a right password is not held up by guesses.
class Passwords {
 public:
  enum class Verdict : std::uint8_t { kAdmitted, kRefused, kBusy };

  explicit Passwords(std::map<std::string, std::string> users) : users_(std::move(users)) {
    if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) std::abort();
  }

  // Guesses waiting for a hasher are let go.
  void Stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    hasher_free_.notify_all();
  }

  Verdict Check(const std::string& source, const char* user, const char* password) {
    const std::string digest = Digest(user, password);
    std::unique_lock lock(mutex_);
    const std::int64_t now = SteadyMs();
    if (auto known = accepted_.find(digest); known != accepted_.end() && known->second > now) {
      return Verdict::kAdmitted;
    }
    if (auto guessing = sources_.find(source); guessing != sources_.end() && guessing->second.next_ms > now) {
      return Verdict::kRefused;
    }
    if (!hasher_free_.wait_for(lock, std::chrono::milliseconds(kHashWaitMs),
                               [&] { return stopping_ || hashing_ < kHttpHashers; }) ||
        stopping_) {
      return Verdict::kBusy;
    }
    ++hashing_;
    lock.unlock();
    const bool right = Hashed(user, password);
    lock.lock();
    --hashing_;
    hasher_free_.notify_one();
    const std::int64_t later = SteadyMs();
    if (right) {
      if (accepted_.size() >= kAcceptedCredentials)
        std::erase_if(accepted_, [&](const auto& entry) { return entry.second <= later; });
      if (accepted_.size() >= kAcceptedCredentials) accepted_.clear();
      accepted_[digest] = later + kHttpCredentialCacheMs;
      sources_.erase(source);
      return Verdict::kAdmitted;
    }
    if (sources_.size() >= kGuessSources)
      std::erase_if(sources_,
                    [&](const auto& entry) { return later - entry.second.last_ms > kGuessMemoryMs; });
    if (sources_.size() >= kGuessSources) sources_.clear();
    Guesses& guesses = sources_[source];
    if (later - guesses.last_ms > kGuessMemoryMs) guesses.wrong = 0;
    ++guesses.wrong;
    guesses.last_ms = later;
    guesses.next_ms = later + std::min(kGuessDelayMaxMs, kGuessDelayMs << std::min(guesses.wrong - 1, 7U));
    return Verdict::kRefused;
  }

 private:
  struct Guesses {
    unsigned wrong = 0;
    std::int64_t last_ms = 0;
    std::int64_t next_ms = 0;
  };

  std::string Digest(const char* user, const char* password) const {
    std::string both = std::string(user) + '\0' + password;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
         reinterpret_cast<const unsigned char*>(both.data()), both.size(), mac, &length);
    OPENSSL_cleanse(both.data(), both.size());
    return std::string(reinterpret_cast<const char*>(mac), length);
  }

  // Every name is checked, the unknown ones against a stored hash too, so
  // that the time taken does not tell which names exist.
  bool Hashed(const char* user, const char* password) const {
    auto found = users_.find(user);
    const std::string& hash = found != users_.end() ? found->second : users_.begin()->second;
    auto data = std::make_unique<crypt_data>();
    const char* computed = crypt_r(password, hash.c_str(), data.get());
    const bool right = computed != nullptr && computed[0] != '*' && std::strlen(computed) == hash.size() &&
                       CRYPTO_memcmp(computed, hash.data(), hash.size()) == 0 && found != users_.end();
    OPENSSL_cleanse(data.get(), sizeof *data);
    return right;
  }

  const std::map<std::string, std::string> users_;
  std::array<unsigned char, 32> key_{};
  std::mutex mutex_;
  std::condition_variable hasher_free_;
  unsigned hashing_ = 0;
  bool stopping_ = false;
  std::unordered_map<std::string, std::int64_t> accepted_;  // digest -> until
  std::unordered_map<std::string, Guesses> sources_;
};

// A response's body as libmicrohttpd reads it, block by block, from the
// shared part and then the answer's own: nothing is copied per connection.
struct BodyParts {
  SharedText shared;
  std::string own;
  std::atomic<std::size_t>* own_bytes = nullptr;  // the server's count of own bodies alive
};

ssize_t ReadBody(void* cls, std::uint64_t position, char* buffer, std::size_t max) {
  const auto* parts = static_cast<const BodyParts*>(cls);
  const std::string_view first = parts->shared ? std::string_view(*parts->shared) : std::string_view();
  std::size_t written = 0;
  for (std::string_view part : {first, std::string_view(parts->own)}) {
    if (position >= part.size()) {
      position -= part.size();
      continue;
    }
    const std::size_t n = std::min<std::size_t>(max - written, part.size() - position);
    std::memcpy(buffer + written, part.data() + position, n);
    written += n;
    position = 0;
    if (written == max) break;
  }
  return written == 0 ? MHD_CONTENT_READER_END_OF_STREAM : static_cast<ssize_t>(written);
}

void FreeBody(void* cls) {
  auto* parts = static_cast<BodyParts*>(cls);
  if (parts->own_bytes != nullptr) *parts->own_bytes -= parts->own.size();
  delete parts;
}

// What the URI hook leaves for the request: too many query arguments.
char kTooManyArguments;

class Server final : public HttpServer {
 public:
  Server(const HttpSettings& settings, OpenRecordReader open_reader, const SinkStatsBoard* stats)
      : settings_(settings), open_reader_(std::move(open_reader)), stats_(stats) {}

  ~Server() override {
    if (fleet_) fleet_->Stop();
    if (series_) series_->Stop();
    if (passwords_) passwords_->Stop();
    if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
  }

  Result<> Start() {
    if (Result<> files = LoadFiles(); !files) return files;
    if (!settings_.users.empty()) {
      Result<std::map<std::string, std::string>> users = ReadUsers(settings_.users);
      if (!users) return Failure{users.error()};
      passwords_ = std::make_unique<Passwords>(std::move(*users));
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
    Result<std::unique_ptr<RecordStore>> reader = open_reader_();
    if (!reader) return Failure{reader.error()};
    fleet_ = std::make_shared<FleetReader>(std::move(*reader), settings_);
    series_ = std::make_shared<SeriesReaders>(open_reader_);
    Result<int> fd = OpenListeningSocket(settings_.address);
    if (!fd) return Failure{fd.error()};
    UdpAddress bound;
    socklen_t length = sizeof bound.v6;
    getsockname(*fd, &bound.any, &length);
    unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
    if (tls) flags |= MHD_USE_TLS;
    MHD_OptionItem tls_options[] = {
        {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(cert_.c_str())},
        {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(key_.c_str())},
        {MHD_OPTION_END, 0, nullptr},
    };
    MHD_OptionItem none[] = {{MHD_OPTION_END, 0, nullptr}};
    daemon_ = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Server::Handle, this, MHD_OPTION_LISTEN_SOCKET, *fd,
        MHD_OPTION_CONNECTION_LIMIT, kHardConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        kHttpConnectionsPerIp, MHD_OPTION_CONNECTION_TIMEOUT, kHttpTimeoutSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kHttpMemoryPerConnection, MHD_OPTION_THREAD_STACK_SIZE,
        kHttpStackBytes, MHD_OPTION_URI_LOG_CALLBACK, &Server::SeeUri, this, MHD_OPTION_NOTIFY_CONNECTION,
        &Server::SeeConnection, this, MHD_OPTION_NOTIFY_COMPLETED, &Server::SeeCompleted, this,
        MHD_OPTION_ARRAY, tls ? tls_options : none, MHD_OPTION_END);
    if (daemon_ == nullptr) {
      close(*fd);
      return Failure{"--http " + FormatUdpAddress(settings_.address) + ": the web server did not start" +
                     (tls ? " (is the certificate or key unusable?)" : "")};
    }
    fleet_->Start();
    url_ = std::string(tls ? "https://" : "http://") + FormatUdpAddress(bound);
    return Done{};
  }

  std::string Url() const override { return url_; }
  bool Authenticated() const override { return passwords_ != nullptr; }
  bool Encrypted() const override { return !cert_.empty(); }

 private:
  // Fills files_, keyed by the full URL path. Respond looks for an exact match, so a request's
  // path is never used to open a file.
  Result<> LoadFiles() {
    for (std::size_t i = 0; i < kWebFileCount; ++i) {
      const WebFile& file = kWebFiles[i];
      files_["/static/" + std::string(file.name)] =
          StaticFile{ContentType(file.name), {reinterpret_cast<const char*>(file.bytes), file.size}};
    }
    for (const auto& [path, page] :
         {std::pair{"/", "index.html"}, {"/link", "link.html"}, {"/retired", "retired.html"}}) {
      // Gives a page its short address as a second key for the same bytes. If the page is not
      // among the embedded files, the short address is left out and answers 404.
      auto found = files_.find(std::string("/static/") + page);
      if (found != files_.end()) files_[path] = found->second;
    }
    Result<std::string> chart = ReadWholeFile(settings_.chart_js, "Chart.js (Debian's libjs-chart.js)");
    if (!chart) return Failure{chart.error()};
    // The string must reach its final place before the view below is taken, and must not change
    // afterwards, since the view points into it.
    chart_js_ = std::move(*chart);
    files_["/static/chart.js"] = StaticFile{"text/javascript; charset=utf-8", chart_js_};
    return Done{};
  }

  // libmicrohttpd keeps every query argument in the connection's 32 KiB and
  // holds the connection when they do not fit; past kHttpMaxArguments the
  // arguments are cut off here, before it parses them (the URI is its
  // buffer, which it changes itself), and the request is answered 414.
  static void* SeeUri(void*, const char* uri, MHD_Connection*) {
    const char* query = std::strchr(uri, '?');
    if (query == nullptr) return nullptr;
    if (static_cast<std::size_t>(std::count(query, query + std::strlen(query), '&')) < kHttpMaxArguments) {
      return nullptr;
    }
    const_cast<char*>(query)[1] = '\0';
    return &kTooManyArguments;
  }

  static void SeeConnection(void* self, MHD_Connection* connection, void**,
                            MHD_ConnectionNotificationCode code) {
    Deadlines& deadlines = static_cast<Server*>(self)->deadlines_;
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      deadlines.Closed(connection);
      return;
    }
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info != nullptr) deadlines.Started(connection, info->connect_fd);
  }

  static void SeeCompleted(void* self, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
    static_cast<Server*>(self)->deadlines_.Answered(connection);
  }

  static MHD_Result Handle(void* self, MHD_Connection* connection, const char* url, const char* method,
                           const char*, const char*, size_t*, void** context) {
    auto* server = static_cast<Server*>(self);
    server->deadlines_.Answering(connection);
    Reply answer = *context == &kTooManyArguments
                       ? JsonError(MHD_HTTP_URI_TOO_LONG,
                                   "too many query arguments: at most " + std::to_string(kHttpMaxArguments))
                       : server->Respond(connection, url, method);
    return server->Send(connection, Compress(std::move(answer), AskedEncoding(connection)));
  }

  static ContentEncoding AskedEncoding(MHD_Connection* connection) {
    const char* accept = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Accept-Encoding");
    return accept != nullptr ? AcceptedEncoding(accept) : ContentEncoding::kIdentity;
  }

  // This answer's body in the coding the client asked for, when that is
  // worth it. A body shared by every connection comes coded already, once
  // for all of them, or goes as it is; a shared part with one of this
  // answer's own (/metrics) is coded whole, as this answer's.
  static Reply Compress(Reply answer, ContentEncoding encoding) {
    if (answer.encoding != ContentEncoding::kIdentity || answer.status == MHD_HTTP_UNAUTHORIZED)
      return answer;
    if (answer.shared && answer.body.empty()) return answer;
    if (answer.shared) {
      answer.body = *answer.shared + answer.body;
      answer.shared = nullptr;
    }
    const std::string_view body =
        answer.fixed.data() != nullptr ? answer.fixed : std::string_view(answer.body);
    if (encoding == ContentEncoding::kIdentity || body.size() < kCompressFromBytes) return answer;
    std::optional<std::string> encoded = Encoded(body, encoding);
    if (!encoded) return answer;
    answer.body = std::move(*encoded);
    answer.fixed = {};
    answer.encoding = encoding;
    return answer;
  }

  MHD_Result Send(MHD_Connection* connection, Reply answer) {
    MHD_Response* response = nullptr;
    if (answer.fixed.data() != nullptr) {
      response = MHD_create_response_from_buffer(answer.fixed.size(), const_cast<char*>(answer.fixed.data()),
                                                 MHD_RESPMEM_PERSISTENT);
    } else {
      const std::size_t size = (answer.shared ? answer.shared->size() : 0) + answer.body.size();
      auto* parts = new BodyParts{std::move(answer.shared), std::move(answer.body), &own_bytes_};
      own_bytes_ += parts->own.size();
      response = MHD_create_response_from_callback(size, kResponseBlock, &ReadBody, parts, &FreeBody);
      if (response == nullptr) FreeBody(parts);
    }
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

  // Judges by headers alone. "Content-Length: 0" counts as no body, whereas a Transfer-Encoding
  // header counts as one whatever its value.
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
    if (passwords_) {
      Passwords::Verdict verdict = Admitted(connection);
      if (verdict == Passwords::Verdict::kBusy) return JsonError(MHD_HTTP_SERVICE_UNAVAILABLE, kBusy);
      if (verdict != Passwords::Verdict::kAdmitted) return JsonError(MHD_HTTP_UNAUTHORIZED, "who are you?");
    }
    const std::string_view path(url);
    if (auto file = files_.find(std::string(path)); file != files_.end()) {
      Reply answer;
      answer.fixed = file->second.bytes;
      answer.type = file->second.type;
      return answer;
    }
    if (path == "/api/overview" || path == "/api/retired") {
      Result<LinksPage> page = LinksPageOf(connection);
      if (!page) return JsonError(MHD_HTTP_BAD_REQUEST, page.error());
      std::shared_ptr<const FleetCopy> copy = fleet_->Current();
      if (!copy || !copy->fleet) return JsonError(MHD_HTTP_SERVICE_UNAVAILABLE, kUnavailable);
      // A page of the overview is this request's own; the whole of it, made
      // once per read, is every connection's.
      if (path == "/api/overview" && page->paged)
        return Body(MHD_HTTP_OK, OverviewJson(*copy->fleet, settings_.fleet, *page));
      Reply answer;
      answer.shared = WholeBody(*copy, path == "/api/overview", settings_.fleet);
      const ContentEncoding encoding = AskedEncoding(connection);
      if (encoding != ContentEncoding::kIdentity && answer.shared->size() >= kCompressFromBytes) {
        if (SharedText coded = CodedBody(*copy, answer.shared, encoding)) {
          answer.shared = std::move(coded);
          answer.encoding = encoding;
        }
      }
      return answer;
    }
    if (path == "/api/link" || path == "/api/link.json" || path == "/api/link.csv")
      return LinkSeriesAnswer(connection, path);
    if (path == "/metrics") return Metrics();
    if (path == "/api/record") return RecordState();
    return JsonError(MHD_HTTP_NOT_FOUND, "no such page");
  }

  // Always 200 with the sink's own counters: a record that cannot be read
  // leaves out the fleet's series and says so.
  // The fleet's series, shared, then the sink's own, made per scrape. A
  // record that cannot be read leaves the sink's own, which say so.
  Reply Metrics() {
    std::shared_ptr<const FleetCopy> copy = fleet_->Current();
    const bool readable = copy && copy->fleet;
    SinkStats stats = stats_ ? stats_->Read() : SinkStats{};
    if (!readable && stats.record.last_error.empty()) stats.record.last_error = kUnavailable;
    Reply answer;
    if (readable) answer.shared = copy->metrics;
    answer.body = MetricsSinkText(stats, readable);
    answer.type = "text/plain; version=0.0.4; charset=utf-8";
    return answer;
  }

  // Answered whatever the record's state: it is what tells that state.
  Reply RecordState() {
    std::shared_ptr<const FleetCopy> copy = fleet_->Current();
    const SinkStats stats = stats_ ? stats_->Read() : SinkStats{};
    return Body(MHD_HTTP_OK, RecordStateJson(stats.record, stats.record_kept, copy && copy->fleet));
  }

  Passwords::Verdict Admitted(MHD_Connection* connection) {
    char* password = nullptr;
    char* user = MHD_basic_auth_get_username_password(connection, &password);
    Passwords::Verdict verdict = Passwords::Verdict::kRefused;
    if (user != nullptr && password != nullptr) {
      verdict = passwords_->Check(SourceOf(connection), user, password);
      OPENSSL_cleanse(password, std::strlen(password));
    }
    if (user != nullptr) MHD_free(user);
    if (password != nullptr) MHD_free(password);
    return verdict;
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

  // Gives nullopt when the argument is absent, and also when it comes without a value, as in
  // "?until".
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
    std::shared_ptr<const FleetCopy> copy = fleet_->Current();
    if (!copy || !copy->fleet) return JsonError(MHD_HTTP_SERVICE_UNAVAILABLE, kUnavailable);
    for (const auto* list : {&copy->fleet->links, &copy->fleet->retired}) {
      for (const FleetLink& link : *list) {
        if (link.box_id == page.query.box_id && link.latest.interface == page.query.link) page.link = &link;
      }
    }
    if (page.link == nullptr) return JsonError(MHD_HTTP_NOT_FOUND, "no such link in the record");
    if (own_bytes_ >= kHttpOwnBodyBytes) return JsonError(MHD_HTTP_SERVICE_UNAVAILABLE, kBusy);
    std::optional<Result<LinkSeries>> series = series_->Read(page.query);
    if (!series) return JsonError(MHD_HTTP_SERVICE_UNAVAILABLE, kBusy);
    if (!*series) {
      settings_.log("--http: the pages cannot read a link's series: " + series->error());
      return JsonError(MHD_HTTP_SERVICE_UNAVAILABLE, kUnavailable);
    }
    page.series = std::move(**series);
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
  const OpenRecordReader open_reader_;
  const SinkStatsBoard* stats_;
  std::string url_;
  std::string cert_, key_;
  std::string chart_js_;
  std::map<std::string, StaticFile> files_;
  std::unique_ptr<Passwords> passwords_;
  std::shared_ptr<FleetReader> fleet_;
  std::shared_ptr<SeriesReaders> series_;
  std::atomic<std::size_t> own_bytes_{0};
  Deadlines deadlines_;  // outlives the daemon, which tells it of every close
  MHD_Daemon* daemon_ = nullptr;
};

}  // namespace

bool IsLoopback(const UdpAddress& address) {
  if (address.any.sa_family == AF_INET) return (ntohl(address.v4.sin_addr.s_addr) >> 24) == 127;
  return IN6_IS_ADDR_LOOPBACK(&address.v6.sin6_addr);
}

Result<std::unique_ptr<HttpServer>> StartHttpServer(const HttpSettings& settings,
                                                    OpenRecordReader open_reader,
                                                    const SinkStatsBoard* stats) {
  auto server = std::make_unique<Server>(settings, std::move(open_reader), stats);
  if (Result<> started = server->Start(); !started) return Failure{started.error()};
  return std::unique_ptr<HttpServer>(std::move(server));
}
