// Ctrl-C during a simulation step, taken at the next block boundary instead of inside the Python
// code the block calls.
#pragma once

namespace kelvara::py {

// While one lives on the main thread, SIGINT's handler (Python's: it makes the interpreter raise
// KeyboardInterrupt in whatever Python code runs next) is stood in for by one that holds the first
// SIGINT for the step's next block boundary (deliver_held). A second SIGINT before that boundary
// goes to the handler at once, so that a callback that never returns can still be interrupted.
// Another thread's step, or a process whose SIGINT is ignored or left to its default action, holds
// nothing, and so does one made with `wanted` false (at no cost). Nested ones share the outermost.
// Nothing is held between steps, and nothing held crosses a fork: a child process starts with
// none, and its main thread (the one that forked) is the one that holds.
class HeldSigint {
public:
    explicit HeldSigint(bool wanted);
    // Ends the hold (end()).
    ~HeldSigint();
    HeldSigint(const HeldSigint&) = delete;
    HeldSigint& operator=(const HeldSigint&) = delete;

    // At a block boundary: hands a held SIGINT to the handler (which runs as if the signal had come
    // now) and tells whether there was one; the caller then runs Python's signal handlers.
    bool deliver_held();

    // The call ends with an interrupt that the code it ran raised (a BaseException that is no
    // Exception), which it raises in place of its result: a SIGINT held is taken by that interrupt.
    // It is handed to the handler and Python's signal handlers run at once, and what they raise
    // gives way, so that the call raises the one interrupt and nothing is raised after it.
    void yield_to_interrupt();

    // Ends the hold (once; inside another step, that one goes on holding): a SIGINT still held is
    // handed to the handler, for the caller's next look at the signals (or Python's) to raise.
    void end();

private:
    bool counted_ = false;
};

}  // namespace kelvara::py
