#include "velnor/cloud/services/actions/single_request.hpp"

#include "velnor/cloud/services/actions/cloud_action.hpp"

namespace velnor::actions {

using namespace rt::literals;
using rt::Ref;

namespace {

// Parameter names are interned once, by the function object; the payload reuses them as keys.
// The payload is a new exact dict and its keys exact texts, so it is filled as a dict directly.
Ref request_payload(Ref encrypted_data, const PayloadSlots& slots, const rt::Args& args) {
    PyObject* names = args.signature().names;
    Ref payload = rt::new_dict();
    Ref data = base64_text(std::move(encrypted_data));
    rt::check(PyDict_SetItem(payload, "data"_id, data));
    for (std::size_t key = 0; key < slots.count; ++key) {
        const std::size_t index = slots.index[key];
        rt::check(PyDict_SetItem(payload, PyTuple_GET_ITEM(names, index), args[index]));
    }
    return payload;
}

// `response_data["details"]`: an exact dict is read directly, anything else through its own
// subscription.
Ref details_of(PyObject* response_data) {
    if (!PyDict_CheckExact(response_data)) return rt::item(response_data, "details"_id);
    if (Ref details = rt::dict_item(response_data, "details"_id)) return details;
    PyErr_SetObject(PyExc_KeyError, "details"_id);
    rt::fail();
}

Ref result_of(Result result, Ref response_data) {
    if (result == Result::details) return rt::expect_dict(details_of(response_data));
    return Ref::borrow(Py_True);
}

}  // namespace

Ref perform(PyObject* request, Result result, const PayloadSlots& slots, const rt::Args& args) {
    PyObject* self = args[0];  // every action's table starts with `self`
    Ref encrypted_data = rt::call_method(self, "_credentials_data"_id);
    rt::Method execute_transaction = rt::method(self, "execute_transaction"_id);
    Ref payload = request_payload(std::move(encrypted_data), slots, args);
    return result_of(result, rt::call(execute_transaction, request, payload));
}

Ref build_action_class(const char* class_name, const rt::Operation& operation) {
    Ref base = rt::global("CloudActionBase"_id);
    return rt::ClassBuilder(class_name, {base}).method(operation).build();
}

}  // namespace velnor::actions
