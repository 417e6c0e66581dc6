// The floating-point control state of the calling thread: the host's while
// the host runs, the module's own while the module works.
//
// A host thread may carry any rounding mode, flush-to-zero, denormals-are-
// zero or (on 32-bit x86) x87 precision; a graphics library or another
// module may have set them. The module's samples must not depend on that,
// so each entry runs under fixed words and gives the host's back on return.
// Writing a control word is slow, so a word is written only when the host's
// differs from the module's.
#pragma once

#include <cstdint>

#if defined(__i386__) || defined(__x86_64__)
#define MODULE_FLOAT_ENVIRONMENT_X86 1
#endif

class FloatEnvironment {
public:
    /// MXCSR: every exception masked, round to nearest, no flush-to-zero,
    /// no denormals-are-zero. Bits 0-5 are sticky status flags.
    static constexpr std::uint32_t kModuleMxcsr = 0x1F80;
    static constexpr std::uint32_t kMxcsrControlBits = 0xFFC0;
    /// x87 (32-bit x86 only, where the C library's pow, sin and cos run on
    /// it): every exception masked, round to nearest, 64-bit precision, as
    /// the C runtime starts a thread and as those functions were made for.
    static constexpr std::uint16_t kModuleX87 = 0x037F;
    static constexpr std::uint16_t kX87ControlBits = 0x0F3F;

    /// Saves the host's words and sets the module's.
    FloatEnvironment() noexcept {
#if MODULE_FLOAT_ENVIRONMENT_X86
        __asm__ volatile("stmxcsr %0" : "=m"(hostMxcsr));
        mxcsrDiffers = (hostMxcsr & kMxcsrControlBits) != kModuleMxcsr;
#if defined(__i386__)
        __asm__ volatile("fnstcw %0" : "=m"(hostX87));
        x87Differs = (hostX87 & kX87ControlBits) != (kModuleX87 & kX87ControlBits);
#endif
        toModule();
#endif
    }
    /// Gives the host its words back, control bits and flags as they were.
    ~FloatEnvironment() { toHost(); }
    FloatEnvironment(const FloatEnvironment&) = delete;
    FloatEnvironment& operator=(const FloatEnvironment&) = delete;

    /// The host's words, for a call into the host.
    void toHost() noexcept {
#if MODULE_FLOAT_ENVIRONMENT_X86
        if (mxcsrDiffers) __asm__ volatile("ldmxcsr %0" ::"m"(hostMxcsr) : "memory");
#if defined(__i386__)
        // Flags the module raised must not trap in the host on its next x87
        // instruction when the host unmasks that exception.
        if (x87Differs) {
            if ((hostX87 & 0x3F) != 0x3F) __asm__ volatile("fnclex" ::: "memory");
            __asm__ volatile("fldcw %0" ::"m"(hostX87) : "memory");
        }
#endif
#endif
    }

    /// The module's words again, after a call into the host.
    void toModule() noexcept {
#if MODULE_FLOAT_ENVIRONMENT_X86
        if (mxcsrDiffers) {
            const std::uint32_t word = (hostMxcsr & ~kMxcsrControlBits) | kModuleMxcsr;
            __asm__ volatile("ldmxcsr %0" ::"m"(word) : "memory");
        }
#if defined(__i386__)
        if (x87Differs) {
            const auto word = static_cast<std::uint16_t>((hostX87 & ~kX87ControlBits) | kModuleX87);
            __asm__ volatile("fldcw %0" ::"m"(word) : "memory");
        }
#endif
#endif
    }

private:
#if MODULE_FLOAT_ENVIRONMENT_X86
    std::uint32_t hostMxcsr = 0;
    bool mxcsrDiffers = false;
#if defined(__i386__)
    std::uint16_t hostX87 = 0;
    bool x87Differs = false;
#endif
#endif
};
