#include "bindings/python/simulator/held_sigint.hpp"

#include <atomic>
#include <csignal>
#include <utility>

#include <pthread.h>
#include <signal.h>

#include <nanobind/nanobind.h>

#include "bindings/python/gil.hpp"

namespace kelvara::py {

namespace {

// The stand-in, once installed, stays in place between steps and passes every SIGINT straight on
// while no step holds (so that a step pays one look at SIGINT's action, not two changes of it);
// SIGINT's handler changed since (Python's signal.signal) is taken up at the next step.
//
// Touched by the signal handler: lock-free flags, and the handler stood in for, written only while
// the stand-in is not in place.
std::atomic<bool> g_holding{false};  // a step holds SIGINT
std::atomic<bool> g_held{false};     // a SIGINT is held
static_assert(std::atomic<bool>::is_always_lock_free);
struct sigaction g_handler{};
// Under the interpreter's lock.
int g_depth = 0;

void pass_on(int signal, siginfo_t* info, void* context) {
    if (g_handler.sa_flags & SA_SIGINFO) {
        g_handler.sa_sigaction(signal, info, context);
    } else if (g_handler.sa_handler != SIG_DFL && g_handler.sa_handler != SIG_IGN) {
        g_handler.sa_handler(signal);
    }
}

void stand_in(int signal, siginfo_t* info, void* context) {
    if (g_holding.load() && !g_held.exchange(true)) return;  // the first of a step: held for its boundary
    g_held.store(false);
    pass_on(signal, info, context);  // outside a step, or the second of one: at once
}

bool has_handler(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) || (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN);
}

bool is_stand_in(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == &stand_in;
}

// The thread Python runs signal handlers on: looked up from Python once, and again after a fork
// (a child forked from another thread has that thread as its main thread). Under the interpreter's
// lock; after_fork_in_child writes them in the child, which has no other thread then.
bool g_main_known = false;
unsigned long g_main_thread = 0;

bool on_main_thread() {
    if (!g_main_known) {
        // threading's own code, which a thread that the interpreter's exit ends may be inside.
        nanobind::object main_thread = nanobind::steal(pycode::module_attr("threading", "main_thread"));
        if (!main_thread.is_valid()) throw nanobind::python_error();
        nanobind::object main = nanobind::steal(pycode::call(main_thread.ptr()));
        if (!main.is_valid()) throw nanobind::python_error();
        nanobind::object ident = nanobind::steal(pycode::attr(main.ptr(), "ident"));
        if (!ident.is_valid()) throw nanobind::python_error();
        g_main_thread = nanobind::cast<unsigned long>(ident);
        g_main_known = true;
    }
    return PyThread_get_thread_ident() == g_main_thread;
}

// A SIGINT held in the parent is the parent's. A child forked from another thread than the main
// one holds none either: the parent's step goes on in the parent alone.
void after_fork_in_child() {
    g_held.store(false);
    if (g_main_known && PyThread_get_thread_ident() != g_main_thread) {
        g_holding.store(false);
        g_depth = 0;
    }
    g_main_known = false;
}

// Hands a held SIGINT on: raised again while nothing holds it.
void pass_held_on() {
    g_holding.store(false);
    if (g_held.exchange(false)) ::raise(SIGINT);
}

}  // namespace

HeldSigint::HeldSigint(bool wanted) {
    static bool fork_handled = false;
    if (!fork_handled) {
        fork_handled = pthread_atfork(nullptr, nullptr, &after_fork_in_child) == 0;
    }
    if (!wanted || !on_main_thread()) return;
    counted_ = true;
    if (g_depth++ > 0) return;
    struct sigaction current{};
    if (sigaction(SIGINT, nullptr, &current) != 0) return;
    if (!is_stand_in(current)) {
        if (!has_handler(current)) return;
        g_handler = current;
        struct sigaction ours = current;
        ours.sa_sigaction = &stand_in;
        ours.sa_flags = current.sa_flags | SA_SIGINFO;
        if (sigaction(SIGINT, &ours, nullptr) != 0) return;
    }
    g_held.store(false);
    g_holding.store(true);
}

HeldSigint::~HeldSigint() { end(); }

void HeldSigint::end() {
    if (!std::exchange(counted_, false) || --g_depth > 0) return;
    pass_held_on();
}

bool HeldSigint::deliver_held() {
    if (!g_held.load(std::memory_order_relaxed) || !counted_ || !g_holding.load(std::memory_order_relaxed)) return false;
    pass_held_on();
    g_holding.store(true);
    return true;
}

void HeldSigint::yield_to_interrupt() {
    if (deliver_held() && PyErr_CheckSignals() != 0) PyErr_Clear();
}

}  // namespace kelvara::py
