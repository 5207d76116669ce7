#include "sink_args.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include "receive/session_table.h"
#include "record/record_store.h"

namespace {

// Takes the whole text as a decimal number from 1 to most, or nothing. For an unsigned type
// from_chars accepts no sign, and it skips no spaces; overflow comes back as an error, and the
// test on end refuses leftovers: "30s" stops at the s. Zero is refused too, so giving 0 cannot
// switch a limit off.
std::optional<std::uint64_t> ParseWhole(std::string_view text, std::uint64_t most) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0 ||
      value > most) {
    return std::nullopt;
  }
  return value;
}

// Sink ids are keys of the record, shown on its pages: short and plain.
bool IsPlainId(std::string_view id) {
  // The length is counted in bytes, and the ranges below are plain ASCII, so a letter outside
  // ASCII is refused whatever the locale.
  if (id.empty() || id.size() > kMaxSinkIdBytes) return false;
  for (char c : id) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.';
    if (!plain) return false;
  }
  return true;
}

bool AllDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The web server's settings hang together: a password only over TLS.
Result<> CheckHttp(const SinkArgs& parsed) {
  bool tls_option =
      !parsed.http_tls_cert.empty() || !parsed.http_tls_key.empty() || !parsed.http_users.empty();
  if (!parsed.http && tls_option)
    return Failure{"--http-tls-cert, --http-tls-key and --http-users need --http"};
  if (!parsed.http) return Done{};
  if (parsed.db == kNoRecord) return Failure{"--http shows the record: it needs one (not --db off)"};
  if (parsed.http_tls_cert.empty() != parsed.http_tls_key.empty())
    return Failure{"--http-tls-cert and --http-tls-key go together"};
  // The check before this one made certificate and key come together, so looking at the
  // certificate alone is enough.
  if (!parsed.http_users.empty() && parsed.http_tls_cert.empty()) {
    return Failure{
        "--http-users needs TLS (--http-tls-cert and --http-tls-key): a password never travels over "
        "plain HTTP"};
  }
  // Compared in hours: --retire-after 2 is 48, so --silent-after 47 passes and 48 does not.
  // Without --http this line is never reached.
  if (parsed.retire_after_days * 24 <= parsed.silent_after_hours)
    return Failure{"--retire-after must be longer than --silent-after"};
  return Done{};
}

// One option of the command line: how it is written, what the usage says of
// it, its default, and how its value is taken.
struct SinkOption;
// Takes an option's value into args; returns what is wrong with it, or "".
using TakeValue = std::string (*)(const SinkOption& option, const std::string& value, SinkArgs& args);

struct SinkOption {
  const char* name;
  const char* value;  // its value as the usage names it; nullptr for a flag
  const char* help;   // the usage's words, a '\n' between lines
  const char* needs;  // what a missing value is called
  TakeValue take;     // nullptr for a flag
  bool SinkArgs::*flag = nullptr;
  // A whole number from 1 to `most`, `fallback` when not given.
  std::uint64_t SinkArgs::*whole = nullptr;
  std::uint64_t fallback = 0;
  std::uint64_t most = 0;
  const char* unit = nullptr;
  // A text, checked where it is used; empty when not given.
  std::string SinkArgs::*text = nullptr;
};

std::string TakeListen(const SinkOption&, const std::string& value, SinkArgs& args) {
  std::optional<UdpAddress> address = ParseUdpAddress(value, kListenRules);
  if (!address)
    return "bad --listen address '" + value + "': want IPV4[:PORT] or [IPV6][:PORT], port 0 to 65535";
  args.listen.push_back(*address);
  return "";
}

std::string TakeStampPort(const SinkOption&, const std::string& value, SinkArgs& args) {
  std::optional<std::uint64_t> port = AllDigits(value) ? ParseWhole(value, 65535) : std::nullopt;
  if (value == "0") port = 0;
  if (!port) return "bad --stamp-port '" + value + "': want a port from 0 (no reflector) to 65535";
  args.stamp_port = static_cast<std::uint16_t>(*port);
  args.stamp_port_given = true;
  return "";
}

