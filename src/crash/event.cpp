#include "crash/event.hpp"

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <random>

#include <nlohmann/json.hpp>

namespace ovra::crash {

namespace {

using Json = nlohmann::ordered_json;

std::string hex_address(std::uintptr_t address) {
  char text[2 + 16 + 1];
  std::snprintf(text, sizeof text, "0x%" PRIxPTR, address);
  return text;
}

Json frame_json(const Frame& frame) {
  Json j = Json::object();
  if (!frame.function.empty()) j["function"] = frame.function;
  if (!frame.package.empty()) j["package"] = frame.package;
  j["instruction_addr"] = hex_address(frame.instruction_addr);
  if (frame.symbol_addr != 0) j["symbol_addr"] = hex_address(frame.symbol_addr);
  if (frame.image_addr != 0) j["image_addr"] = hex_address(frame.image_addr);
  return j;
}

Json event_json(const Settings& settings, std::string_view event_id, const Fault& fault,
                const std::deque<Breadcrumb>& breadcrumbs) {
  // Frames run from the outermost call to the innermost one.
  Json frames = Json::array();
  for (auto it = fault.frames.rbegin(); it != fault.frames.rend(); ++it) frames.push_back(frame_json(*it));

  Json exception = {
      {"type", fault.type},
      {"value", fault.message},
      {"mechanism", {{"type", "module_init"}, {"handled", false}}},
      {"stacktrace", {{"frames", std::move(frames)}}},
  };
  Json event = {
      {"event_id", event_id},
      {"timestamp", timestamp_now()},
      {"platform", "native"},
      {"level", "fatal"},
      {"release", settings.release},
      {"environment", settings.environment},
      {"sdk", {{"name", kPackage}, {"version", settings.version}}},
      {"exception", {{"values", Json::array({std::move(exception)})}}},
  };
  if (!breadcrumbs.empty()) {
    Json values = Json::array();
    for (const Breadcrumb& b : breadcrumbs) {
      values.push_back({{"timestamp", b.timestamp}, {"category", b.category}, {"message", b.message}});
    }
    event["breadcrumbs"] = {{"values", std::move(values)}};
  }
  return event;
}

// Compact JSON; bytes that are not UTF-8 become U+FFFD.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::string new_event_id() {
  std::random_device device;
  std::mt19937_64 generator((static_cast<std::uint64_t>(device()) << 32) ^ device());
  std::uint64_t high = generator();
  std::uint64_t low = generator();
  high = (high & ~0xF000ULL) | 0x4000ULL;                // version 4
  low = (low & ~(0xC000ULL << 48)) | (0x8000ULL << 48);  // RFC 4122 variant
  char text[33];
  std::snprintf(text, sizeof text, "%016" PRIx64 "%016" PRIx64, high, low);
  return text;
}

std::string timestamp_now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%06lldZ", static_cast<long long>(micros));
  return text;
}

std::string event_envelope(const Settings& settings, std::string_view event_id, const Fault& fault,
                           const std::deque<Breadcrumb>& breadcrumbs) {
  const std::string payload = dump(event_json(settings, event_id, fault, breadcrumbs));
  const Json header = {{"event_id", event_id}, {"dsn", settings.dsn.text}};
  const Json item = {{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
  return dump(header) + "\n" + dump(item) + "\n" + payload + "\n";
}

}  // namespace ovra::crash
