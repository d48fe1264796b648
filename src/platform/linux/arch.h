// What differs between the Linux architectures the library is built for:
// the routine that switches to the RubyStack, the ELF relocation types that
// bind the library's imports, and the registers a fault's context holds.
// Elsewhere Ruby runs on the caller's stack, its imports are left alone and
// no fault is taken for Ruby's.
#pragma once

#include <elf.h>
#include <link.h>
#include <ucontext.h>

#include <cstdint>

#if defined(__x86_64__) || defined(__aarch64__)
#define VANTREL_HAS_RUBY_STACK 1
#define VANTREL_HAS_IMPORT_SHIELD 1
#else
#define VANTREL_HAS_RUBY_STACK 0
#define VANTREL_HAS_IMPORT_SHIELD 0
#endif

namespace platform {
namespace arch {

#if VANTREL_HAS_IMPORT_SHIELD
// A call through the PLT, and an address taken of a function (or a call
// with -fno-plt): the two ways the library reaches an imported function.
#if defined(__x86_64__)
constexpr std::uint32_t kJumpSlot = R_X86_64_JUMP_SLOT;
constexpr std::uint32_t kGlobDat = R_X86_64_GLOB_DAT;
#elif defined(__aarch64__)
constexpr std::uint32_t kJumpSlot = R_AARCH64_JUMP_SLOT;
constexpr std::uint32_t kGlobDat = R_AARCH64_GLOB_DAT;
#endif

// Both use RELA relocations with 64-bit info fields.
using Relocation = ElfW(Rela);

inline std::uint32_t relocationType(const Relocation& r) { return ELF64_R_TYPE(r.r_info); }
inline std::uint32_t relocationSymbol(const Relocation& r) { return ELF64_R_SYM(r.r_info); }
inline bool bindsImport(const Relocation& r) {
    return relocationType(r) == kJumpSlot || relocationType(r) == kGlobDat;
}
#endif

// The stack and frame pointers at a fault.
struct Registers {
    std::uintptr_t stack = 0;
    std::uintptr_t frame = 0;
};

// False where the architecture's context is not known here.
inline bool registersOf(const ucontext_t* context, Registers& registers) {
#if defined(__x86_64__)
    registers.stack = static_cast<std::uintptr_t>(context->uc_mcontext.gregs[REG_RSP]);
    registers.frame = static_cast<std::uintptr_t>(context->uc_mcontext.gregs[REG_RBP]);
    return true;
#elif defined(__aarch64__)
    registers.stack = static_cast<std::uintptr_t>(context->uc_mcontext.sp);
    registers.frame = static_cast<std::uintptr_t>(context->uc_mcontext.regs[29]);
    return true;
#else
    (void)context;
    (void)registers;
    return false;
#endif
}

}  // namespace arch
}  // namespace platform

#if VANTREL_HAS_RUBY_STACK
// Calls function(argument) with the stack pointer at top (16-byte aligned),
// and comes back to the caller's stack when it returns. The frame pointer
// keeps the way back and the CFI says so, so debuggers, profilers and
// unwinders walk from one stack to the other.
extern "C" void vantrel_stack_call(void* top, void (*function)(void*), void* argument);

#if defined(__x86_64__)
#define VANTREL_STACK_CALL_BODY                \
    "    pushq %rbp\n"                         \
    ".cfi_def_cfa_offset 16\n"                 \
    ".cfi_offset %rbp, -16\n"                  \
    "    movq %rsp, %rbp\n"                    \
    ".cfi_def_cfa_register %rbp\n"             \
    "    movq %rdi, %rsp\n"                    \
    "    movq %rdx, %rdi\n"                    \
    "    callq *%rsi\n"                        \
    "    movq %rbp, %rsp\n"                    \
    "    popq %rbp\n"                          \
    ".cfi_def_cfa %rsp, 8\n"                   \
    ".cfi_restore %rbp\n"                      \
    "    retq\n"
#elif defined(__aarch64__)
// The frame record (x29, x30) stays on the caller's stack; x29 points at it
// while the function runs on the other one.
#define VANTREL_STACK_CALL_BODY                \
    "    stp x29, x30, [sp, #-16]!\n"          \
    ".cfi_def_cfa_offset 16\n"                 \
    ".cfi_offset x29, -16\n"                   \
    ".cfi_offset x30, -8\n"                    \
    "    mov x29, sp\n"                        \
    ".cfi_def_cfa_register x29\n"              \
    "    mov sp, x0\n"                         \
    "    mov x0, x2\n"                         \
    "    blr x1\n"                             \
    "    mov sp, x29\n"                        \
    ".cfi_def_cfa_register sp\n"               \
    "    ldp x29, x30, [sp], #16\n"            \
    ".cfi_def_cfa_offset 0\n"                  \
    ".cfi_restore x29\n"                       \
    ".cfi_restore x30\n"                       \
    "    ret\n"
#endif

// In one translation unit only (platform/linux/stack/ruby_stack.cpp).
#define VANTREL_DEFINE_STACK_CALL               \
    __asm__(".text\n"                           \
            ".globl vantrel_stack_call\n"       \
            ".hidden vantrel_stack_call\n"      \
            ".type vantrel_stack_call, %function\n" \
            ".p2align 4\n"                      \
            "vantrel_stack_call:\n"             \
            ".cfi_startproc\n"                  \
            VANTREL_STACK_CALL_BODY             \
            ".cfi_endproc\n"                    \
            ".size vantrel_stack_call, .-vantrel_stack_call\n")
#else
#define VANTREL_DEFINE_STACK_CALL
#endif
