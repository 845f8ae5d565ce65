// The one include of the interpreter's headers, so that every file sees the same configuration.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// The build says whether the interpreter is a debug build; headers of the other configuration
// (a debug interpreter's headers found through the release ones) would build the wrong ABI.
#if defined(VELNOR_PY_DEBUG) && VELNOR_PY_DEBUG != defined(Py_DEBUG)
#error "the Python headers and the interpreter disagree on Py_DEBUG: built against the wrong pyconfig.h"
#endif
