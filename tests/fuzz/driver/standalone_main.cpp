// Runs a libFuzzer-style target without libFuzzer: every file of the given corpus
// directories, then a bounded number of deterministic mutations of them (byte flips,
// inserts, deletes, splices and grammar tokens), so every ordinary build (GCC's, the
// sanitizer one) checks the corpus. The coverage-guided search is the libFuzzer build
// (-DEMBERLYN_LIBFUZZER=ON); here a crash, hang (ctest timeout) or sanitizer report
// fails the run.
//
//   fuzz_x [-runs=N] [-seed=S] DIR...
#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

// A directory that cannot be read fails the run: a replay of nothing would pass.
bool read_corpus(const std::string &dir, std::vector<std::string> &out) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return false;
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) {
        std::ifstream f(dir + "/" + n, std::ios::binary);
        if (!f) return false;
        out.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    return !names.empty();
}

const char *const kTokens[] = {
    "(", ")", "[", "]", "{", "}", ":", ",", "\n", "    ", "\t", "*", "**", "=", ":=", "lambda ", " for ",
    " in ", " if ", " else ", "def ", "class ", "return ", "yield ", "await ", "async ", "try:", "except",
    "finally:", "with ", " as ", "global ", "nonlocal ", "break", "continue", "del ", "import ", "from ",
    "super()", "f'{", "'", "\"", "\\", "#", "...", "0x", "1e", "@", "not ", " and ", " or ", "range(",
};

std::string mutate(std::mt19937 &rng, const std::vector<std::string> &corpus, std::string s) {
    int steps = 1 + int(rng() % 4);
    for (int k = 0; k < steps; k++) {
        size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
        switch (rng() % 5) {
            case 0:
                if (!s.empty() && pos < s.size()) s[pos] = char(s[pos] ^ (1u << (rng() % 8)));
                break;
            case 1:
                s.insert(pos, 1, char(rng() % 128));
                break;
            case 2:
                if (!s.empty() && pos < s.size()) s.erase(pos, 1 + rng() % std::min<size_t>(16, s.size() - pos));
                break;
            case 3: {
                const std::string &other = corpus[rng() % corpus.size()];
                if (!other.empty()) {
                    size_t a = rng() % other.size();
                    s.insert(pos, other.substr(a, 1 + rng() % 64));
                }
                break;
            }
            default:
                s.insert(pos, kTokens[rng() % (sizeof kTokens / sizeof kTokens[0])]);
                break;
        }
    }
    return s;
}

}  // namespace

int main(int argc, char **argv) {
    long runs = 0;
    unsigned seed = 1;
    std::vector<std::string> corpus;
    for (int i = 1; i < argc; i++) {
        if (std::strncmp(argv[i], "-runs=", 6) == 0) {
            runs = std::strtol(argv[i] + 6, nullptr, 10);
        } else if (std::strncmp(argv[i], "-seed=", 6) == 0) {
            seed = unsigned(std::strtoul(argv[i] + 6, nullptr, 10));
        } else {
            if (!read_corpus(argv[i], corpus)) {
                std::fprintf(stderr, "fuzz: no corpus inputs readable in %s\n", argv[i]);
                return 2;
            }
        }
    }
    if (corpus.empty()) corpus.emplace_back();
    for (const std::string &in : corpus) {
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(in.data()), in.size());
    }
    std::mt19937 rng(seed);
    for (long r = 0; r < runs; r++) {
        std::string in = mutate(rng, corpus, corpus[rng() % corpus.size()]);
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(in.data()), in.size());
    }
    std::printf("fuzz: %zu corpus inputs and %ld mutations ran\n", corpus.size(), runs);
    return 0;
}
