#include "auth/argon2_one_lane.hpp"

#include <argon2.h>
#include <immintrin.h>
#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace tovik::auth {
namespace {

constexpr std::size_t kBlockWords = 128;
constexpr std::size_t kBlockBytes = kBlockWords * 8;
constexpr std::uint32_t kSlices = 4;
constexpr std::uint32_t kAddressesPerBlock = 128;
constexpr std::uint32_t kVersion = 0x13;
constexpr std::size_t kMinOutputBytes = crypto_generichash_blake2b_BYTES_MIN;

using Block = Argon2Block;
static_assert(sizeof(Block) == kBlockBytes);

void store32(unsigned char* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

struct Bytes {
  const void* data;
  std::size_t size;
};

// BLAKE2b of the concatenated parts, `size` bytes long (16 to 64). The state, which may hold part of the
// password, is wiped.
bool blake2b(unsigned char* out, std::size_t size, std::initializer_list<Bytes> parts) {
  crypto_generichash_blake2b_state state;
  bool ok = crypto_generichash_blake2b_init(&state, nullptr, 0, size) == 0;
  for (const Bytes& p : parts) {
    ok = ok && crypto_generichash_blake2b_update(&state, static_cast<const unsigned char*>(p.data), p.size) == 0;
  }
  ok = ok && crypto_generichash_blake2b_final(&state, out, size) == 0;
  sodium_memzero(&state, sizeof state);
  return ok;
}

// Argon2's variable-length hash H' (at least 16 bytes).
bool blake2b_long(unsigned char* out, std::size_t size, Bytes in) {
  unsigned char length[4];
  store32(length, static_cast<std::uint32_t>(size));
  if (size <= 64) return blake2b(out, size, {{length, 4}, in});
  unsigned char v[64];
  unsigned char next[64];
  bool ok = blake2b(v, 64, {{length, 4}, in});
  std::size_t left = size;
  while (ok && left > 64) {
    std::memcpy(out, v, 32);
    out += 32;
    left -= 32;
    if (left > 64) {
      ok = blake2b(next, 64, {{v, 64}});
      std::memcpy(v, next, 64);
    }
  }
  ok = ok && blake2b(out, left, {{v, 64}});
  sodium_memzero(v, sizeof v);
  sodium_memzero(next, sizeof next);
  return ok;
}

#define TOVIK_AVX2 __attribute__((target("avx2"), always_inline)) inline

TOVIK_AVX2 __m256i blamka(__m256i x, __m256i y) {
  const __m256i xy = _mm256_mul_epu32(x, y);
  return _mm256_add_epi64(_mm256_add_epi64(x, y), _mm256_add_epi64(xy, xy));
}
TOVIK_AVX2 __m256i rotr32(__m256i x) { return _mm256_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)); }
TOVIK_AVX2 __m256i rotr24(__m256i x) {
  const __m256i by3 = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10, 3, 4, 5, 6, 7, 0, 1, 2, 11,
                                       12, 13, 14, 15, 8, 9, 10);
  return _mm256_shuffle_epi8(x, by3);
}
TOVIK_AVX2 __m256i rotr16(__m256i x) {
  const __m256i by2 = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9, 2, 3, 4, 5, 6, 7, 0, 1, 10,
                                       11, 12, 13, 14, 15, 8, 9);
  return _mm256_shuffle_epi8(x, by2);
}
TOVIK_AVX2 __m256i rotr63(__m256i x) { return _mm256_xor_si256(_mm256_srli_epi64(x, 63), _mm256_add_epi64(x, x)); }

// BlaMka's G on four columns at once: lane k of a, b, c, d holds words k, 4+k, 8+k, 12+k of the 16.
TOVIK_AVX2 void mix(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
  a = blamka(a, b);
  d = rotr32(_mm256_xor_si256(d, a));
  c = blamka(c, d);
  b = rotr24(_mm256_xor_si256(b, c));
  a = blamka(a, b);
  d = rotr16(_mm256_xor_si256(d, a));
  c = blamka(c, d);
  b = rotr63(_mm256_xor_si256(b, c));
}

// One BLAKE2b round without message over 16 words: the columns, then the diagonals (b, c and d turned
// so that their lanes line up with a's diagonal, and turned back).
TOVIK_AVX2 void round16(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
  mix(a, b, c, d);
  b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(0, 3, 2, 1));
  c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(2, 1, 0, 3));
  mix(a, b, c, d);
  b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(2, 1, 0, 3));
  c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(0, 3, 2, 1));
}

TOVIK_AVX2 __m256i load4(const std::uint64_t* at) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(at)); }
TOVIK_AVX2 void store4(std::uint64_t* at, __m256i v) { _mm256_store_si256(reinterpret_cast<__m256i*>(at), v); }
// Two words at `low` and two at `high` as one vector, and back.
TOVIK_AVX2 __m256i load2x2(const std::uint64_t* low, const std::uint64_t* high) {
  const __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i*>(low));
  const __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i*>(high));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}
