/*
 * Calls a function through a hand-written i686 thunk that records the stack pointer, control words
 * and callee-saved registers on both sides of the call. The thunk writes into one global snapshot,
 * and abiCall then copies that global into the caller's struct. On other architectures abiCall
 * makes no call at all and hands back a zeroed snapshot and 0, so ask abiThunkAvailable before
 * reading anything into them.
 */
#include "abi_call.h"

#include <cstddef>
#include <cstring>

#if defined(__i386__)

extern "C" {
validator::AbiSnapshot validatorAbiSnap;
// Held at a fixed address because after the call neither esp nor ebp can be relied on to find the
// thunk's own frame again.
std::uint32_t validatorAbiSavedEsp;
std::uint32_t validatorAbiCallThunk(const void* fn, const std::uint32_t* args, int count);
}

// cdecl, so the mingw symbols carry a leading underscore; ELF ones do not.
#if defined(_WIN32)
#define ABI_SYM(name) "_" #name
#else
#define ABI_SYM(name) #name
#endif

// The callee's view of the stack pointer is taken right at the call, after
// the arguments are pushed: a callee that pops its own arguments (stdcall)
// leaves it higher afterwards.
__asm__(
    ".text\n"
    ".globl " ABI_SYM(validatorAbiCallThunk) "\n"
    ABI_SYM(validatorAbiCallThunk) ":\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %ebx\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  movl %esp, " ABI_SYM(validatorAbiSavedEsp) "\n"
    "  movl 12(%ebp), %esi\n"
    "  movl 16(%ebp), %ecx\n"
    "1:\n"
    "  testl %ecx, %ecx\n"
    "  jz 2f\n"
    "  decl %ecx\n"
    "  pushl (%esi,%ecx,4)\n"
    "  jmp 1b\n"
    "2:\n"
    "  movl 8(%ebp), %eax\n"
    "  stmxcsr " ABI_SYM(validatorAbiSnap) "+8\n"
    "  fnstcw " ABI_SYM(validatorAbiSnap) "+16\n"
    "  movl %ebx, " ABI_SYM(validatorAbiSnap) "+20\n"
    "  movl %esi, " ABI_SYM(validatorAbiSnap) "+24\n"
    "  movl %edi, " ABI_SYM(validatorAbiSnap) "+28\n"
    "  movl %ebp, " ABI_SYM(validatorAbiSnap) "+32\n"
    "  movl %esp, " ABI_SYM(validatorAbiSnap) "+0\n"
    "  call *%eax\n"
    "  movl %esp, " ABI_SYM(validatorAbiSnap) "+4\n"
    "  stmxcsr " ABI_SYM(validatorAbiSnap) "+12\n"
    "  fnstcw " ABI_SYM(validatorAbiSnap) "+18\n"
    "  movl %ebx, " ABI_SYM(validatorAbiSnap) "+36\n"
    "  movl %esi, " ABI_SYM(validatorAbiSnap) "+40\n"
    "  movl %edi, " ABI_SYM(validatorAbiSnap) "+44\n"
    "  movl %ebp, " ABI_SYM(validatorAbiSnap) "+48\n"
    "  ldmxcsr " ABI_SYM(validatorAbiSnap) "+8\n"
    "  fldcw " ABI_SYM(validatorAbiSnap) "+16\n"
    "  movl " ABI_SYM(validatorAbiSavedEsp) ", %esp\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebx\n"
    "  popl %ebp\n"
    "  ret\n");

// The thunk writes at literal offsets: four 32-bit fields fill bytes 0 to 15, the two 16-bit
// control words sit at 16 and 18, and four registers of 4 bytes from 20 put the second array at
// 36.
static_assert(offsetof(validator::AbiSnapshot, fpuControlBefore) == 16);
static_assert(offsetof(validator::AbiSnapshot, savedBefore) == 20);
static_assert(offsetof(validator::AbiSnapshot, savedAfter) == 36);

namespace validator {

bool abiThunkAvailable() noexcept { return true; }

std::uint32_t abiCall(const void* fn, const std::uint32_t* args, int count,
                      AbiSnapshot& snapshot) noexcept {
    const std::uint32_t answer = validatorAbiCallThunk(fn, args, count);
    std::memcpy(&snapshot, &validatorAbiSnap, sizeof snapshot);
    return answer;
}

} // namespace validator

#else

namespace validator {

bool abiThunkAvailable() noexcept { return false; }

std::uint32_t abiCall(const void*, const std::uint32_t*, int, AbiSnapshot& snapshot) noexcept {
    snapshot = {};
    return 0;
}

} // namespace validator

#endif
