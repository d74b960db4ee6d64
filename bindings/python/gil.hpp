// Letting the interpreter's lock go and calling Python code on a thread that the interpreter's exit
// may end.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <utility>

namespace kelvara::py {

// A thread that asks for the GIL while the interpreter finalises (a daemon thread still inside a
// call of the module when the program ends) is ended by CPython where it asks: it unwinds the
// thread's stack (pthread_exit), through the module's C++ frames, whose destructors would then
// use the interpreter without the GIL and whose frames that may not throw would abort the process.
// Such a thread is parked instead where it was ended, before any C++ frame unwinds: it waits with
// every signal blocked, holding nothing of the interpreter, until the process ends with its own
// status.
[[noreturn]] void park_thread() noexcept;

// `call()`: a call of the C API that may run Python code (which lets the GIL go now and then and takes
// it back). Nothing with a destructor may stand between it and this frame: a thread ended inside it
// is parked here. Any other exception goes on.
template <class Call>
decltype(auto) parked_at_exit(Call&& call) {
    try {
        return std::forward<Call>(call)();
    } catch (abi::__forced_unwind&) {
        park_thread();
    }
}

// Takes the GIL for its lifetime (as nb::gil_scoped_acquire: at once when the thread holds it), for
// code that the engine calls. Left by an unwinding without the GIL (a thread the interpreter's exit
// ended in a call that no parked_at_exit guards), it parks the thread there instead of giving the
// GIL back, which would abort the process.
class GilAcquire {
public:
    GilAcquire() noexcept : state_(parked_at_exit([] { return PyGILState_Ensure(); })) {}
    ~GilAcquire();
    GilAcquire(const GilAcquire&) = delete;
    GilAcquire& operator=(const GilAcquire&) = delete;

private:
    PyGILState_STATE state_;
};

// Lets the GIL go for its lifetime (other Python threads run meanwhile) and takes it back at its
// end, on the thread that holds it when made; a thread ended as it takes it back is parked.
class GilRelease {
public:
    GilRelease() noexcept : state_(PyEval_SaveThread()) {}
    ~GilRelease();
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace kelvara::py
