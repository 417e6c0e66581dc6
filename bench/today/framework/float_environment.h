// The floating-point control state of the calling thread: the host's while
// the host runs, the module's own while the module computes.
//
// A host thread may carry any rounding mode, flush-to-zero, denormals-are-
// zero or (on 32-bit x86) x87 precision; a graphics library or another
// module may have set them. The module's samples must not depend on that,
// so an entry computes under fixed words and gives the host's back on
// return. Reading MXCSR costs about as much as a short block's work, so an
// entry that may not compute at all enters the module's state on first use;
// until then the host's is left alone. A word is written only where the
// host's differs from the module's.
#pragma once

#include <cstdint>

#if defined(__i386__) || defined(__x86_64__)
#define MODULE_FLOAT_ENVIRONMENT_X86 1
#else
#define MODULE_FLOAT_ENVIRONMENT_X86 0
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

    /// enterNow: the module's words from here on; else from enter().
    explicit FloatEnvironment(bool enterNow) noexcept {
        if (enterNow) enter();
    }
    /// Gives the host its control words back, its sticky flags too when
    /// the words had to be changed.
    ~FloatEnvironment() { toHost(); }
    FloatEnvironment(const FloatEnvironment&) = delete;
    FloatEnvironment& operator=(const FloatEnvironment&) = delete;

    /// Saves the host's words and sets the module's, once.
    void enter() noexcept {
        if (entered) return;
        entered = true;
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

    /// False while the host's words are the module's, or before enter().
    bool changesWords() const noexcept {
#if MODULE_FLOAT_ENVIRONMENT_X86 && defined(__i386__)
        return mxcsrDiffers || x87Differs;
#elif MODULE_FLOAT_ENVIRONMENT_X86
        return mxcsrDiffers;
#else
        return false;
#endif
    }

    /// The host's words, for a call into the host (and at the end).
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

    /// The module's words again, after a call into the host. Nothing
    /// before enter().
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
    bool entered = false;
#if MODULE_FLOAT_ENVIRONMENT_X86
    bool mxcsrDiffers = false;
    std::uint32_t hostMxcsr = 0;
#if defined(__i386__)
    bool x87Differs = false;
    std::uint16_t hostX87 = 0;
#endif
#endif
};
