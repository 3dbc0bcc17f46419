// Runs a fuzz target without libFuzzer: every file of the corpus directory given as the first
// argument (if any), then a fixed series of random inputs built from those files and from
// random bytes. Deterministic, so a failure repeats. FUZZ_RUNS sets the number of random inputs.
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  std::vector<std::string> corpus;
  if (argc > 1) {
    if (DIR* d = opendir(argv[1])) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(std::string(argv[1]) + "/" + e->d_name, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        corpus.push_back(s.str());
      }
      closedir(d);
    }
  }
  for (const auto& c : corpus)
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(c.data()), c.size());
  long runs = 3000;
  if (const char* r = getenv("FUZZ_RUNS")) runs = atol(r);
  std::mt19937 rng(12345);
  for (long i = 0; i < runs; ++i) {
    std::string input;
    if (!corpus.empty() && rng() % 4 != 0) {
      input = corpus[rng() % corpus.size()];
      int flips = 1 + int(rng() % 8);
      for (int f = 0; f < flips && !input.empty(); ++f) {
        size_t at = rng() % input.size();
        switch (rng() % 4) {
          case 0: input[at] = char(rng()); break;                 // change a byte
          case 1: input.resize(at); break;                        // truncate
          case 2: input.insert(at, 1, char(rng())); break;        // insert a byte
          default: input.erase(at, 1 + rng() % 16); break;        // cut a run
        }
      }
    } else {
      size_t len = rng() % 512;
      for (size_t k = 0; k < len; ++k) input.push_back(char(rng() % 4 ? 32 + rng() % 95 : rng()));
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
  printf("%zu corpus inputs and %ld random inputs: no crash\n", corpus.size(), runs);
  return 0;
}