TOVIK_AVX2 void store2x2(std::uint64_t* low, std::uint64_t* high, __m256i v) {
  _mm_store_si128(reinterpret_cast<__m128i*>(low), _mm256_castsi256_si128(v));
  _mm_store_si128(reinterpret_cast<__m128i*>(high), _mm256_extracti128_si256(v, 1));
}

// Argon2's compression G(prev, ref) into `next`, XORed with next's old contents in the passes after
// the first. `next` may be `ref`: each row is read before it is written. `next` holds R = prev ^ ref (and
// the old contents) while the rows and columns of R are mixed in `mixed`, then takes the mix in. `mixed`
// is the caller's, which wipes it once at the end of the computation rather than on every call.
__attribute__((target("avx2"))) void fill_block(const Block& prev, const Block& ref, Block& next, bool with_xor,
                                                Block& __restrict mixed) {
  // The rows: words 16i to 16i+15.
  for (std::size_t at = 0; at < kBlockWords; at += 16) {
    __m256i a = _mm256_xor_si256(load4(ref.v + at), load4(prev.v + at));
    __m256i b = _mm256_xor_si256(load4(ref.v + at + 4), load4(prev.v + at + 4));
    __m256i c = _mm256_xor_si256(load4(ref.v + at + 8), load4(prev.v + at + 8));
    __m256i d = _mm256_xor_si256(load4(ref.v + at + 12), load4(prev.v + at + 12));
    if (with_xor) {
      store4(next.v + at, _mm256_xor_si256(a, load4(next.v + at)));
      store4(next.v + at + 4, _mm256_xor_si256(b, load4(next.v + at + 4)));
      store4(next.v + at + 8, _mm256_xor_si256(c, load4(next.v + at + 8)));
      store4(next.v + at + 12, _mm256_xor_si256(d, load4(next.v + at + 12)));
    } else {
      store4(next.v + at, a);
      store4(next.v + at + 4, b);
      store4(next.v + at + 8, c);
      store4(next.v + at + 12, d);
    }
    round16(a, b, c, d);
    store4(mixed.v + at, a);
    store4(mixed.v + at + 4, b);
    store4(mixed.v + at + 8, c);
    store4(mixed.v + at + 12, d);
  }
  // The columns: words 2i, 2i+1, 2i+16, 2i+17, ... 2i+112, 2i+113.
  for (std::size_t at = 0; at < 16; at += 2) {
    __m256i a = load2x2(mixed.v + at, mixed.v + at + 16);
    __m256i b = load2x2(mixed.v + at + 32, mixed.v + at + 48);
    __m256i c = load2x2(mixed.v + at + 64, mixed.v + at + 80);
    __m256i d = load2x2(mixed.v + at + 96, mixed.v + at + 112);
    round16(a, b, c, d);
    std::uint64_t* n = next.v + at;
    store2x2(n, n + 16, _mm256_xor_si256(a, load2x2(n, n + 16)));
    store2x2(n + 32, n + 48, _mm256_xor_si256(b, load2x2(n + 32, n + 48)));
    store2x2(n + 64, n + 80, _mm256_xor_si256(c, load2x2(n + 64, n + 80)));
    store2x2(n + 96, n + 112, _mm256_xor_si256(d, load2x2(n + 96, n + 112)));
  }
}

struct Shape {
  std::uint32_t passes;
  std::uint32_t type;
  std::uint32_t segment;      // blocks per slice
  std::uint32_t lane_length;  // blocks in all
};

// The block that block `index` of `slice` in `pass` takes as reference, from the 32 random bits.
std::uint32_t reference_index(const Shape& s, std::uint32_t pass, std::uint32_t slice, std::uint32_t index,
                              std::uint32_t random) {
  const std::uint32_t area =
      pass == 0 ? slice * s.segment + index - 1 : s.lane_length - s.segment + index - 1;
  std::uint64_t relative = random;
  relative = relative * relative >> 32;
  relative = area - 1 - (std::uint64_t{area} * relative >> 32);
  const std::uint32_t start = pass == 0 || slice == kSlices - 1 ? 0 : (slice + 1) * s.segment;
  return static_cast<std::uint32_t>((start + relative) % s.lane_length);
}

void next_addresses(Block& address, Block& input, const Block& zero, Block& mixed) {
  ++input.v[6];
  fill_block(zero, input, address, false, mixed);
  fill_block(zero, address, address, false, mixed);
}

