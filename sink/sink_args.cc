/*
 * Turns the sink's command line into a SinkArgs, or into a Failure whose text tells the user what
 * was wrong. The parser walks the arguments once, trying the plain flags, then the two address
 * options, then two tables of number and text options, and stops at the first argument it cannot
 * take. A table row names the field it fills by a member pointer, so one loop serves all options
 * of that kind. Rules that span several options are checked after the walk, so they hold in
 * whatever order the options came. The default listening addresses go in last.
 */
#include "sink_args.h"

#include <charconv>
#include <optional>
#include <string_view>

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

// A whole number from 1 to most, for the option name.
struct WholeOption {
  const char* name;
  std::uint64_t SinkArgs::*field;
  std::uint64_t most;
  const char* unit;
};

// A new row is enough to have an option parsed, range-checked and named in its errors; only the
// usage text must be extended by hand. The upper bound is itself allowed: --silent-after takes up
// to 876000 hours, the same span as 36500 days.
constexpr WholeOption kWholeOptions[] = {
    {"--idle", &SinkArgs::idle_seconds, kMaxIdleSeconds, "seconds"},
    {"--keep-days", &SinkArgs::keep_days, 36500, "days"},
    {"--keep-hourly-days", &SinkArgs::keep_hourly_days, 36500, "days"},
    {"--max-db-mib", &SinkArgs::max_db_mib, std::uint64_t{1} << 30, "MiB"},
    {"--silent-after", &SinkArgs::silent_after_hours, 24 * 36500, "hours"},
    {"--retire-after", &SinkArgs::retire_after_days, 36500, "days"},
    {"--incident-links", &SinkArgs::incident_links, 1000000, "links"},
    {"--metrics-links", &SinkArgs::metrics_links, 100000000, "links"},
};

// A text value, checked by the caller or where it is used.
struct TextOption {
  const char* name;
  std::string SinkArgs::*field;
  const char* what;
};

constexpr TextOption kTextOptions[] = {
    {"--db", &SinkArgs::db, "a file, a postgresql:// URL or off"},
    {"--sink-id", &SinkArgs::sink_id, "a name"},
    {"--fleet-key", &SinkArgs::fleet_key, "a key file"},
    {"--http-tls-cert", &SinkArgs::http_tls_cert, "a PEM certificate file"},
    {"--http-tls-key", &SinkArgs::http_tls_key, "a PEM key file"},
    {"--http-users", &SinkArgs::http_users, "a file of user:crypt(3) hash lines"},
};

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

