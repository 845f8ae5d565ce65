#include "velnor/cloud/services/actions/cloud_action.hpp"

namespace velnor::actions {

using namespace rt::literals;
using rt::Ref;

namespace {

struct StandardBase64 {
    Ref module;
    Ref b64encode;
    Ref binascii;
    Ref b2a_base64;
};

rt::ProcessWide<StandardBase64> standard;

PyObject* namespace_item(PyObject* dict, PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(dict, name);
    if (value == nullptr && PyErr_Occurred()) rt::fail();
    return value;
}

// Whether `module.b64encode(raw)` is still the standard function doing the standard work.
bool is_standard(PyObject* module) {
    const StandardBase64& kept = *standard;
    if (module != kept.module.get() || !PyModule_CheckExact(module)) return false;
    if (namespace_item(PyModule_GetDict(module), "b64encode"_id) != kept.b64encode.get()) return false;
    PyObject* function_globals = PyFunction_GetGlobals(kept.b64encode);
    if (namespace_item(function_globals, "binascii"_id) != kept.binascii.get()) return false;
    return namespace_item(PyModule_GetDict(kept.binascii), "b2a_base64"_id) == kept.b2a_base64.get();
}

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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
    for (; i + 3 <= size; i += 3) {
        const unsigned int group = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        *out++ = alphabet[(group >> 18) & 63];
        *out++ = alphabet[(group >> 12) & 63];
        *out++ = alphabet[(group >> 6) & 63];
        *out++ = alphabet[group & 63];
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

}  // namespace

void capture_standard_base64() {
    StandardBase64& kept = *standard;
    kept.module = rt::global("base64"_id);
    kept.b64encode = rt::attr(kept.module, "b64encode"_id);
    kept.binascii.reset();
    kept.b2a_base64.reset();
    if (!PyModule_CheckExact(kept.module.get()) || !PyFunction_Check(kept.b64encode.get())) return;
    PyObject* binascii = namespace_item(PyFunction_GetGlobals(kept.b64encode), "binascii"_id);
    if (binascii == nullptr || !PyModule_CheckExact(binascii)) return;
    kept.binascii = Ref::borrow(binascii);
    kept.b2a_base64 = rt::attr(binascii, "b2a_base64"_id);
}

Ref base64_text(Ref raw) {
    Ref module = rt::global("base64"_id);
    if (PyBytes_CheckExact(raw.get()) && standard->binascii && is_standard(module)) {
        Ref text = encode_to_text(raw);
        raw.reset();
        return text;
    }
    Ref encoded = rt::call_method(module, "b64encode"_id, raw);
    raw.reset();
    return rt::call_method(encoded, "decode"_id, "utf-8"_id);
}

}  // namespace velnor::actions
