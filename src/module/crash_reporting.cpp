/*
 * Links module initialisation to the crash client. The constructor creates a client only when the
 * build defines a non-empty DSN. report_current_exception, which must be called from inside a
 * catch block, turns the exception in flight into a crash::Fault with stack frames and hands it to
 * the client. A py::ErrorAlreadySet is described from the pending interpreter error, which is put
 * back as it was; any other exception is described by its demangled type and what().
 */
#include "module/crash_reporting.hpp"

#include <cxxabi.h>

#include <exception>
#include <string>

#include "crash/client.hpp"

#ifndef OVRA_SENTRY_DSN
// With this empty default the constructor returns early and client_ stays null, so
// report_current_exception does nothing.
#define OVRA_SENTRY_DSN ""
#endif

namespace ovra::module {

namespace {

// `str(value)` as UTF-8; empty when it cannot be had. Leaves no error set.
std::string message_of(PyObject* value) {
  std::string message;
  if (py::Ref text = py::Ref::steal(PyObject_Str(value))) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (utf8 != nullptr) message.assign(utf8, static_cast<std::size_t>(size));
  }
  // Clearing here covers a failure of str() and a failure of the UTF-8 conversion alike.
  PyErr_Clear();
  return message;
}

// The type and message of the pending Python error, which stays pending.
crash::Fault python_fault() {
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* error = PyErr_GetRaisedException();
  if (error == nullptr) return {"SystemError", "error return without exception set", {}};
  crash::Fault fault{Py_TYPE(error)->tp_name, message_of(error), {}};
  // PyErr_GetRaisedException takes the error out of the thread state, so it has to be set back for
  // the caller to still see it pending.
  PyErr_SetRaisedException(error);
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return {"SystemError", "error return without exception set", {}};
  // Normalising turns the value into an exception instance whose str() gives the message. The
  // error is restored in that normalised form.
  PyErr_NormalizeException(&type, &value, &traceback);
  crash::Fault fault{reinterpret_cast<PyTypeObject*>(type)->tp_name, value ? message_of(value) : "", {}};
  PyErr_Restore(type, value, traceback);
#endif
  return fault;
}

crash::Fault cpp_fault() {
  crash::Fault fault{"unknown exception", "", {}};
  // This gives the type of the exception currently being handled, or null when there is none,
  // which keeps the "unknown exception" default.
  if (const std::type_info* type = abi::__cxa_current_exception_type()) fault.type = crash::demangle(type->name());
  try {
    // Rethrowing is valid only while a handler is active; run() guarantees this by calling
    // report_current_exception from its catch block.
    throw;
  } catch (const std::exception& e) {
    fault.message = e.what();
  } catch (...) {
  }
  return fault;
}

}  // namespace

CrashReporting::CrashReporting(std::string_view version) {
  constexpr std::string_view dsn = OVRA_SENTRY_DSN;
  if (dsn.empty()) return;
  try {
    client_ = std::make_unique<crash::Client>(crash::read_settings(dsn, version));
  } catch (const crash::InvalidDsn& e) {
    // The ImportError raised here propagates out of create_module's guarded block, so the import
    // fails.
    py::raise(PyExc_ImportError, e.what());
  }
}

CrashReporting::~CrashReporting() = default;

void CrashReporting::report_current_exception() noexcept {
  if (!client_) return;
  try {
    bool python_error = false;
    try {
      // The exception is rethrown only to classify it; the original stays the one being handled
      // and is rethrown by run().
      throw;
    } catch (const py::ErrorAlreadySet&) {
      python_error = true;
    } catch (...) {
    }
    crash::Fault fault = python_error ? python_fault() : cpp_fault();
    fault.frames = crash::capture_stack(1);
    client_->capture(fault);
  } catch (...) {
    // Reporting never replaces the fault being reported.
  }
}

}  // namespace ovra::module
