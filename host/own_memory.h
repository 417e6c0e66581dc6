// What module-host's own work holds in the child, apart from the module's:
// the memory limit counts the child's size above the baseline less this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace offline {

/// Bytes of module-host's own work taken and given back. Not the module's
/// to call: in a child, once the most held since the baseline passes what
/// the parent was told, it is told again on the sealed report, rounded up
/// to the next kOwnBytesStep, before the memory is touched.
void ownBytesTaken(std::size_t bytes) noexcept;
void ownBytesGiven(std::size_t bytes) noexcept;
/// The most held since the baseline, less what was held at it.
std::uint64_t ownBytesPeak() noexcept;
/// At the baseline, in a child: the peak counts from what is held now, and
/// goes to send as it grows.
void ownBytesBaseline(void (*send)(std::uint64_t peak)) noexcept;

inline constexpr std::size_t kOwnBytesStep = 256u << 10;
/// The report message that carries the peak, in bytes.
inline constexpr const char* kOwnBytesTag = "memory-own";

/// An allocator whose memory is module-host's own work.
template <class T, std::size_t Alignment = alignof(T)>
struct OwnAllocator {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = OwnAllocator<U, Alignment>;
    };
    OwnAllocator() = default;
    template <class U>
    OwnAllocator(const OwnAllocator<U, Alignment>&) noexcept {}
    T* allocate(std::size_t n) {
        ownBytesTaken(n * sizeof(T));
        try {
            return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{Alignment}));
        } catch (...) {
            ownBytesGiven(n * sizeof(T));
            throw;
        }
    }
    void deallocate(T* p, std::size_t n) noexcept {
        ownBytesGiven(n * sizeof(T));
        ::operator delete(p, std::align_val_t{Alignment});
    }
    template <class U>
    bool operator==(const OwnAllocator<U, Alignment>&) const noexcept { return true; }
};

/// Samples module-host keeps: a scenario's inputs, a run's outputs.
using Samples = std::vector<float, OwnAllocator<float>>;

} // namespace offline
