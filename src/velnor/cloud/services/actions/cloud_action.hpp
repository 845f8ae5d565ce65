// What every cloud action shares: the Base64 text sent in its payloads.
#pragma once

#include "runtime/runtime.hpp"

namespace velnor::actions {

// Keeps the standard `base64` (and the binascii function its b64encode calls) as the module
// found them at load; called once from the module's exec, after `import base64`.
void capture_standard_base64();

// `base64.b64encode(raw).decode("utf-8")`, with `base64` looked up in the module now. While that
// is still the standard module and `raw` is exactly bytes, the text is encoded here directly:
// the same characters, without the intermediate bytes. `raw` is released once encoded, so the
// input and its encodings never all live at once.
rt::Ref base64_text(rt::Ref raw);

}  // namespace velnor::actions
