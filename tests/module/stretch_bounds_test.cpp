// A stretch's input samples are the only ones the module may read. The
// inputs here end at a page the process may not touch, so that a read of one
// sample past a stretch that ends at the buffer's end faults natively, with
// no sanitizer: a batch of grid points one too long does exactly that when
// the stretch is a multiple of 17 samples.
#include "module_rig.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

using namespace module_tests;

/// frames floats whose last one is the last word before a no-access page.
class PageEndSamples {
public:
    explicit PageEndSamples(std::size_t frames) {
#if defined(_WIN32)
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        page = info.dwPageSize;
#else
        page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
        const std::size_t data = (frames * sizeof(float) + page - 1) / page * page;
        length = data + page;
#if defined(_WIN32)
        region = VirtualAlloc(nullptr, length, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        DWORD previous;
        protectedEnd = region && VirtualProtect(static_cast<char*>(region) + data, page, PAGE_NOACCESS, &previous);
#else
        region = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (region == MAP_FAILED) region = nullptr;
        protectedEnd = region && mprotect(static_cast<char*>(region) + data, page, PROT_NONE) == 0;
#endif
        if (region) samples = reinterpret_cast<float*>(static_cast<char*>(region) + data) - frames;
    }
    ~PageEndSamples() {
        if (!region) return;
#if defined(_WIN32)
        VirtualFree(region, 0, MEM_RELEASE);
#else
        munmap(region, length);
#endif
    }
    PageEndSamples(const PageEndSamples&) = delete;
    PageEndSamples& operator=(const PageEndSamples&) = delete;

    bool ready() const { return samples && protectedEnd; }
    float* samples = nullptr;

private:
    std::size_t page = 0, length = 0;
    void* region = nullptr;
    bool protectedEnd = false;
};

TEST(StretchBounds, NoInputReadPastAStretchThatEndsAtTheBufferEnd) {
    // Stretch lengths, and a first stretch that moves the grid so that the
    // second one's samples from its first grid point are a multiple of 17.
    struct Case {
        std::int32_t lead, stretch;
    };
    const Case cases[] = {{0, 17},  {0, 34},  {0, 17 * 31}, {0, 17 * 32}, {0, 17 * 33}, {0, 17 * 64},
                          {5, 12 + 17}, {5, 12 + 17 * 32}, {16, 1 + 17 * 7}, {3, 14}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "lead " << c.lead << ", stretch " << c.stretch);
        const std::int32_t frames = c.lead + c.stretch;
        PageEndSamples cutoff(static_cast<std::size_t>(frames)), q(static_cast<std::size_t>(frames));
        ASSERT_TRUE(cutoff.ready() && q.ready());
        for (std::int32_t i = 0; i < frames; ++i) {
            cutoff.samples[i] = 0.2f + 0.001f * static_cast<float>(i);
            q.samples[i] = 0.1f + 0.002f * static_cast<float>(i);
        }
        Rig rig;
        rig.open();
        // As a host does when it moves a buffer: the address into the pin's variable.
        const offline::ModuleDescription& description = rig.host.describe();
        *static_cast<float**>(description.pins[kCutoff].variable) = cutoff.samples;
        *static_cast<float**>(description.pins[kQ].variable) = q.samples;
        if (c.lead > 0) rig.host.process(0, c.lead);
        rig.host.process(c.lead, c.stretch);
        // The samples were read where they should be: the last grid point's values hold.
        const std::int32_t last = (frames - 1) / 17 * 17;
        EXPECT_EQ(rig.at(frames - 1), computeOnce(cutoff.samples[last], q.samples[last], 0, 1));
    }
}

} // namespace
