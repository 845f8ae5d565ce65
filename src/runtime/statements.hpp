// Python statements whose semantics a helper must reproduce exactly.
#pragma once

#include <utility>

#include "runtime/objects.hpp"

namespace velnor::rt {

// `a, b = value`, with the host's messages for the wrong number of values.
std::pair<Ref, Ref> unpack_pair(Borrowed value);

// `**mapping` at a call: None is refused, an exact dict is passed as it is, anything else goes
// through dict().
Ref keywords_from(Borrowed mapping);

// `raise exception`: a class is instantiated first; anything else is refused as the host does.
[[noreturn]] void raise_object(Borrowed exception);

}  // namespace velnor::rt
