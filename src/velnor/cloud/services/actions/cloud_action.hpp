// What every cloud action shares: the Base64 text sent in its payloads.
#pragma once

#include <cstdint>

#include "runtime/runtime.hpp"

namespace velnor::actions {

// The standard `base64` as the module found it at load: while the `b64encode` looked up is its
// function, and a call of it would run what it ran then (down to binascii's `b2a_base64`), the
// text is encoded here directly.
struct StandardBase64 : rt::Snapshot {
    rt::Ref module;               // set once everything below is captured
    rt::KeptName b64encode;       // base64's entry, and the function it holds
    rt::StandardFunction encode;  // that function, with the `binascii` it reads
    rt::KeptName b2a_base64;      // binascii's entry

    void capture(PyObject* base64_module);
    // The running module's `base64`: from its exec, after `import base64`.
    void capture_module_base64();
    // Whether a call of `function` would run the standard `b64encode` as it ran at load.
    bool encodes_with(PyObject* function) const;
    // Whether the running module's `base64.b64encode` is found as when it was last confirmed to
    // be the standard function: no namespace read on the way has changed since.
    bool unchanged() const noexcept;
    int traverse(visitproc visit, void* arg) const override;

private:
    // The versions of the namespaces read (the module's, b64encode's builtins, base64's,
    // binascii's) when the standard route was last confirmed; a changed dict changes its version.
    struct Versions {
        PyObject* globals = nullptr;  // the module namespace they were confirmed for
        std::uint64_t module = 0, builtins = 0, base64 = 0, binascii = 0;
        bool operator==(const Versions&) const = default;
    };
    Versions versions_now() const noexcept;
    bool confirm() const;
    mutable Versions confirmed_;
};

// `base64.b64encode(raw).decode("utf-8")` in Python's order: made before `raw` is evaluated, it
// looks up the module's `base64` and its `b64encode`; `text(raw)` makes the call. While that is
// the standard function and `raw` is exactly bytes, the text is encoded here directly: the same
// characters, without the intermediate bytes. `raw` is released once encoded, so the input and
// its encodings never all live at once.
class Base64Text {
public:
    Base64Text();
    rt::Ref text(rt::Ref raw) const;

private:
    rt::Ref b64encode_;
};

// The same for a `raw` evaluated already: no code runs between the lookup and the call, so a
// route found unchanged is taken at once.
rt::Ref base64_text(rt::Ref raw);

}  // namespace velnor::actions