std::string TakeHttp(const SinkOption&, const std::string& value, SinkArgs& args) {
  args.http = ParseHttpAddress(value);
  if (!args.http) {
    return "bad --http address '" + value + "': want IPV4:PORT, [IPV6]:PORT, :PORT or PORT, port 0 to 65535";
  }
  return "";
}

std::string TakeWhole(const SinkOption& option, const std::string& value, SinkArgs& args) {
  std::optional<std::uint64_t> number = ParseWhole(value, option.most);
  if (!number) {
    return "bad " + std::string(option.name) + " '" + value + "': want whole " + option.unit + " from 1 to " +
           std::to_string(option.most);
  }
  args.*option.whole = *number;
  return "";
}

std::string TakeText(const SinkOption& option, const std::string& value, SinkArgs& args) {
  if (value.empty()) return "bad " + std::string(option.name) + ": want " + option.needs;
  args.*option.text = value;
  return "";
}

constexpr std::uint64_t kMsPerDay = 86400 * 1000;
// The record keeps rows as long as its stores do when nobody says otherwise.
constexpr Retention kRetention{};

constexpr SinkOption kOptions[] = {
    {.name = "--listen",
     .value = "ADDR[:PORT]",
     .help = "where to receive: 0.0.0.0:9, 127.0.0.1, [::]:9, [::1]:5009;\n"
             "repeatable; port 9 when absent; default 0.0.0.0:9 and [::]:9",
     .needs = "an address",
     .take = TakeListen},
    {.name = "--stamp-port",
     .value = "PORT",
     .help = "answer STAMP (RFC 8762) and TWAMP-Light test packets on this\n"
             "UDP port of each --listen address; 0: off; default 862, or one\n"
             "the kernel picks for an address whose --listen port is 0",
     .needs = "a port",
     .take = TakeStampPort},
    {.name = "--idle",
     .value = "SECONDS",
     .help = "a session idle this long is finished and logged",
     .needs = "a number of seconds",
     .take = TakeWhole,
     .whole = &SinkArgs::idle_seconds,
     .fallback = kDefaultIdleSeconds,
     .most = kMaxIdleSeconds,
     .unit = "seconds"},
    {.name = "--db",
     .value = "PATH|URL|off",
     .help = "where finished sessions are kept: an SQLite file (default\n"
             "record.sqlite in the state directory, /var/lib/nicprobe-sink),\n"
             "postgresql://... for a fleet, or off",
     .needs = "a file, a postgresql:// URL or off",
     .take = TakeText,
     .text = &SinkArgs::db},
    {.name = "--sink-id",
     .value = "ID",
     .help = "this sink's name in the record (default: from the machine id)",
     .needs = "a name",
     .take = TakeText,
     .text = &SinkArgs::sink_id},
    {.name = "--fleet-key",
     .value = "FILE",
     .help = "the fleet's key (default $NICPROBE_FLEET_KEY_FILE, else\n"
             "/etc/nicprobe/fleet.key when it exists)",
     .needs = "a key file",
     .take = TakeText,
     .text = &SinkArgs::fleet_key},
    {.name = "--require-key",
     .value = nullptr,
     .help = "keep only sessions signed with the fleet's key",
     .needs = nullptr,
     .take = nullptr,
     .flag = &SinkArgs::require_key},
    {.name = "--keep-days",
     .value = "N",
     .help = "raw rows kept this long",
     .needs = "a number of days",
     .take = TakeWhole,
     .whole = &SinkArgs::keep_days,
     .fallback = kRetention.raw_ms / kMsPerDay,
     .most = 36500,
     .unit = "days"},
    {.name = "--keep-hourly-days",
     .value = "N",
     .help = "hourly rollups kept this long",
     .needs = "a number of days",
     .take = TakeWhole,
     .whole = &SinkArgs::keep_hourly_days,
     .fallback = kRetention.hourly_ms / kMsPerDay,
     .most = 36500,
     .unit = "days"},
    {.name = "--max-db-mib",
     .value = "N",
     .help = "the SQLite file's size cap",
     .needs = "a number of MiB",
     .take = TakeWhole,
     .whole = &SinkArgs::max_db_mib,
     .fallback = kRetention.max_bytes >> 20,
     .most = std::uint64_t{1} << 30,
     .unit = "MiB"},
    {.name = "--http",
     .value = "ADDR:PORT",
     .help = "serve the record's pages, JSON API and /metrics (default off;\n"
             ":PORT or PORT: on 127.0.0.1)",
     .needs = "ADDR:PORT",
     .take = TakeHttp},
    {.name = "--http-tls-cert",
     .value = "FILE",
     .help = "HTTPS with this certificate (PEM) ...",
     .needs = "a PEM certificate file",
     .take = TakeText,
     .text = &SinkArgs::http_tls_cert},
    {.name = "--http-tls-key",
     .value = "FILE",
     .help = "... and this key (PEM)",
     .needs = "a PEM key file",
     .take = TakeText,
     .text = &SinkArgs::http_tls_key},
    {.name = "--http-users",
     .value = "FILE",
     .help = "basic authentication from user:crypt(3) hash lines (TLS only)",
     .needs = "a file of user:crypt(3) hash lines",
     .take = TakeText,
     .text = &SinkArgs::http_users},
    {.name = "--silent-after",
     .value = "HOURS",
     .help = "a link without a result this long is silent",
     .needs = "a number of hours",
     .take = TakeWhole,
     .whole = &SinkArgs::silent_after_hours,
     .fallback = 26,
     .most = 24 * 36500,
     .unit = "hours"},
    {.name = "--bloat-after",
     .value = "MS",
     .help = "a link whose latency under load adds more than this is\nflagged bloated",
     .needs = "a number of milliseconds",
     .take = TakeWhole,
     .whole = &SinkArgs::bloat_after_ms,
     .fallback = 100,
     .most = 60000,
     .unit = "milliseconds"},
    {.name = "--retire-after",
     .value = "DAYS",
     .help = "... and this long, retired from the overview",
     .needs = "a number of days",
     .take = TakeWhole,
     .whole = &SinkArgs::retire_after_days,
     .fallback = 14,
     .most = 36500,
     .unit = "days"},
    {.name = "--incident-links",
     .value = "K",
     .help = "links of one box, or boxes of one upstream, that make an\n"
             "incident when they turn bad within an hour",
     .needs = "a number of links",
     .take = TakeWhole,
     .whole = &SinkArgs::incident_links,
     .fallback = 3,
     .most = 1000000,
     .unit = "links"},
    {.name = "--metrics-links",
     .value = "N",
     .help = "per-link series in /metrics for up to N links",
     .needs = "a number of links",
     .take = TakeWhole,
     .whole = &SinkArgs::metrics_links,
     .fallback = 10000,
     .most = 100000000,
     .unit = "links"},
    {.name = "--metrics-boxes",
     .value = "N",
     .help = "per-box series in /metrics for up to N boxes",
     .needs = "a number of boxes",
     .take = TakeWhole,
     .whole = &SinkArgs::metrics_boxes,
     .fallback = 10000,
     .most = 100000000,
     .unit = "boxes"},
    {.name = "--help",
     .value = nullptr,
     .help = "this text",
     .needs = nullptr,
     .take = nullptr,
     .flag = &SinkArgs::help},
};

