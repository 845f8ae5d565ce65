#include "velnor/cloud/services/actions/cloud_action.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace velnor::actions {

using namespace rt::literals;
using rt::Ref;

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12 bits, as they lie in memory, so that a group of three bytes
// takes two lookups and one store.
using Pair = std::array<char, 2>;
constexpr auto pairs = [] {
    std::array<std::uint16_t, 4096> table{};
    for (unsigned int bits = 0; bits < 4096; ++bits) table[bits] = std::bit_cast<std::uint16_t>(Pair{alphabet[bits >> 6], alphabet[bits & 63]});
    return table;
}();

// Standard Base64 (RFC 4648 alphabet, padded) of `raw`, as an ASCII str.
Ref encode_to_text(PyObject* raw) {
    const Py_ssize_t size = PyBytes_GET_SIZE(raw);
    if (size > (PY_SSIZE_T_MAX / 4) * 3 - 3) {
        PyErr_NoMemory();
        rt::fail();
    }
    Ref text = rt::own(PyUnicode_New(4 * ((size + 2) / 3), 127));
    const auto* in = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(raw));
    Py_UCS1* out = PyUnicode_1BYTE_DATA(text.get());
    Py_ssize_t i = 0;
    for (; i + 3 <= size; i += 3, out += 4) {
        const unsigned int group = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        const std::array<std::uint16_t, 2> quad = {pairs[group >> 12], pairs[group & 4095]};
        std::memcpy(out, quad.data(), 4);
    }
    if (i < size) {
        const bool two = i + 1 < size;
        const unsigned int group = (in[i] << 16) | (two ? in[i + 1] << 8 : 0);
        *out++ = alphabet[(group >> 18) & 63];
        *out++ = alphabet[(group >> 12) & 63];
        *out++ = two ? alphabet[(group >> 6) & 63] : '=';
        *out++ = '=';
    }
    return text;
}

// The text of `raw`, which is released once encoded, so the input and its encoding never both
// outlive the call.
Ref encoded_text(Ref raw) {
    Ref text = encode_to_text(raw);
    raw.reset();
    return text;
}

}  // namespace

void StandardBase64::capture(PyObject* base64_module) {
    if (base64_module == nullptr || !PyModule_CheckExact(base64_module)) return;
    b64encode = rt::KeptName::capture(PyModule_GetDict(base64_module), "b64encode");
    encode.capture(b64encode.value(), {"binascii"});
    PyObject* binascii = encode.read("binascii");
    if (binascii == nullptr || !PyModule_CheckExact(binascii)) return;
    b2a_base64 = rt::KeptName::capture(PyModule_GetDict(binascii), "b2a_base64");
    module = Ref::borrow(base64_module);
}

StandardBase64::Versions StandardBase64::versions_now() const noexcept {
    const rt::Scope* scope = rt::current_scope();
    PyObject* function = encode.function();
    if (!module || function == nullptr || b64encode.names() == nullptr || b2a_base64.names() == nullptr ||
        scope == nullptr || scope->globals == nullptr) {
        return {};
    }
    // b64encode resolves `binascii` in its globals (base64's namespace), then its builtins.
    return {scope->globals, rt::host::dict_version(scope->globals),
            rt::host::dict_version(rt::host::function_builtins(function)), rt::host::dict_version(b64encode.names()),
            rt::host::dict_version(b2a_base64.names())};
}

bool StandardBase64::unchanged() const noexcept {
    return confirmed_.globals != nullptr && versions_now() == confirmed_;
}

// The whole route read afresh: the module's `base64` (a module global), its `b64encode`, what
// that function reads, and binascii's `b2a_base64`. The versions are taken first, so a change
// made meanwhile is seen at the next call.
bool StandardBase64::confirm() const {
    confirmed_ = {};
    const Versions before = versions_now();
    if (before.globals == nullptr) return false;
    if (rt::dict_item(before.globals, "base64"_id).get() != module.get()) return false;
    if (!b64encode.holds() || !encode.holds(b64encode.value()) || !b2a_base64.holds()) return false;
    confirmed_ = before;
    return true;
}

bool StandardBase64::encodes_with(PyObject* function) const {
    if (!module || !encode.same_function(function)) return false;
    return unchanged() || confirm();
}

int StandardBase64::traverse(visitproc visit, void* arg) const {
    Py_VISIT(module.get());
    if (int failed = b64encode.traverse(visit, arg)) return failed;
    if (int failed = encode.traverse(visit, arg)) return failed;
    return b2a_base64.traverse(visit, arg);
}

void StandardBase64::capture_module_base64() {
    capture(rt::dict_item(rt::current_scope()->globals, "base64"_id).get());
}

namespace {

// `base64.b64encode` as the running module reads it: unread while nothing it reads has changed
// since the standard function was last found there.
Ref looked_up_b64encode() {
    const StandardBase64* standard = rt::kept_snapshot<StandardBase64>();
    if (standard != nullptr && standard->unchanged()) return Ref::borrow(standard->b64encode.value());
    return rt::module_attr(rt::global("base64"_id), "b64encode"_id);
}

}  // namespace

Base64Text::Base64Text() : b64encode_(looked_up_b64encode()) {}

Ref base64_text(Ref raw) {
    const StandardBase64* standard = rt::snapshot<StandardBase64>();
    if (standard != nullptr && PyBytes_CheckExact(raw.get()) && standard->unchanged() &&
        standard->encode.same_function(standard->b64encode.value())) {
        return encoded_text(std::move(raw));
    }
    return Base64Text().text(std::move(raw));
}

Ref Base64Text::text(Ref raw) const {
    const StandardBase64* standard = rt::snapshot<StandardBase64>();
    if (PyBytes_CheckExact(raw.get()) && standard != nullptr && standard->encodes_with(b64encode_)) {
        return encoded_text(std::move(raw));
    }
    Ref encoded = rt::call(b64encode_, raw);
    raw.reset();
    return rt::call_method(encoded, "decode"_id, "utf-8"_id);
}

}  // namespace velnor::actions
