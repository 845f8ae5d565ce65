// Everything a module file is written with.
#pragma once

#include "runtime/calls.hpp"
#include "runtime/classes.hpp"
#include "runtime/context.hpp"
#include "runtime/error.hpp"
#include "runtime/function.hpp"
#include "runtime/generator.hpp"
#include "runtime/module.hpp"
#include "runtime/names.hpp"
#include "runtime/objects.hpp"
#include "runtime/params.hpp"
#include "runtime/process_wide.hpp"
#include "runtime/ref.hpp"
#include "runtime/standard.hpp"
#include "runtime/statements.hpp"
