// The single-request cloud actions. Each is a class derived from `CloudActionBase` whose one
// method, `action`, sends one named request: the payload is the credentials' Base64 text under
// "data", then some of its arguments, each under its parameter's name. The actions differ only
// in data, so a module describes its action as a struct of constants:
//
//   struct Quorra {
//       static constexpr const char* class_name = "QuorraAction";
//       static constexpr rt::Param params[] = {...};  // of `action`, `self` first
//       static constexpr const char* returns = "bool"; // return annotation text
//       static constexpr const char* keys[] = {...};   // the payload after "data", in order
//       static PyObject* request() noexcept;           // the request name
//       static constexpr Result result = Result::acknowledged;
//       static constexpr bool imports_any = false;     // also binds typing's `Any`
//       static constexpr const char* file = __builtin_FILE();  // where the table is
//       static constexpr int line = __builtin_LINE();
//   };
//
// and declares `VELNOR_MODULE(quorra, actions::exec_action_module<Quorra>)`.
#pragma once

#include <cstddef>
#include <string_view>

#include "runtime/runtime.hpp"
#include "velnor/cloud/services/actions/cloud_action.hpp"

namespace velnor::actions {

enum class Result : unsigned char {
    acknowledged,  // the answer is dropped and the call returns True
    details,       // the answer's "details" entry, which must be a dict or None
};

// Where each payload key's argument is bound, resolved when the module is compiled.
struct PayloadSlots {
    std::size_t count = 0;
    std::size_t index[rt::max_params] = {};
};

template <std::size_t P, std::size_t K>
consteval PayloadSlots payload_slots(const rt::Param (&params)[P], const char* const (&keys)[K]) {
    static_assert(K <= rt::max_params);
    PayloadSlots slots;
    for (const char* key : keys) slots.index[slots.count++] = rt::param(params, key);
    return slots;
}

// What the module keeps: the standard `base64`, the shape of its payloads, and the lookups of the
// two methods every call makes on its action.
struct ActionObjects final : StandardBase64 {
    rt::DictShape payload;
    rt::KeptMethod credentials_data, execute_transaction;
    int traverse(visitproc visit, void* arg) const override {
        if (int failed = payload.traverse(visit, arg)) return failed;
        return StandardBase64::traverse(visit, arg);
    }
};

// The payload's keys: "data", then `keys`.
template <std::size_t K>
rt::Ref payload_keys(const char* const (&keys)[K]) {
    rt::Ref tuple = rt::own(PyTuple_New(1 + K));
    PyTuple_SET_ITEM(tuple.get(), 0, rt::intern("data").release());
    for (std::size_t key = 0; key < K; ++key) PyTuple_SET_ITEM(tuple.get(), 1 + key, rt::intern(keys[key]).release());
    return tuple;
}

// One call of `action`: the request `request` with its payload, and the result `result` asks.
rt::Ref perform(PyObject* request, Result result, const PayloadSlots& slots, const rt::Args& args);

// The class: `CloudActionBase` (looked up in the module now) as its one base, `action` its one member.
rt::Ref build_action_class(const char* class_name, const rt::Operation& operation);

template <class Action>
inline constexpr PayloadSlots slots_of = payload_slots(Action::params, Action::keys);

template <class Action>
rt::Ref perform_action(const rt::Args& args) {
    return perform(Action::request(), Action::result, slots_of<Action>, args);
}

template <class Action>
inline const rt::Operation action_operation{
    "action", Action::params, Action::returns, perform_action<Action>, nullptr, Action::file, Action::line};

// The module of one action: `base64`, (`Any`,) `CloudActionBase`, then the class.
template <class Action>
void exec_action_module(rt::Module& m) {
    m.import("base64");
    ActionObjects& kept = m.keep_snapshot<ActionObjects>();
    kept.capture_module_base64();
    kept.payload.prepare(payload_keys(Action::keys));
    if constexpr (Action::imports_any) m.import_from("typing", {"Any"});
    m.import_from("velnor.cloud.services.actions.base", {"CloudActionBase"});
    m.bind(Action::class_name, build_action_class(Action::class_name, action_operation<Action>));
}

}  // namespace velnor::actions
