// Releasing the interpreter lock around work that needs no Python object.
#pragma once

#include "host/py.hpp"

namespace ovra::py {

// Lets other Python threads run for its lifetime; nothing inside may touch a
// Python object, except buffers the caller holds and never resizes.
class WithoutGil {
 public:
  WithoutGil() : state_(PyEval_SaveThread()) {}
  ~WithoutGil() { PyEval_RestoreThread(state_); }
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace ovra::py