void fill_segment(Block* memory, const Shape& s, std::uint32_t pass, std::uint32_t slice, Block& mixed) {
  const bool independent = s.type == static_cast<std::uint32_t>(Argon2Variant::I) ||
                           (s.type == static_cast<std::uint32_t>(Argon2Variant::Id) && pass == 0 && slice < kSlices / 2);
  Block zero{};
  Block input{};
  Block address{};
  if (independent) {
    input.v[0] = pass;
    input.v[1] = 0;  // the lane
    input.v[2] = slice;
    input.v[3] = s.lane_length;
    input.v[4] = s.passes;
    input.v[5] = s.type;
  }
  std::uint32_t first = 0;
  if (pass == 0 && slice == 0) {
    first = 2;  // the two blocks made from the initial hash
    if (independent) next_addresses(address, input, zero, mixed);
  }
  std::uint32_t current = slice * s.segment + first;
  for (std::uint32_t i = first; i < s.segment; ++i, ++current) {
    const std::uint32_t previous = current == 0 ? s.lane_length - 1 : current - 1;
    std::uint64_t random;
    if (independent) {
      if (i % kAddressesPerBlock == 0) next_addresses(address, input, zero, mixed);
      random = address.v[i % kAddressesPerBlock];
    } else {
      random = memory[previous].v[0];
    }
    const std::uint32_t ref = reference_index(s, pass, slice, i, static_cast<std::uint32_t>(random));
    fill_block(memory[previous], memory[ref], memory[current], pass != 0, mixed);
  }
}

bool cpu_has_avx2() noexcept {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

bool libsodium_ready() noexcept {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

bool argon2_one_lane_accepts(const VerifyPlan& plan) noexcept {
  return plan.version == kVersion && plan.settings.parallelism == 1 && plan.settings.output_bytes >= kMinOutputBytes &&
         cpu_has_avx2() && libsodium_ready();
}

int argon2_compute_one_lane(const VerifyPlan& plan, std::string_view password, std::string& out,
                            Argon2Memory& kept) {
  if (!argon2_one_lane_accepts(plan)) return ARGON2_INCORRECT_PARAMETER;
  const Argon2Settings& settings = plan.settings;
  Shape shape;
  shape.passes = settings.time_cost;
  shape.type = static_cast<std::uint32_t>(plan.variant);
  const std::uint32_t memory_blocks = settings.memory_kib < 2 * kSlices ? 2 * kSlices : settings.memory_kib;
  shape.segment = memory_blocks / kSlices;
  shape.lane_length = shape.segment * kSlices;

  // The initial hash over the settings and the inputs, then room for a block number and the lane.
  unsigned char seed[64 + 8];
  unsigned char fields[6][4];
  const std::uint32_t field_values[6] = {1, static_cast<std::uint32_t>(settings.output_bytes), settings.memory_kib,
                                         settings.time_cost, kVersion, shape.type};
  for (int i = 0; i < 6; ++i) store32(fields[i], field_values[i]);
  unsigned char password_length[4];
  unsigned char salt_length[4];
  unsigned char secret_length[4];
  unsigned char data_length[4];
  store32(password_length, static_cast<std::uint32_t>(password.size()));
  store32(salt_length, static_cast<std::uint32_t>(plan.salt.size()));
  store32(secret_length, 0);
  store32(data_length, static_cast<std::uint32_t>(settings.associated_data.size()));
  const bool hashed = blake2b(seed, 64,
                              {{fields[0], 4},
                               {fields[1], 4},
                               {fields[2], 4},
                               {fields[3], 4},
                               {fields[4], 4},
                               {fields[5], 4},
                               {password_length, 4},
                               {password.data(), password.size()},
                               {salt_length, 4},
                               {plan.salt.data(), plan.salt.size()},
                               {secret_length, 4},
                               {data_length, 4},
                               {settings.associated_data.data(), settings.associated_data.size()}});
  if (!hashed) return ARGON2_INCORRECT_PARAMETER;

  Block* memory = kept.get(shape.lane_length);
  if (memory == nullptr) return ARGON2_MEMORY_ALLOCATION_ERROR;
  int code = ARGON2_OK;
  for (std::uint32_t b = 0; b < 2 && code == ARGON2_OK; ++b) {
    store32(seed + 64, b);
    store32(seed + 68, 0);
    if (!blake2b_long(reinterpret_cast<unsigned char*>(memory[b].v), kBlockBytes, {seed, sizeof seed})) {
      code = ARGON2_INCORRECT_PARAMETER;
    }
  }
  // The compression's scratch holds what the blocks hold, so it is wiped with them.
  Block mixed;
  if (code == ARGON2_OK) {
    for (std::uint32_t pass = 0; pass < shape.passes; ++pass) {
      for (std::uint32_t slice = 0; slice < kSlices; ++slice) fill_segment(memory, shape, pass, slice, mixed);
    }
    out.assign(settings.output_bytes, '\0');
    if (!blake2b_long(reinterpret_cast<unsigned char*>(out.data()), out.size(),
                      {memory[shape.lane_length - 1].v, kBlockBytes})) {
      code = ARGON2_INCORRECT_PARAMETER;
    }
  }
  sodium_memzero(seed, sizeof seed);
  sodium_memzero(&mixed, sizeof mixed);
  kept.done(shape.lane_length);
  return code;
}

}  // namespace tovik::auth
