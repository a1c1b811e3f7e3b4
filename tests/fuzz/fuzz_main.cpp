// The fuzzer's engine and command line:
//   tovik_fuzz [--seed=N] [--seconds=S] [--runs=N] [--target=NAME] [--hang-seconds=S]
// --seconds (default 5) is each target's time budget, --runs a fixed number of runs instead (a replay).
// Without --seed a seed is drawn from the clock; it is printed first either way.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "fuzz.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace tovik::fuzz {
namespace {

// mutate() cuts its result to this many bytes; a target's own corpus inputs are run at their full
// length.
constexpr std::size_t kMaxInput = 4096;
constexpr std::size_t kMaxCorpus = 1024;

// What the crash and hang reports print. Written only by the fuzzing thread, before each run.
struct Current {
  std::uint64_t seed = 0;
  const char* target = "";
  std::uint64_t run = 0;
  std::string input;
};
Current g_current;
// Tells the hang watcher that a new input has begun. Zero means that none has started yet.
std::atomic<std::uint64_t> g_runs_started{0};

// write may take only part of the data, so the loop continues with the rest. An error ends it
// silently, as there is no other place to report to.
void write_all(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// The input as a C++ string literal, ready to paste into a regression test. Allocates nothing.
void write_escaped(std::string_view input) {
  static const char hex[] = "0123456789abcdef";
  write_all("\"", 1);
  for (std::size_t i = 0; i < input.size(); ++i) {
    const auto c = static_cast<unsigned char>(input[i]);
    char buffer[4];
    std::size_t size = 0;
    if (c == '"' || c == '\\') {
      buffer[0] = '\\';
      buffer[1] = static_cast<char>(c);
      size = 2;
    } else if (c == '\n') {
      buffer[0] = '\\';
      buffer[1] = 'n';
      size = 2;
    } else if (c >= 0x20 && c < 0x7f) {
      // A hex escape swallows the hex digits after it: split the literal there.
      const bool after_hex = i > 0 && (static_cast<unsigned char>(input[i - 1]) < 0x20 ||
                                       static_cast<unsigned char>(input[i - 1]) >= 0x7f) &&
                             input[i - 1] != '\n' && std::isxdigit(c);
      // Byte 0x01 followed by 'a' comes out as "\x01" "a", because \x01a would be read as one
      // escape. A newline before the digit needs no split, since it is written as \n.
      if (after_hex) write_all("\" \"", 3);
      buffer[0] = static_cast<char>(c);
      size = 1;
    } else {
      buffer[0] = '\\';
      buffer[1] = 'x';
      buffer[2] = hex[c >> 4];
      buffer[3] = hex[c & 15];
      size = 4;
    }
    write_all(buffer, size);
  }
  write_all("\"\n", 2);
}

void write_text(const char* text) { write_all(text, std::strlen(text)); }

// Digits come out lowest first, so the buffer fills from its end. The largest 64-bit value has 20
// digits, which fit in 24, and the do-while lets 0 print as one digit.
void write_number(std::uint64_t n) {
  char digits[24];
  std::size_t at = sizeof digits;
  do {
    digits[--at] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  write_all(digits + at, sizeof digits - at);
}

// Runs inside signal handlers, the sanitizer's death callback and the watcher thread as well, so
// it writes straight to the descriptor and uses neither stdio nor the heap.
void report(const char* what) {
  write_text("\ntovik_fuzz: ");
  write_text(what);
  write_text("\n  replay: tovik_fuzz --seed=");
  write_number(g_current.seed);
  write_text(" --target=");
  write_text(g_current.target);
  write_text(" --runs=");
  // Run numbers start at 0 while --runs is a count: a failure in run 41 needs --runs=42 to be
  // reached again.
  write_number(g_current.run + 1);
  write_text("\n  input: ");
  write_escaped(g_current.input);
}

void on_death() { report("the sanitizer stopped the run"); }

extern "C" void on_fatal_signal(int signal) {
  report(signal == SIGABRT ? "aborted" : "fatal signal");
  // With the default action back in place, raising the signal again ends the process by that
  // signal, so its parent sees the real cause of death.
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// Aborts when a single input runs longer than the limit: a hang is a fault like a crash.
void watch_for_hangs(std::chrono::seconds limit) {
  std::thread([limit] {
    std::uint64_t seen = g_runs_started.load();
    auto since = std::chrono::steady_clock::now();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::uint64_t now_at = g_runs_started.load();
      // Any movement of the counter restarts the clock, so the limit applies to one input and not
      // to a whole target. A hang is noticed up to about one 100 ms poll late.
      if (now_at != seen) {
        seen = now_at;
        since = std::chrono::steady_clock::now();
      } else if (seen != 0 && std::chrono::steady_clock::now() - since > limit) {
        report("an input ran past the hang limit");
        // _Exit skips static destructors and exit handlers, which would otherwise run while the
        // fuzzing thread is still busy with the input.
        std::_Exit(3);
      }
    }
  }).detach();
}

// Integers at or just past the 8-, 16-, 32- and 64-bit limits, along with signs, leading zeros,
// exponents and special words that number parsers may treat differently.
const char* const kNumbers[] = {"0",  "1",  "-1", "7", "59", "60", "255", "256", "65535", "4294967295", "4294967296",
                                "9223372036854775807", "9223372036854775808", "18446744073709551615",
                                "18446744073709551616", "99999999999999999999999", "-0", "+1", "1e308", "1e-400",
                                "0x10", "1_000", "nan", "inf", "-inf", "00000000000000000001"};
const char kBytes[] = {'\0', '\n', '\r', '\t', ' ', '"', '\'', '\\', '[', ']', '{', '}', ',', '=', '.', '*', '/',
                       '-', '+', '$', ':', '#', '@', '0', '9', '\x7f', '\x80', '\xc3', '\xff', '\xed', '\xf4'};

// Every random choice comes from one generator, so equal seeds and equal sequences of calls give
// equal mutations. Adding, removing or reordering a draw changes the runs after it, and a seed
// noted before then replays differently.
class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  // Gives a value from 0 to n - 1, but also 0 when n is 0, so a caller that indexes with it must
  // rule out an empty container first.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  void mutate(std::string& s, const Target& target, const std::vector<std::string>& corpus) {
    const std::size_t edits = 1 + below(6);
    for (std::size_t e = 0; e < edits; ++e) edit(s, target, corpus);
    // The cut comes after the last edit, so the edits before it may work on a longer string.
    if (s.size() > kMaxInput) s.resize(kMaxInput);
  }

 private:
  void edit(std::string& s, const Target& target, const std::vector<std::string>& corpus) {
    // May equal s.size(), the position past the last byte, which the insert, erase, replace,
    // substr and resize calls below accept.
    const std::size_t at = below(s.size() + 1);
    switch (below(11)) {
      case 0:
        if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1u << below(8));
        break;
      case 1:
        if (!s.empty()) s[below(s.size())] = kBytes[below(sizeof kBytes)];
        break;
      case 2:
        s.insert(at, 1, kBytes[below(sizeof kBytes)]);
        break;
      case 3:
        s.erase(at, 1 + below(8));
        break;
      case 4: {  // a copy of one stretch elsewhere
        if (s.empty()) break;
        const std::size_t from = below(s.size());
        const std::string piece = s.substr(from, 1 + below(16));
        s.insert(below(s.size() + 1), piece);
        break;
      }
      // Two of the eleven case numbers lead here, so a token is inserted twice as often as any
      // other single edit is chosen.
      case 5:
      case 6:
        if (!target.tokens.empty()) s.insert(at, target.tokens[below(target.tokens.size())]);
        break;
      case 7: {  // a number where a digit was, else anywhere
        // Looks ahead from at for the next run of digits and replaces it whole: in "a=12;" with at
        // 1, the range is 2 to 4. If no digit follows, start reaches the end and the number is
        // inserted at the original position.
        std::size_t start = at;
        while (start < s.size() && !std::isdigit(static_cast<unsigned char>(s[start]))) ++start;
        std::size_t end = start;
        while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end]))) ++end;
        if (start == s.size()) start = end = at;
        s.replace(start, end - start, kNumbers[below(std::size(kNumbers))]);
        break;
      }
      case 8: {  // the head of this input on the tail of another
        const std::string& other = corpus[below(corpus.size())];
        s = s.substr(0, at) + other.substr(below(other.size() + 1));
        break;
      }
      case 9:
        s.resize(at);
        break;
      case 10: {  // a long repetition: deep nesting, long fields, long lists
        std::string piece = !target.tokens.empty() && below(2) == 0 ? target.tokens[below(target.tokens.size())]
                                                                   : std::string(1, kBytes[below(sizeof kBytes)]);
        // Half of the time this gives 1 to 64 copies, otherwise 1 to 3000. The loop below also
        // stops once run reaches kMaxInput, so a long token cannot build a huge string.
        const std::size_t times = 1 + below(below(2) == 0 ? 64 : 3000);
        std::string run;
        for (std::size_t i = 0; i < times && run.size() < kMaxInput; ++i) run += piece;
        s.insert(at, run);
        break;
      }
    }
  }

  std::mt19937_64 rng_;
};

