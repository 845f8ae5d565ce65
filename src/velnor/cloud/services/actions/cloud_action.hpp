// What every cloud action shares: the Base64 text sent in its payloads.
#pragma once

#include "runtime/runtime.hpp"

namespace velnor::actions {

// `base64.b64encode(raw).decode("utf-8")`, with `base64` looked up in the module now. `raw` is
// released once encoded, so the bytes, their encoding and its text never all live at once.
rt::Ref base64_text(rt::Ref raw);

}  // namespace velnor::actions
