#include "velnor/cloud/services/actions/single_request.hpp"

#include "velnor/cloud/services/actions/cloud_action.hpp"

namespace velnor::actions {

using namespace rt::literals;
using rt::Ref;

namespace {

// The payload: "data", then each key's argument. A display of constant keys, so every payload
// is a dict of the module's one shape; where the module's objects are gone (a cleared scope)
// the keys are inserted one by one.
Ref request_payload(Ref encrypted_data, const PayloadSlots& slots, const rt::Args& args) {
    Ref data = base64_text(std::move(encrypted_data));
    PyObject* values[1 + rt::max_params] = {data.get()};
    for (std::size_t key = 0; key < slots.count; ++key) values[1 + key] = args[slots.index[key]];
    if (const ActionObjects* kept = rt::kept_snapshot<ActionObjects>()) return kept->payload.make(values);
    PyObject* keys[1 + rt::max_params] = {"data"_id};
    for (std::size_t key = 0; key < slots.count; ++key) keys[1 + key] = PyTuple_GET_ITEM(args.signature().names, slots.index[key]);
    return rt::dict_of(keys, values, static_cast<Py_ssize_t>(1 + slots.count));
}

// `response_data["details"]`: an exact dict is read directly, anything else through its own
// subscription.
Ref details_of(PyObject* response_data) {
    if (!PyDict_CheckExact(response_data)) return rt::item(response_data, "details"_id);
    if (Ref details = rt::dict_item(response_data, "details"_id)) return details;
    PyErr_SetObject(PyExc_KeyError, "details"_id);
    rt::fail();
}

// `self.name` for a call, through the module's kept lookup while the module's objects are there.
rt::Method self_method(PyObject* self, rt::KeptMethod ActionObjects::*kept_lookup, PyObject* name) {
    if (const ActionObjects* kept = rt::kept_snapshot<ActionObjects>()) return (kept->*kept_lookup).lookup(self, name);
    return rt::method(self, name);
}

Ref result_of(Result result, Ref response_data) {
    if (result == Result::details) return rt::expect_dict(details_of(response_data));
    return Ref::borrow(Py_True);
}

}  // namespace

Ref perform(PyObject* request, Result result, const PayloadSlots& slots, const rt::Args& args) {
    PyObject* self = args[0];  // every action's table starts with `self`
    Ref encrypted_data = rt::call(self_method(self, &ActionObjects::credentials_data, "_credentials_data"_id));
    rt::Method execute_transaction =
        rt::bound_unless_function(self_method(self, &ActionObjects::execute_transaction, "execute_transaction"_id));
    Ref payload = request_payload(std::move(encrypted_data), slots, args);
    return result_of(result, rt::call(execute_transaction, request, payload));
}

Ref build_action_class(const char* class_name, const rt::Operation& operation) {
    Ref base = rt::global("CloudActionBase"_id);
    return rt::ClassBuilder(class_name, {base}).method(operation).build();
}

}  // namespace velnor::actions