// Splits "--name=value" and "--name value"; false when the value is missing.
bool OptionValue(const std::vector<std::string>& args, std::size_t& i, std::string_view name,
                 std::string& value, bool& matched) {
  // There are three outcomes: true with matched set gives a value, true without it means the
  // argument is some other option, and false means the name was the last argument. An empty value
  // from "--name=" counts as present, so callers must refuse it themselves.
  std::string_view arg = args[i];
  matched = false;
  if (arg == name) {
    matched = true;
    if (i + 1 >= args.size()) return false;
    // Moving the caller's index makes its loop skip the value. Whatever follows is taken, even if
    // it looks like an option: "--db --http" sets db to "--http".
    value = args[++i];
    return true;
  }
  // The '=' must come right after the name. Without that test "--http-tls-cert=x" would be taken
  // for --http, which it starts with.
  if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
    matched = true;
    value = std::string(arg.substr(name.size() + 1));
    return true;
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

// The defaults are typed into the text, so a default changed elsewhere, such as the 30 seconds of
// --idle, must be changed here as well.
std::string SinkUsage() {
  return "usage: nicprobe-sink [--listen ADDR[:PORT]]... [--idle SECONDS] [--db PATH|URL|off]\n"
         "                     [--sink-id ID] [--fleet-key FILE] [--require-key]\n"
         "                     [--keep-days N] [--keep-hourly-days N] [--max-db-mib N]\n"
         "                     [--http ADDR:PORT [--http-tls-cert FILE --http-tls-key FILE]\n"
         "                      [--http-users FILE] [--silent-after HOURS] [--retire-after DAYS]\n"
         "                      [--incident-links K] [--metrics-links N]]\n"
         "       nicprobe-sink history [--help]\n"
         "  --listen ADDR[:PORT]  where to receive: 0.0.0.0:9, 127.0.0.1, [::]:9, [::1]:5009;\n"
         "                        repeatable; port 9 when absent; default 0.0.0.0:9 and [::]:9\n"
         "  --idle SECONDS        a session idle this long is finished and logged (default 30)\n"
         "  --db PATH|URL|off     where finished sessions are kept: an SQLite file (default\n"
         "                        record.sqlite in the state directory, /var/lib/nicprobe-sink),\n"
         "                        postgresql://... for a fleet, or off\n"
         "  --sink-id ID          this sink's name in the record (default: from the machine id)\n"
         "  --fleet-key FILE      the fleet's key (default $NICPROBE_FLEET_KEY_FILE, else\n"
         "                        /etc/nicprobe/fleet.key when it exists)\n"
         "  --require-key         keep only sessions signed with the fleet's key\n"
         "  --keep-days N         raw rows kept this long (default 35)\n"
         "  --keep-hourly-days N  hourly rollups kept this long (default 400)\n"
         "  --max-db-mib N        the SQLite file's size cap (default 1024)\n"
         "  --http ADDR:PORT      serve the record's pages, JSON API and /metrics (default off;\n"
         "                        :PORT or PORT: on 127.0.0.1)\n"
         "  --http-tls-cert FILE  HTTPS with this certificate (PEM) ...\n"
         "  --http-tls-key FILE   ... and this key (PEM)\n"
         "  --http-users FILE     basic authentication from user:crypt(3) hash lines (TLS only)\n"
         "  --silent-after HOURS  a link without a result this long is silent (default 26)\n"
         "  --retire-after DAYS   ... and this long, retired from the overview (default 14)\n"
         "  --incident-links K    links of one box, or boxes of one upstream, that make an\n"
         "                        incident when they turn bad within an hour (default 3)\n"
         "  --metrics-links N     per-link series in /metrics for up to N links (default 10000)\n"
         "  --help                this text\n";
}

// Each --listen adds an address, while for the other options that take a value the last one given
// wins.
Result<SinkArgs> ParseSinkArgs(const std::vector<std::string>& args) {
  SinkArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The walk goes on after --help, so a bad argument behind it still gives a Failure.
    if (arg == "--help" || arg == "-h") {
      parsed.help = true;
      continue;
    }
    if (arg == "--require-key") {
      parsed.require_key = true;
      continue;
    }
    std::string value;
    bool matched = false;
    if (!OptionValue(args, i, "--listen", value, matched)) return Failure{"--listen needs an address"};
    if (matched) {
      std::optional<UdpAddress> address = ParseUdpAddress(value, kListenRules);
      if (!address) {
        return Failure{"bad --listen address '" + value +
                       "': want IPV4[:PORT] or [IPV6][:PORT], port 0 to 65535"};
      }
      parsed.listen.push_back(*address);
      continue;
    }
    if (!OptionValue(args, i, "--http", value, matched)) return Failure{"--http needs ADDR:PORT"};
    if (matched) {
      parsed.http = ParseHttpAddress(value);
      if (!parsed.http) {
        return Failure{"bad --http address '" + value +
                       "': want IPV4:PORT, [IPV6]:PORT, :PORT or PORT, port 0 to 65535"};
      }
      continue;
    }
    for (const WholeOption& option : kWholeOptions) {
      // Each call resets matched, so after the loop it tells whether some row took the argument.
      if (!OptionValue(args, i, option.name, value, matched))
        return Failure{std::string(option.name) + " needs a number of " + option.unit};
      if (!matched) continue;
      std::optional<std::uint64_t> number = ParseWhole(value, option.most);
      if (!number) {
        return Failure{"bad " + std::string(option.name) + " '" + value + "': want whole " + option.unit +
                       " from 1 to " + std::to_string(option.most)};
      }
      parsed.*option.field = *number;
      break;
    }
    if (matched) continue;
    for (const TextOption& option : kTextOptions) {
      if (!OptionValue(args, i, option.name, value, matched))
        return Failure{std::string(option.name) + " needs " + option.what};
      if (!matched) continue;
      // Later checks read an empty field as an option not given, so "--db=" must not get through.
      if (value.empty()) return Failure{"bad " + std::string(option.name) + ": want " + option.what};
      parsed.*option.field = value;
      break;
    }
    if (matched) continue;
    return Failure{"unknown argument '" + arg + "'"};
  }
  if (!parsed.sink_id.empty() && !IsPlainId(parsed.sink_id)) {
    return Failure{"bad --sink-id '" + parsed.sink_id + "': want 1 to " + std::to_string(kMaxSinkIdBytes) +
                   " letters, digits, '-', '_' or '.'"};
  }
  if (parsed.require_key && parsed.db == kNoRecord) return Failure{"--require-key needs a record (--db)"};
  if (Result<> http = CheckHttp(parsed); !http) return Failure{http.error()};
  // One --listen replaces both defaults, not just the one of its own address family.
  if (parsed.listen.empty()) {
    parsed.default_listen = true;
    // The results are used unchecked, so both literals must stay valid under kListenRules.
    parsed.listen.push_back(*ParseUdpAddress("0.0.0.0:9", kListenRules));
    parsed.listen.push_back(*ParseUdpAddress("[::]:9", kListenRules));
  }
  return parsed;
}