constexpr const char* kSynopsis =
    "usage: nicprobe-sink [--listen ADDR[:PORT]]... [--stamp-port PORT] [--idle SECONDS]\n"
    "                     [--db PATH|URL|off]\n"
    "                     [--sink-id ID] [--fleet-key FILE] [--require-key]\n"
    "                     [--keep-days N] [--keep-hourly-days N] [--max-db-mib N]\n"
    "                     [--http ADDR:PORT [--http-tls-cert FILE --http-tls-key FILE]\n"
    "                      [--http-users FILE] [--silent-after HOURS] [--bloat-after MS]\n"
    "                      [--retire-after DAYS]\n"
    "                      [--incident-links K] [--metrics-links N] [--metrics-boxes N]]\n"
    "       nicprobe-sink history [--help]\n";

// The option's lines of the usage: its name and value, then its words from
// column 25, a whole number's default at their end.
std::string UsageLines(const SinkOption& option) {
  constexpr std::size_t kWordsColumn = 24;
  std::string line = "  " + std::string(option.name) + (option.value ? " " + std::string(option.value) : "");
  line.resize(std::max(line.size() + 2, kWordsColumn), ' ');
  std::string lines;
  std::string_view help = option.help;
  for (std::size_t end = help.find('\n'); end != std::string_view::npos; end = help.find('\n')) {
    lines += line + std::string(help.substr(0, end)) + "\n";
    line = std::string(kWordsColumn, ' ');
    help.remove_prefix(end + 1);
  }
  lines += line + std::string(help);
  if (option.whole != nullptr) lines += " (default " + std::to_string(option.fallback) + ")";
  return lines + "\n";
}

