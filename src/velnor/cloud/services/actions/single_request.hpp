// The single-request cloud actions. Each is a class derived from `CloudActionBase` whose one
// method, `action`, sends one named request: the payload is the credentials' Base64 text under
// "data", then some of its arguments, each under its parameter's name. The actions differ only
// in data, so a module describes its action as a `SingleRequest` table and builds the class with
// `action_class<table>()`.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "runtime/runtime.hpp"
#include "velnor/cloud/services/actions/cloud_action.hpp"

namespace velnor::actions {

enum class Result : unsigned char {
    acknowledged,  // the answer is dropped and the call returns True
    details,       // the answer's "details" entry, which must be a dict or None
};

struct SingleRequest {
    const char* class_name;
    std::span<const rt::Param> params;  // of `action`, `self` first
    const char* returns;                // return annotation text
    PyObject* (*request)();             // the request name, e.g. rt::interned<"CreateSecret">
    std::span<const char* const> keys;  // the payload after "data": parameter names, in order
    Result result;
    bool imports_any = false;  // the module also binds typing's `Any`, named by its annotations
};

// Where each payload key's argument is bound, resolved when the module is compiled.
// `payload_slots` and `qualname_of` are constexpr rather than consteval: clang 14 rejects a
// consteval call through a reference template parameter. They are only called to initialise
// constexpr variables, so they still run at compile time and a `throw` is a compile error.
struct PayloadSlots {
    std::size_t count = 0;
    std::size_t index[rt::max_params] = {};
};

constexpr PayloadSlots payload_slots(const SingleRequest& action) {
    PayloadSlots slots;
    for (const char* key : action.keys) {
        std::size_t index = 0;
        while (index < action.params.size() && std::string_view(action.params[index].name) != key) ++index;
        if (index == action.params.size()) throw "a payload key names no parameter of the action";
        slots.index[slots.count++] = index;
    }
    return slots;
}

struct Qualname {
    char text[64] = {};
};

constexpr Qualname qualname_of(std::string_view class_name) {
    constexpr std::string_view method = ".action";
    if (class_name.size() + method.size() >= sizeof(Qualname::text)) throw "class name too long";
    Qualname qualname;
    std::size_t at = 0;
    for (char c : class_name) qualname.text[at++] = c;
    for (char c : method) qualname.text[at++] = c;
    return qualname;
}

// One call of `action`, bound onto its table.
rt::Ref perform(const SingleRequest& action, const PayloadSlots& slots, const rt::Args& args);

// The class: `CloudActionBase` (looked up in the module now) as its one base, `action` its one member.
rt::Ref build_action_class(const SingleRequest& action, const rt::Operation& operation);

template <const SingleRequest& action>
rt::Ref perform_action(const rt::Args& args) {
    static constexpr PayloadSlots slots = payload_slots(action);
    return perform(action, slots, args);
}

template <const SingleRequest& action>
inline constexpr Qualname action_qualname = qualname_of(action.class_name);

template <const SingleRequest& action>
inline constexpr rt::Operation action_operation{"action", action_qualname<action>.text, action.params, action.returns,
                                                perform_action<action>};

template <const SingleRequest& action>
rt::Ref action_class() {
    return build_action_class(action, action_operation<action>);
}

// The module of one action: `base64`, (`Any`,) `CloudActionBase`, then the class.
template <const SingleRequest& action>
void exec_action_module(rt::Module& m) {
    m.import("base64");
    capture_standard_base64();
    if (action.imports_any) m.import_from("typing", {"Any"});
    m.import_from("velnor.cloud.services.actions.base", {"CloudActionBase"});
    m.bind(action.class_name, action_class<action>());
}

}  // namespace velnor::actions
