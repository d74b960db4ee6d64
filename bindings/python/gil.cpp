/*
 * Parks a thread that the interpreter's exit ended, and gives the GIL guards destructors that park
 * the thread instead of using an interpreter it no longer holds.
 */
#include "bindings/python/gil.hpp"

#include <csignal>

#include <pthread.h>
#include <unistd.h>

namespace kelvara::py {

void park_thread() noexcept {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);  // signals go to the threads that still run
    for (;;) ::pause();
}

GilAcquire::~GilAcquire() {
#if PY_VERSION_HEX >= 0x030D0000
    PyThreadState* current = PyThreadState_GetUnchecked();
#else
    PyThreadState* current = _PyThreadState_UncheckedGet();
#endif
    // No current thread state, or one that is not this thread's own, means the unwinding thread
    // lost the GIL, so it is parked.
    if (current == nullptr || current != PyGILState_GetThisThreadState()) park_thread();
    PyGILState_Release(state_);
}

GilRelease::~GilRelease() {
    parked_at_exit([this] { PyEval_RestoreThread(state_); });
}

}  // namespace kelvara::py
