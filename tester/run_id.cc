#include "run_id.h"

#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <sstream>

namespace {

std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return text.str();
}

}  // namespace

std::uint64_t RunIdOf(std::string_view what) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(what.data(), what.size(), digest.data(), &size, EVP_sha256(), nullptr);
  std::uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = id << 8 | digest[static_cast<std::size_t>(i)];
  return id == 0 ? 1 : id;
}

std::optional<std::string> ProcessStartTime(std::string_view stat) {
  std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::istringstream fields{std::string(stat.substr(close + 1))};
  std::string field;
  // Fields 3 (the state) to 22 (the start time).
  for (int at = 3; at <= 22; ++at) {
    if (!(fields >> field)) return std::nullopt;
  }
  if (field.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return field;
}

std::optional<std::uint64_t> TesterRunId(const std::optional<std::string>& named, pid_t parent,
                                         const RunIdPlaces& places) {
  if (named) return RunIdOf("named\n" + *named);
  std::optional<std::string> boot = ReadWhole(places.boot_id);
  std::optional<std::string> stat = ReadWhole(places.proc + "/" + std::to_string(parent) + "/stat");
  if (!boot || !stat) return std::nullopt;
  std::optional<std::string> started = ProcessStartTime(*stat);
  if (!started) return std::nullopt;
  return RunIdOf("parent\n" + *boot + std::to_string(parent) + "\n" + *started);
}