const SinkOption* FindOption(std::string_view name) {
  if (name == "-h") name = "--help";
  for (const SinkOption& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// Takes the option at args[i] and its value: the text after '=' in the same
// word (a flag takes none), or else the next word, which `i` then moves past.
// Returns what is wrong, or "".
std::string TakeOption(const std::vector<std::string>& args, std::size_t& i, SinkArgs& parsed) {
  const std::string& arg = args[i];
  std::size_t equals = arg.starts_with("--") ? arg.find('=') : std::string::npos;
  const SinkOption* option = FindOption(std::string_view(arg).substr(0, equals));
  if (option == nullptr || (option->take == nullptr && equals != std::string::npos))
    return "unknown argument '" + arg + "'";
  if (option->take == nullptr) {
    parsed.*option->flag = true;
    return "";
  }
  if (equals != std::string::npos) return option->take(*option, arg.substr(equals + 1), parsed);
  if (i + 1 >= args.size()) return std::string(option->name) + " needs " + option->needs;
  return option->take(*option, args[++i], parsed);
}

}  // namespace

std::optional<UdpAddress> ParseHttpAddress(const std::string& text) {
  if (AllDigits(text)) return ParseHttpAddress("127.0.0.1:" + text);
  if (text.starts_with(':') && AllDigits(std::string_view(text).substr(1)))
    return ParseHttpAddress("127.0.0.1" + text);
  // A port is required here, where --listen has a default one.
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || !AllDigits(std::string_view(text).substr(colon + 1))) return std::nullopt;
  // In "[::1" the last colon belongs to the address, and the 1 after it would pass for a port.
  // With brackets, the port's colon must follow the closing one.
  if (text.starts_with('[') && (colon == 0 || text[colon - 1] != ']')) return std::nullopt;
  return ParseUdpAddress(text, kListenRules);
}

std::string SinkUsage() {
  std::string usage = kSynopsis;
  for (const SinkOption& option : kOptions) usage += UsageLines(option);
  return usage;
}

Result<SinkArgs> ParseSinkArgs(const std::vector<std::string>& args) {
  SinkArgs parsed;
  for (const SinkOption& option : kOptions) {
    if (option.whole != nullptr) parsed.*option.whole = option.fallback;
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (std::string error = TakeOption(args, i, parsed); !error.empty()) return Failure{error};
  }
  if (!parsed.sink_id.empty() && !IsPlainId(parsed.sink_id)) {
    return Failure{"bad --sink-id '" + parsed.sink_id + "': want 1 to " + std::to_string(kMaxSinkIdBytes) +
                   " letters, digits, '-', '_' or '.'"};
  }
  if (parsed.require_key && parsed.db == kNoRecord) return Failure{"--require-key needs a record (--db)"};
  if (Result<> http = CheckHttp(parsed); !http) return Failure{http.error()};
  if (parsed.listen.empty()) {
    parsed.default_listen = true;
    parsed.listen.push_back(*ParseUdpAddress("0.0.0.0:9", kListenRules));
    parsed.listen.push_back(*ParseUdpAddress("[::]:9", kListenRules));
  }
  return parsed;
}