// runs and accepted count mutated inputs, not the first pass over the target's own corpus; corpus
// is the size at the end.
struct Totals {
  std::uint64_t runs = 0;
  std::uint64_t accepted = 0;
  std::size_t corpus = 0;
};

Totals fuzz_target(const Target& target, std::uint64_t seed, std::uint64_t max_runs, std::chrono::seconds budget) {
  // Each target draws from its own stream, so one target's runs do not depend on the others.
  std::uint64_t target_seed = seed;
  // Mixes in the name byte by byte, so the order of its letters counts too. The unsigned
  // multiplication wraps on overflow.
  for (const char c : target.name) target_seed = (target_seed ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  Mutator mutator(target_seed);
  // Must hold at least one input, because the loop below picks a starting input from it on each
  // run.
  std::vector<std::string> corpus = target.corpus;
  // report() reads this as a C string, so a target's name must end in a null byte, as a string
  // literal does.
  g_current.target = target.name.data();
  Totals totals;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  // The valid inputs themselves come first: a fault there needs no mutation.
  for (const std::string& input : target.corpus) {
    g_current.input = input;
    g_runs_started.fetch_add(1);
    if (!target.run(input)) {
      // Still 0 here, since this pass does not count its runs. The replay line therefore says
      // --runs=1, which is enough because the pass precedes any mutation.
      g_current.run = totals.runs;
      report("a corpus input was refused");
      std::_Exit(4);
    }
  }
  for (std::uint64_t run = 0; run < max_runs; ++run) {
    // The clock is read at runs 0, 64, 128 and so on, which spares a call per run but lets a
    // target go up to 63 runs past its deadline.
    if ((run & 63) == 0 && std::chrono::steady_clock::now() > deadline) break;
    std::string input = corpus[mutator.below(corpus.size())];
    mutator.mutate(input, target, corpus);
    g_current.run = run;
    g_current.input = input;
    // Raised after the input and run number are stored, so a watcher that sees the new count finds
    // the matching data in g_current.
    g_runs_started.fetch_add(1);
    ++totals.runs;
    if (target.run(input)) {
      ++totals.accepted;
      if (corpus.size() < kMaxCorpus) {
        corpus.push_back(std::move(input));
      } else {
        // A full corpus replaces a random entry behind the target's own inputs, which therefore
        // stay available to the end. With 10 of those, the index lies between 10 and 1023.
        corpus[target.corpus.size() + mutator.below(kMaxCorpus - target.corpus.size())] = std::move(input);
      }
    }
  }
  totals.corpus = corpus.size();
  return totals;
}

// Returns 0 and leaves matched alone when arg is a different option, so callers must test matched:
// --seed=0 is a valid seed. A missing number or trailing text ends the program with status 2.
std::uint64_t number_option(const char* arg, const char* name, bool& matched) {
  const std::size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0) return 0;
  matched = true;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(arg + n, &end, 10);
  if (end == arg + n || *end != '\0') {
    std::fprintf(stderr, "tovik_fuzz: bad number in %s\n", arg);
    std::exit(2);
  }
  return value;
}

}  // namespace

