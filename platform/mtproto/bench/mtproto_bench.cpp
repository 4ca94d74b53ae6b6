// The crypto hot paths of the MTProto client: AES-256-IGE over 1 MiB beside OpenSSL's own
// AES_ige_encrypt on the same buffer (results checked equal first; the ratio is OpenSSL's time
// over ours), and sealing and opening 1 MiB messages. Reports peak memory.
#include <benchmark/benchmark.h>
#include <openssl/aes.h>

#include <cstring>
#include <random>

#include "kova/benchkit/beside.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/mtproto/crypto.hpp"

namespace {

using namespace kova::mtproto;

// The fixed seed gives the same bytes on each run, so timings compare like with like. Each byte is
// the low eight bits of one engine output.
Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 engine(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(engine());
  return out;
}

// The reference side. The key schedule is expanded on each call, so its cost is part of the time
// measured for OpenSSL.
Bytes openssl_ige(const Bytes& key, const Bytes& iv, const Bytes& data, bool encrypt) {
  AES_KEY k;
  if (encrypt) AES_set_encrypt_key(key.data(), 256, &k);
  else AES_set_decrypt_key(key.data(), 256, &k);
  // AES_ige_encrypt overwrites the IV it is given, so it works on a copy and the caller's stays
  // fit for the next call.
  Bytes iv_copy = iv;
  Bytes out(data.size());
  AES_ige_encrypt(data.data(), out.data(), data.size(), &k, iv_copy.data(), encrypt ? AES_ENCRYPT : AES_DECRYPT);
  return out;
}

void BM_AesIgeBesideOpenSsl(benchmark::State& state) {
  const bool encrypt = state.range(0) == 1;
  // The IV is two AES blocks long, as IGE needs, and 1 MiB is a whole number of 16-byte blocks, so
  // no padding is involved.
  const Bytes key = random_bytes(32, 1), iv = random_bytes(32, 2), data = random_bytes(1 << 20, 3);
  // Decryption also runs on random data: IGE has no integrity check, so both sides still must
  // agree on the output.
  const Bytes ours_once = encrypt ? aes_ige_encrypt(key, iv, data) : aes_ige_decrypt(key, iv, data);
  if (ours_once != openssl_ige(key, iv, data, encrypt)) {
    state.SkipWithError("IGE results differ from OpenSSL's");
    return;
  }
  const double ratio = kova::benchkit::time_beside(
      state,
      [&] {
        const Bytes out = encrypt ? aes_ige_encrypt(key, iv, data) : aes_ige_decrypt(key, iv, data);
        // Keeps the compiler from dropping work whose result is otherwise hardly used.
        benchmark::DoNotOptimize(out.data());
        return out.size() == data.size();
      },
      [&] {
        const Bytes out = openssl_ige(key, iv, data, encrypt);
        benchmark::DoNotOptimize(out.data());
        return out.size() == data.size();
      });
  state.counters["openssl_over_ours"] = ratio;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  kova::benchkit::report_peak_memory(state);
}
// Argument 1 measures encryption and 0 decryption. With manual time the library reports the
// durations it is given instead of timing the loop itself.
BENCHMARK(BM_AesIgeBesideOpenSsl)->Arg(1)->Arg(0)->ArgName("encrypt")->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_SealAndOpen1MiB(benchmark::State& state) {
  const Bytes auth_key = random_bytes(256, 4);
  Bytes plain = random_bytes((1 << 20) + 32, 5);
  for (auto _ : state) {
    // Sealing and opening name the same direction.
    const Bytes sealed = seal_message(auth_key, plain, Direction::ServerToClient);
    auto opened = open_message(auth_key, sealed, Direction::ServerToClient);
    if (!opened || opened->size() != plain.size()) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened->data());
  }
  // Counts the plaintext once per iteration, although each iteration both seals and opens it.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
  kova::benchkit::report_peak_memory(state);
}
BENCHMARK(BM_SealAndOpen1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
