// Decoding cost of the JSON reader: a 1 MiB "device_list" envelope against plain passes over
// the same bytes, and a small grant.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "internal/protocol/messages.h"

namespace {

// A "device_list" of about 1 MiB: many device objects with strings, numbers and nested arrays.
const std::string& DeviceList() {
  static const std::string payload = [] {
    std::string s = "{\"type\":\"device_list\",\"client_id\":\"share-01\",\"devices\":[";
    for (int i = 0; s.size() < (1u << 20) - 400; ++i) {
      if (i > 0) s += ',';
      const std::string n = std::to_string(i);
      s += "{\"bus_id\":\"1-" + n + ".2\",\"dev_id\":" + std::to_string(65536 + i) +
           ",\"speed\":" + std::to_string(i % 5) +
           ",\"vendor_id\":\"046d\",\"product_id\":\"c52b\"" +
           ",\"manufacturer\":\"Logitech \\u00e9 Inc.\",\"product\":\"USB Receiver " + n +
           "\",\"serial\":\"SN" + n + "A7F3\",\"num_configurations\":1,\"bcd_device\":\"12.11\"" +
           ",\"interfaces\":[{\"class\":3,\"subclass\":1,\"protocol\":1},"
           "{\"class\":3,\"subclass\":0,\"protocol\":0}],\"attached\":false,\"busy\":null}";
    }
    s += "]}\n";
    return s;
  }();
  return payload;
}

void BM_DecodeEnvelope(benchmark::State& state) {
  const std::string& payload = DeviceList();
  for (auto _ : state) {
    tolvane::protocol::Envelope env;
    tolvane::Error err = tolvane::protocol::Decode(payload, &env);
    if (!err.ok() || env.Type != "device_list") state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(env);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_DecodeEnvelope);

// For comparison: finding every quotation mark with memchr.
void BM_MemchrQuotes(benchmark::State& state) {
  const std::string& payload = DeviceList();
  for (auto _ : state) {
    size_t count = 0;
    const char* p = payload.data();
    const char* const end = p + payload.size();
    while ((p = static_cast<const char*>(std::memchr(p, '"', end - p))) != nullptr) {
      ++count;
      ++p;
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_MemchrQuotes);

// For comparison: summing every byte.
void BM_ByteSum(benchmark::State& state) {
  const std::string& payload = DeviceList();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const unsigned char c : payload) sum += c;
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_ByteSum);

// A typical small signalling message, decoded with its seven fields.
void BM_DecodeGrant(benchmark::State& state) {
  const std::string payload =
      R"({"type":"device_granted","bus_id":"1-1.2","tunnel_id":"0123456789abcdef",)"
      R"("request_id":"req-42","dev_id":65538,"speed":3,"target_client":"use-01"})";
  for (auto _ : state) {
    tolvane::protocol::GrantWithTarget g;
    tolvane::Error err = tolvane::protocol::Decode(payload, &g);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(g);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_DecodeGrant);

}  // namespace

BENCHMARK_MAIN();
