// What every cloud action shares: the Base64 text sent in its payloads.
#pragma once

#include "runtime/runtime.hpp"

namespace velnor::actions {

// The standard `base64` as the module found it at load: while the module's `base64` is still
// it, and a call of its `b64encode` would run what it ran then (down to binascii's
// `b2a_base64`), the text is encoded here directly.
struct StandardBase64 : rt::Snapshot {
    rt::Ref module;
    rt::KeptName b64encode;       // base64's entry, and the function it holds
    rt::StandardFunction encode;  // that function, with the `binascii` it reads
    rt::KeptName b2a_base64;      // binascii's entry

    void capture(PyObject* base64_module);
    bool holds(PyObject* base64_module) const;
    int traverse(visitproc visit, void* arg) const override;
};

// Keeps the module's `base64` as it is now; from the module's exec, after `import base64`.
void keep_standard_base64(rt::Module& m);

// `base64.b64encode(raw).decode("utf-8")`, with `base64` looked up in the module now. While that
// is still the standard module and `raw` is exactly bytes, the text is encoded here directly:
// the same characters, without the intermediate bytes. `raw` is released once encoded, so the
// input and its encodings never all live at once.
rt::Ref base64_text(rt::Ref raw);

}  // namespace velnor::actions
