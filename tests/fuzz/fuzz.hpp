#pragma once

#include <string>
#include <string_view>
#include <vector>

// A seeded mutation fuzzer for the parsers that read text from users or from the database. Each target
// starts from a corpus of valid inputs, mutates them (byte edits, tokens of its grammar, splices, long
// repetitions, extreme numbers) and runs the parser on each result under the sanitizers. Accepted
// inputs join the corpus, so mutations keep reaching past the first syntax check.
//
// The run is a pure function of the seed: a failure prints the seed, the target, the run's number and
// the input, and `--seed=S --target=T --runs=N` replays it.
namespace tovik::fuzz {

struct Target {
  std::string_view name;
  std::vector<std::string> corpus;
  // Fragments of the target's grammar, inserted whole.
  std::vector<std::string> tokens;
  // Parses one input and checks what must hold of any result (call property_failed when it does not).
  // Returns whether the input was accepted.
  bool (*run)(std::string_view input);
};

std::vector<Target> targets();

// Reports a broken property of the input being run, with the input, and aborts.
[[noreturn]] void property_failed(const char* what);

}  // namespace tovik::fuzz