void property_failed(const char* what) {
  report(what);
  // The abort signal goes through on_fatal_signal, so a second report headed "aborted" follows the
  // one that names the property.
  std::abort();
}

}  // namespace tovik::fuzz

int main(int argc, char** argv) {
  using namespace tovik::fuzz;
  std::uint64_t seed = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  std::uint64_t seconds = 5;
  std::uint64_t runs = UINT64_MAX;
  std::uint64_t hang_seconds = 10;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    bool matched = false;
    if (std::strncmp(argv[i], "--target=", 9) == 0) {
      only = argv[i] + 9;
      continue;
    }
    if (const std::uint64_t v = number_option(argv[i], "--seed=", matched); matched) {
      seed = v;
    } else if (const std::uint64_t v2 = number_option(argv[i], "--seconds=", matched); matched) {
      seconds = v2;
    } else if (const std::uint64_t v3 = number_option(argv[i], "--runs=", matched); matched) {
      runs = v3;
      // The count should end a replay, not the clock. This many seconds still fit in 64 bits as
      // nanoseconds. Options apply in order, so a later --seconds sets the budget again.
      seconds = UINT32_MAX;
    } else if (const std::uint64_t v4 = number_option(argv[i], "--hang-seconds=", matched); matched) {
      hang_seconds = v4;
    } else {
      std::fprintf(stderr, "usage: %s [--seed=N] [--seconds=S] [--runs=N] [--target=NAME] [--hang-seconds=S]\n",
                   argv[0]);
      return 2;
    }
  }
  g_current.seed = seed;
  std::printf("tovik_fuzz: seed %llu\n", static_cast<unsigned long long>(seed));
  // Flushed at once, because a process killed by a signal does not write out its stdio buffers.
  std::fflush(stdout);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback(on_death);
#endif
  for (const int fatal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(fatal, on_fatal_signal);
  watch_for_hangs(std::chrono::seconds(hang_seconds));
  bool any = false;
  for (const Target& target : targets()) {
    if (!only.empty() && target.name != only) continue;
    any = true;
    const Totals totals = fuzz_target(target, seed, runs, std::chrono::seconds(seconds));
    std::printf("  %-10s %10llu runs, %8llu accepted, corpus %zu\n", target.name.data(),
                static_cast<unsigned long long>(totals.runs), static_cast<unsigned long long>(totals.accepted),
                totals.corpus);
    std::fflush(stdout);
  }
  // Without this check a mistyped --target would run nothing and still exit with status 0.
  if (!any) {
    std::fprintf(stderr, "tovik_fuzz: no target named %s\n", only.c_str());
    return 2;
  }
  // Faults end the process before this point, with status 3 for a hang and 4 for a refused corpus
  // input.
  return 0;
}
