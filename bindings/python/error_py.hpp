// Raising BindingsError values as the module's Python exception classes. Needs the GIL.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "bindings/python/error.hpp"

namespace kelvara::py {

// The process-wide class of a variant, created on first use as "kelvara.<Name>" derived from Exception.
PyObject* exception_class(BindingsErrorKind kind);
// The class of internal failures, derived directly from BaseException.
PyObject* internal_failure_class();

// A message as raised to Python: without the line feeds at its end (a validator's text may end with
// one), but for a message that ends with a Python traceback, whose last line break is kept (the
// traceback text is shown whole). An error marked as a report (BindingsError::as_report) is raised
// whole.
std::string user_message(std::string_view text);

// Sets the Python error indicator to `type` with `text` as its message, all of it: a NUL character
// inside stays (as a C string it would end the message there), bytes that are no UTF-8 become U+FFFD.
void set_error_text(PyObject* type, std::string_view text);

// Sets the Python error indicator to the variant's class with the message as its only argument.
void set_python_error(const BindingsError& error);
void set_python_error(const InternalFailure& failure);

// A BaseException that is no Exception (KeyboardInterrupt, SystemExit, ...) raised by Python code
// that the engine called: the engine goes on as after any failure of that code, and whatever the
// call that drove the engine would raise, this very exception is raised in its place.
// Keeps `exc` when it is such an exception (the first one only); the others are left alone.
void keep_interrupt(PyObject* exc);
// keep_interrupt of the first such exception along the chain of contexts that starts at `exc`
// (itself included): also an interrupt that a library turned into another error (an import that
// catches everything answers a Ctrl-C that came during it with an ImportError whose context is the
// KeyboardInterrupt). The walk is bounded, so that a cycle of contexts ends it.
void keep_interrupt_of_chain(PyObject* exc);
bool interrupt_kept();
// Sets the Python error indicator to the kept exception and forgets it; false when none is kept.
bool restore_interrupt();

// "QualName: str(exc)" of a Python exception instance, or "QualName: <exception str() failed>".
std::string py_exception_text(PyObject* exc);

// Turns a Python exception (taken from the error indicator by the caller) into StackBinding with
// the interpreter's formatted traceback, or Binding when the traceback cannot be produced.
BindingsError format_py_traceback(PyObject* exc);

}  // namespace kelvara::py
