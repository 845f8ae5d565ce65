// The one include of the interpreter's headers, so that every file sees the same configuration.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
