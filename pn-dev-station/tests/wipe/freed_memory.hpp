// A replaced global operator new/delete that, while a watch is on, searches every block freed
// through it for runs of the watched secrets. Linked into its own test executable only.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace pn::station::testing {

// Runs this long or longer count as a copy of a secret.
inline constexpr std::size_t kSecretRun = 8;

// A freed block that still held part of a watched secret.
struct FreedCopy {
    std::size_t secret;      // index into the watched list
    std::size_t block_size;  // bytes of the block
    std::size_t offset;      // where the run starts in the block

    friend bool operator==(const FreedCopy&, const FreedCopy&) = default;
    friend auto operator<=>(const FreedCopy&, const FreedCopy&) = default;
};

// Watches the freed blocks for the secrets (which must outlive the watch) from construction to
// finish(). One watch at a time, on one thread.
class FreedMemoryWatch {
  public:
    explicit FreedMemoryWatch(std::initializer_list<std::string_view> secrets);
    FreedMemoryWatch(const FreedMemoryWatch&) = delete;
    FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;
    ~FreedMemoryWatch();

    // Ends the watch; the copies found, sorted.
    std::vector<FreedCopy> finish();
    // Blocks freed during the watch, to show that the watch saw the code run.
    std::size_t freed_blocks() const;
};

std::string describe(const std::vector<FreedCopy>& copies);
void PrintTo(const FreedCopy& copy, std::ostream* os);

}  // namespace pn::station::testing
