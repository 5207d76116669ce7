#include "history_args.h"

#include <optional>
#include <string_view>

#include "base/label_text.h"
#include "open_store.h"
#include "utc_time.h"

namespace {

struct HistoryOption;
// Takes an option's value into options (a flag's only when given with '=');
// returns what is wrong with it, or "".
using TakeValue = std::string (*)(const HistoryOption& option, const std::optional<std::string>& value,
                                  HistoryOptions& options, std::int64_t now_ms);

// One option: how it is written and shown, its default and how it is taken.
struct HistoryOption {
  const char* name;
  const char* value;  // its value as the usage names it; nullptr for a flag
  TakeValue take;
  std::string (*fallback)() = nullptr;  // the default's text, taken as if given
  bool shown = true;                    // in the usage's synopsis
};

std::string TakeWhere(const HistoryOption&, const std::optional<std::string>& value, HistoryOptions& options,
                      std::int64_t) {
  options.where = *value;
  return "";
}

std::string TakeBox(const HistoryOption&, const std::optional<std::string>& value, HistoryOptions& options,
                    std::int64_t) {
  options.query.box = *value;
  return "";
}

std::string TakeLink(const HistoryOption&, const std::optional<std::string>& value, HistoryOptions& options,
                     std::int64_t) {
  options.query.link = *value;
  return "";
}

std::string TakeTime(const HistoryOption& option, const std::optional<std::string>& value,
                     HistoryOptions& options, std::int64_t now_ms) {
  Result<std::int64_t> time = ParseTimeOrSpan(*value, now_ms);
  if (!time) return std::string(option.name) + ": " + time.error();
  (std::string_view(option.name) == "--since" ? options.query.since_unix_ms : options.query.until_unix_ms) =
      time.value();
  return "";
}

std::string TakeFormat(const HistoryOption&, const std::optional<std::string>& value, HistoryOptions& options,
                       std::int64_t) {
  if (*value == "table") {
    options.format = HistoryFormat::kTable;
  } else if (*value == "csv") {
    options.format = HistoryFormat::kCsv;
  } else if (*value == "json") {
    options.format = HistoryFormat::kJson;
  } else {
    return "--format is table, csv or json, not '" + CleanLabel(*value, CleanMode::kTerminal) + "'";
  }
  return "";
}

std::string TakeShort(const HistoryOption&, const std::optional<std::string>& value, HistoryOptions& options,
                      std::int64_t) {
  if (value) return "--short takes no value";
  options.query.short_only = true;
  return "";
}

// Whatever follows '=' is of no matter to a request for help.
std::string TakeHelp(const HistoryOption&, const std::optional<std::string>&, HistoryOptions& options,
                     std::int64_t) {
  options.help = true;
  return "";
}

constexpr HistoryOption kOptions[] = {
    {.name = "--db", .value = "PATH|URL", .take = TakeWhere, .fallback = DefaultRecordPath},
    {.name = "--box", .value = "NAME|ID", .take = TakeBox},
    {.name = "--link", .value = "IFACE", .take = TakeLink},
    {.name = "--since", .value = "T", .take = TakeTime},
    {.name = "--until", .value = "T", .take = TakeTime},
    {.name = "--short", .value = nullptr, .take = TakeShort},
    {.name = "--format",
     .value = "table|csv|json",
     .take = TakeFormat,
     .fallback = [] { return std::string("table"); }},
    {.name = "--help", .value = nullptr, .take = TakeHelp, .shown = false},
};

constexpr const char* kTimeHelp =
    "  T: 2026-12-15, 2026-12-15T10:00[:05][Z|+02:00] (UTC when no zone is given), or a span back\n"
    "     from now: 90m, 24h, 7d. Sessions are picked by their start: since T, until before T.\n";

const HistoryOption* FindOption(std::string_view name) {
  if (name == "-h") name = "--help";
  for (const HistoryOption& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// Takes the option at args[i] and its value: the text after '=' in the same
// word, or else (not for a flag) the next word, which `i` then moves past.
// Returns what is wrong, or "".
std::string TakeOption(const std::vector<std::string>& args, std::size_t& i, HistoryOptions& options,
                       std::int64_t now_ms) {
  std::string name = args[i];
  std::optional<std::string> value;
  if (std::size_t equals = name.find('='); name.starts_with("--") && equals != std::string::npos) {
    value = name.substr(equals + 1);
    name = name.substr(0, equals);
  }
  const HistoryOption* option = FindOption(name);
  if (option == nullptr) return "unknown option '" + CleanLabel(args[i], CleanMode::kTerminal) + "'";
  if (option->value != nullptr) {
    if (!value) {
      if (i + 1 == args.size()) return name + " needs a value";
      value = args[++i];
    }
    if (value->empty()) return name + " needs a value";
  }
  return option->take(*option, value, options, now_ms);
}

}  // namespace

std::string HistoryUsage() {
  // The synopsis breaks before an option that would pass this column.
  constexpr std::size_t kWidth = 100;
  const std::string indent = "usage: nicprobe-sink history ";
  std::string usage;
  std::string line = indent;
  for (const HistoryOption& option : kOptions) {
    if (!option.shown) continue;
    std::string shown =
        "[" + std::string(option.name) + (option.value ? " " + std::string(option.value) : "") + "]";
    if (line.size() > indent.size() && line.size() + 1 + shown.size() > kWidth) {
      usage += line + "\n";
      line = std::string(indent.size(), ' ');
    }
    line += (line.size() > indent.size() ? " " : "") + shown;
  }
  return usage + line + "\n" + kTimeHelp;
}

Result<HistoryOptions> ParseHistoryArgs(const std::vector<std::string>& args, std::int64_t now_ms) {
  HistoryOptions options;
  for (const HistoryOption& option : kOptions) {
    if (option.fallback != nullptr) option.take(option, option.fallback(), options, now_ms);
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (std::string error = TakeOption(args, i, options, now_ms); !error.empty()) return Failure{error};
  }
  if (options.query.since_unix_ms && options.query.until_unix_ms &&
      *options.query.since_unix_ms >= *options.query.until_unix_ms) {
    return Failure{"--since must be before --until"};
  }
  return options;
}
