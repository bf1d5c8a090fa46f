// Deliberate faults for the fault guard's tests, one function each, so that their
// names show in the stack frames.
#pragma once

#include <stdexcept>

namespace faults {

struct CustomError : std::logic_error {
  using std::logic_error::logic_error;
};

void WriteThroughNull();           // SIGSEGV
void DivideByZero();               // SIGFPE
void ExecuteIllegalInstruction();  // SIGILL
void ReadTruncatedMapping();       // SIGBUS
void StrlenOfNull();               // SIGSEGV inside the C library
void CallNullFunction();           // SIGSEGV fetching the instruction at 0
void CallDataAsFunction();         // SIGSEGV fetching an instruction from a data page
void WriteNullInModule();          // SIGSEGV inside another shared object
void WriteNullThroughModule();     // SIGSEGV in a callback the other object calls
void ThrowRuntimeError();          // std::runtime_error("deliberate")
void OverflowTheStack();           // SIGSEGV on the guard page below the stack

// Runs a fault with no guard at all, for the death tests: no core file is written.
void WithoutCoreFile(void (*fault)());

}  // namespace faults
