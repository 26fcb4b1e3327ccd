// Runs a fuzz target without libFuzzer: every file named (or found in a named directory) once,
// then, with -runs=N, N mutations of each (bit flips, byte changes, cuts, insertions), seeded
// by -seed=S so that a crash can be replayed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Reads the whole file through a string stream; the stream state is never checked, so a file that
// cannot be opened yields an empty input.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    return {s.begin(), s.end()};
}

// Applies one to four edits (rounds = 1 + pick(4)), each one of five kinds, on the same buffer.
// Later edits see the earlier ones, e.g. a cut to 3 bytes followed by an insert at one of
// positions 0 to 3.
void mutate(std::vector<std::uint8_t>& input, std::mt19937_64& rng) {
    // rng() % n needs n > 0, so every case that picks a position checks for an empty input first.
    // Insertion uses size + 1, which is never 0.
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const std::size_t rounds = 1 + pick(4);
    for (std::size_t r = 0; r < rounds; ++r) {
        switch (pick(5)) {
            case 0:
                if (!input.empty()) {
                    input[pick(input.size())] ^= static_cast<std::uint8_t>(1U << pick(8));
                }
                break;
            case 1:
                if (!input.empty()) {
                    input[pick(input.size())] = static_cast<std::uint8_t>(rng());
                }
                break;
            case 2:
                if (!input.empty()) {
                    // The new length is below the current one, so at least one byte goes, and a
                    // one-byte input becomes empty.
                    input.resize(pick(input.size()));
                }
                break;
            case 3:
                // Inserts one random byte at any of the size + 1 positions, the end included. This
                // is the only edit that works on an empty input, so an empty input can grow.
                input.insert(input.begin() + static_cast<std::ptrdiff_t>(pick(input.size() + 1)),
                             static_cast<std::uint8_t>(rng()));
                break;
            default:
                // Interesting length bytes.
                if (!input.empty()) {
                    static constexpr std::uint8_t kValues[] = {0x00, 0x01, 0x7F, 0x80, 0x81,
                                                               0x82, 0x84, 0x88, 0x89, 0xFF};
                    // sizeof gives the element count here because each element is one byte.
                    input[pick(input.size())] = kValues[pick(sizeof kValues)];
                }
                break;
        }
    }
}

}  // namespace

// Arguments are taken in order, and a later -runs= or -seed= overrides an earlier one. Anything
// else is read as a directory (its direct entries only) or as a file.
int main(int argc, char** argv) {
    std::size_t runs = 0;
    std::uint64_t seed = 1;
    std::vector<std::vector<std::uint8_t>> corpus;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("-runs=")) {
            // Text with no digits converts to 0, so a malformed -runs= value runs only the
            // unmutated inputs.
            runs = std::strtoull(argv[i] + 6, nullptr, 10);
        } else if (arg.starts_with("-seed=")) {
            seed = std::strtoull(argv[i] + 6, nullptr, 10);
        } else if (std::filesystem::is_directory(arg)) {
            for (const auto& entry : std::filesystem::directory_iterator(arg)) {
                corpus.push_back(read_file(entry.path()));
            }
        } else {
            corpus.push_back(read_file(arg));
        }
    }
    if (corpus.empty()) {
        // With no inputs named, one empty input still runs and is mutated, so the target always
        // executes at least once.
        corpus.emplace_back();
    }
    // One generator serves the whole run, so the mutations of an input depend on how many numbers
    // earlier inputs used. A replay needs the same seed, the same -runs and the inputs in the same
    // order.
    std::mt19937_64 rng(seed);
    std::size_t executed = 0;
    for (const auto& input : corpus) {
        LLVMFuzzerTestOneInput(input.data(), input.size());
        ++executed;
        for (std::size_t r = 0; r < runs; ++r) {
            // Each mutation starts again from the stored input, so edits never build up from one
            // run to the next.
            auto mutated = input;
            mutate(mutated, rng);
            LLVMFuzzerTestOneInput(mutated.data(), mutated.size());
            ++executed;
        }
    }
    // Prints inputs × (1 + runs), e.g. 3 files with -runs=10 gives 33.
    std::printf("executed %zu inputs\n", executed);
    return 0;
}
