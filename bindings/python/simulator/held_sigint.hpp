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
// A SIGINT kept by the last step (keep_for_next_step) is handed to the handler when the next one
// begins on the main thread, whatever `wanted`: its first boundary, before any block, raises it.
class HeldSigint {
public:
    explicit HeldSigint(bool wanted);
    // Ends the hold; a SIGINT still held is handed to the handler, so that Python raises on return
    // (unless keep_for_next_step came first).
    ~HeldSigint();
    HeldSigint(const HeldSigint&) = delete;
    HeldSigint& operator=(const HeldSigint&) = delete;

    // At a block boundary: hands a held SIGINT to the handler (which runs as if the signal had come
    // now) and tells whether there was one; the caller then runs Python's signal handlers.
    bool deliver_held();

    // The step ends with a result that the call hands back (as the call's last work): a SIGINT that
    // came during the step and is not raised yet (held, or taken by Python's handler after the
    // step's last look at the signals) is kept instead, for the next step to raise before its first
    // block; raised as the call returns, it would take the result's place, and the step's result
    // would be lost. A SIGINT that comes between the two steps goes to the handler at once (with
    // the stand-in in place, the kept one is then dropped: one Ctrl-C, one KeyboardInterrupt).
    // Does nothing inside another step, which goes on holding.
    void keep_for_next_step();

private:
    bool counted_ = false;
    bool kept_ = false;
};

}  // namespace kelvara::py
